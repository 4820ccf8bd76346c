// The terminal of the agent CLI, for the record's `_tty`.
#ifndef LANTERNFALL_TTY_H_
#define LANTERNFALL_TTY_H_

#include <string>
#include <string_view>

#include "json.h"

namespace lanternfall {

/// The terminal device path, or null when none is found; `parent` is the parent process.
json::Value detectTTY(int parent);
/// The target of /proc/self/fd/<fd> when it begins with "/dev/"; empty otherwise.
std::string ttyFromFd(int fd);
/// The terminal of process `pid` from its /proc entries (under `procRoot`); empty when none.
std::string ttyFromProc(int pid, const std::string& procRoot = "/proc");
/// The pts device named by the tty_nr field of a /proc/<pid>/stat text; empty when none.
std::string ttyFromStat(std::string_view stat);

}  // namespace lanternfall

#endif  // LANTERNFALL_TTY_H_

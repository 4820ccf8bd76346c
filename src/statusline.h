// --statusline: relays the usage and rate limits of an agent CLI's status-line input to the
// desktop app; with --wrap, around the user's own status-line command.
#ifndef LANTERNFALL_STATUSLINE_H_
#define LANTERNFALL_STATUSLINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace lanternfall {

/// Reads the status-line input from stdin and relays its rate limits (at most 300 ms a
/// connection; nothing is printed). Plain, it returns 0. With `--wrap COMMAND`, COMMAND runs first
/// under /bin/sh with the same input and our stdout and stderr, the relay goes on beside it
/// without delaying it, and its exit status is returned.
int runStatusline(const std::vector<std::string>& args);
/// The working directory named by a status-line input; empty when none.
std::string statuslineCWD(const json::Object& input);

}  // namespace lanternfall

#endif  // LANTERNFALL_STATUSLINE_H_

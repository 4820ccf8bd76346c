// --doctor: what would happen to a hook event here, and why.
#ifndef LANTERNFALL_DOCTOR_H_
#define LANTERNFALL_DOCTOR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternfall {

/// Reports this program, where it runs, where a hook event would be delivered and which agent
/// CLIs run this program; with "--json" one JSON object instead. Writes no file and sends no
/// record. 0 when an event would reach the desktop app and at least one agent CLI is fully
/// configured with a command that runs; 1 otherwise.
int runDoctor(const std::vector<std::string>& args, const std::string& argv0);

/// A command line split into words as a POSIX shell would (quotes and backslashes, no
/// expansions), with its leading NAME=value assignments apart.
struct ShellCommand {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::vector<std::string> words;
};
/// None when the text uses what a plain split cannot follow (an unclosed quote, `$`, backquotes,
/// pipes, redirections, command separators).
std::optional<ShellCommand> parseShellCommand(std::string_view command);

}  // namespace lanternfall

#endif  // LANTERNFALL_DOCTOR_H_

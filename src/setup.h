// --setup: host detection and hook installation inside a container.
#ifndef LANTERNFALL_SETUP_H_
#define LANTERNFALL_SETUP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace lanternfall {

/// Runs setup, reporting on stdout; 0 when it reached its end, 1 otherwise.
int runSetup(const std::string& argv0);

/// The host machine's name or address as seen from this container; empty outside a container
/// or when nothing is found.
std::string detectDockerHost();
/// The gateway of the default route as `ip route show default` reports it; empty when none.
std::string getDefaultGateway();
/// The field after the first "via" that has one in `ip route` output; empty when none.
std::string gatewayFromRoutes(std::string_view routes);
/// Configures every installed agent CLI under `home`; the display names of those written.
std::vector<std::string> configureCLIs(const std::string& home, const std::string& hookCommand);
/// True when something exists at `dir`, or `executable` is found through an absolute PATH entry.
bool dirOrBinaryExists(const std::string& dir, const std::string& executable);

/// `word` as one shell word: unchanged when it holds only characters that no shell treats
/// specially, else in single quotes.
std::string shellQuote(std::string_view word);
/// The command line that agent CLIs run: the host in LANTERNFALL_HOST, then this program.
std::string hookCommand(std::string_view host, std::string_view executable);
/// This program's own path: /proc/self/exe (a " (deleted)" suffix dropped), else `argv0`,
/// made absolute.
std::string ownExecutablePath(const std::string& argv0);
/// The probe port for a LANTERNFALL_PORT value: the decimal integer it holds, else 17891.
long long probePort(const std::string& value);

// Lenient reading of hand-edited settings files.
std::string stripJSONComments(std::string_view text);
/// Drops each comma outside strings that white space and then a closing bracket follow.
std::string stripTrailingCommas(std::string_view text);
/// The settings document at `path`: an empty object when there is no file; none when the file
/// cannot be read whole or its text does not read as an object (or null).
std::optional<json::Object> readSettingsLenient(const std::string& path);
/// The object elements of `value` when it is a list, in order; empty for anything else.
std::vector<json::Object> toSliceOfMaps(const json::Value* value);
json::List toAnySlice(std::vector<json::Object> objects);

/// Installs `command` for each of `events` into a Claude Code / Gemini CLI settings file.
/// False (with a line on stdout for a failed write) when the file was not written.
bool mergeNestedHooks(const std::string& path, const std::string& command,
                      const std::vector<std::string>& events);
/// Replaces this program's handlers in Codex's hooks.json with the managed set. Prints nothing.
bool mergeManagedHookSet(const std::string& path, const std::string& command);

}  // namespace lanternfall

#endif  // LANTERNFALL_SETUP_H_

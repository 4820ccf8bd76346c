// --setup: host detection and hook installation inside a container.
#ifndef LANTERNFALL_SETUP_H_
#define LANTERNFALL_SETUP_H_

#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace lanternfall {

/// Runs setup, reporting on stdout; 0 when it reached its end, 1 otherwise.
int runSetup(const std::string& argv0);

std::string detectDockerHost();
std::string getDefaultGateway();
std::vector<std::string> configureCLIs(const std::string& home, const std::string& hookCommand);
bool dirOrBinaryExists(const std::string& dir, const std::string& executable);

// Lenient reading of hand-edited settings files.
std::string stripJSONComments(std::string_view text);
std::string stripTrailingCommas(std::string_view text);
/// The settings document at `path`: an empty object for a missing or unreadable file; none
/// when the text does not read as an object (or null).
std::optional<json::Object> readSettingsLenient(const std::string& path);
std::vector<json::Object> toSliceOfMaps(const json::Value* value);
json::List toAnySlice(std::vector<json::Object> objects);

/// Installs `command` for each of `events` into a Claude Code / Gemini CLI settings file.
bool mergeNestedHooks(const std::string& path, const std::string& command,
                      const std::vector<std::string>& events);
/// Replaces this program's handlers in Codex's hooks.json with the managed set.
bool mergeManagedHookSet(const std::string& path, const std::string& command);

}  // namespace lanternfall

#endif  // LANTERNFALL_SETUP_H_

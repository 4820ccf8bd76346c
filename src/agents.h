// The agent CLIs whose settings setup writes and uninstall cleans: one row each, for every mode.
#ifndef LANTERNFALL_AGENTS_H_
#define LANTERNFALL_AGENTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks.h"

namespace lanternfall {

/// A settings file of an agent CLI, in its directory.
struct SettingsFile {
  std::string_view name;
  HookShape shape;
  bool statusLine = false;  // it also holds the status-line command (Claude Code's settings)
};

struct AgentCli {
  std::string_view displayName;     // in messages: "Claude Code"
  std::string_view dir;             // under the home directory: ".claude"
  std::string_view executable;      // looked for on the search path: "claude"
  std::vector<SettingsFile> files;  // setup writes the first that exists, else the last
  std::string_view source;          // the --source its command carries; empty for none
  std::string_view marker;          // what recognises our handlers
  std::vector<HookEvent> events;    // registered in this order
};

/// The rows, in the order setup handles them. Takes the events of the Codex manifest and the
/// Cursor table, so it is called after start-up has built those.
std::vector<AgentCli> agentClis();
/// "Claude Code, Codex, Gemini CLI, Cursor, or droid".
std::string agentCliList();

/// True when something exists at `dir`, or `executable` is found through an absolute PATH entry.
bool dirOrBinaryExists(const std::string& dir, const std::string& executable);
/// Whether `cli` counts as installed for the home directory `home`.
bool isInstalled(const AgentCli& cli, const std::string& home);
/// The path of one of `cli`'s settings files under `home`.
std::string settingsPath(const AgentCli& cli, const SettingsFile& file, const std::string& home);
/// The settings file setup writes for `cli` under `home`.
const SettingsFile& settingsFileToWrite(const AgentCli& cli, const std::string& home);
/// `hookCommand` followed by " --source NAME" when the CLI has a source.
std::string commandFor(const AgentCli& cli, std::string_view hookCommand);

/// The first executable named `name` along PATH; none when there is none, or when one is met
/// first through a relative entry (an empty entry or ".").
std::optional<std::string> lookPath(const std::string& name);

}  // namespace lanternfall

#endif  // LANTERNFALL_AGENTS_H_

#include "agents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "cursor.h"
#include "desktop.h"
#include "fd.h"
#include "path.h"

namespace lanternfall {

namespace {

// Claude Code kills a hook after ten minutes unless the handler says otherwise; a permission
// request waits as long as the relay does, so an answer given late in the app still counts.
constexpr int64_t kPermissionSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kPermissionTimeout).count();

std::vector<HookEvent> namedEvents(std::initializer_list<std::string_view> names) {
  std::vector<HookEvent> events;
  events.reserve(names.size());
  for (std::string_view name : names) events.emplace_back(std::string(name));
  return events;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::vector<AgentCli> agentClis() {
  std::vector<HookEvent> claude =
      namedEvents({"SessionStart", "SessionEnd", "UserPromptSubmit", "Stop", "StopFailure",
                   "PreToolUse", "PostToolUse", "Notification", "PermissionRequest"});
  claude.back().timeout = kPermissionSeconds;

  std::vector<HookEvent> cursor;
  for (std::string_view name : cursorEventNames()) cursor.emplace_back(std::string(name));

  std::vector<AgentCli> clis;
  clis.push_back({"Claude Code",
                  ".claude",
                  "claude",
                  {{"settings.json", HookShape::kNested, true}},
                  "",
                  kNestedMarker,
                  std::move(claude)});
  clis.push_back({"Codex",
                  ".codex",
                  "codex",
                  {{"hooks.json", HookShape::kManaged}},
                  "codex",
                  kManagedMarker,
                  managedHookEvents()});
  clis.push_back({"Gemini CLI",
                  ".gemini",
                  "gemini",
                  {{"settings.json", HookShape::kNested}},
                  "gemini",
                  kNestedMarker,
                  namedEvents({"BeforeAgent", "AfterAgent", "BeforeTool", "AfterTool",
                               "SessionStart", "SessionEnd"})});
  // The two newer rows take the longer marker, so a user's own hook that merely mentions the
  // product is never taken for ours.
  clis.push_back({"Cursor",
                  ".cursor",
                  "cursor-agent",
                  {{"hooks.json", HookShape::kFlat}},
                  "cursor",
                  kManagedMarker,
                  std::move(cursor)});
  // droid reads both files and lets hooks.json win event by event, so setup writes hooks.json
  // only when the user keeps one.
  clis.push_back(
      {"droid",
       ".factory",
       "droid",
       {{"hooks.json", HookShape::kTopLevel}, {"settings.json", HookShape::kNested}},
       "droid",
       kManagedMarker,
       namedEvents({"SessionStart", "SessionEnd", "UserPromptSubmit", "Stop", "SubagentStop",
                    "PreToolUse", "PostToolUse", "Notification", "PreCompact"})});
  return clis;
}

std::string agentCliList() {
  const std::vector<AgentCli> clis = agentClis();
  std::string list;
  for (size_t i = 0; i < clis.size(); ++i) {
    if (i > 0) list += i + 1 == clis.size() ? ", or " : ", ";
    list += clis[i].displayName;
  }
  return list;
}

std::optional<std::string> lookPath(const std::string& name) {
  const std::string path = envOrEmpty("PATH");
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = joinPath(dir, name);
    // A file in whatever directory the user runs from is never taken for a real program.
    if (isExecutableFile(candidate)) {
      if (candidate[0] != '/') return std::nullopt;
      return candidate;
    }
    if (end == path.size()) return std::nullopt;
    start = end + 1;
  }
}

bool dirOrBinaryExists(const std::string& dir, const std::string& executable) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 || lookPath(executable).has_value();
}

bool isInstalled(const AgentCli& cli, const std::string& home) {
  return dirOrBinaryExists(joinPath(home, cli.dir), std::string(cli.executable));
}

std::string settingsPath(const AgentCli& cli, const SettingsFile& file, const std::string& home) {
  return joinPath(home, cli.dir, file.name);
}

const SettingsFile& settingsFileToWrite(const AgentCli& cli, const std::string& home) {
  for (const SettingsFile& file : cli.files) {
    // Anything there counts, even a dangling link: the write follows it to its target.
    struct stat st;
    if (::lstat(settingsPath(cli, file, home).c_str(), &st) == 0) return file;
  }
  return cli.files.back();
}

std::string commandFor(const AgentCli& cli, std::string_view hookCommand) {
  std::string command(hookCommand);
  if (!cli.source.empty()) command += " --source " + std::string(cli.source);
  return command;
}

}  // namespace lanternfall

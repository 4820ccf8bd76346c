// Our hook entries in an agent CLI's settings document: installing, finding and removing them.
#ifndef LANTERNFALL_HOOKS_H_
#define LANTERNFALL_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "settings.h"

namespace lanternfall {

/// How a settings document holds its hooks.
enum class HookShape {
  /// {"hooks": {EVENT: [{"hooks": [{"type": "command", "command": C}]}]}}; ours are updated in
  /// place (Claude Code, Gemini CLI, droid's settings.json).
  kNested,
  /// {EVENT: [{"hooks": [...]}]}, the events at the top (droid's hooks.json).
  kTopLevel,
  /// The nested shape, where our groups are removed and built anew from the events (Codex).
  kManaged,
  /// {"version": 1, "hooks": {EVENT: [{"command": C}]}} (Cursor).
  kFlat,
};

/// One event that setup registers, and what our handler carries beside its command.
struct HookEvent {
  HookEvent(std::string eventName, std::optional<int64_t> seconds = {},
            std::optional<std::string> groupMatcher = {})
      : name(std::move(eventName)), timeout(seconds), matcher(std::move(groupMatcher)) {}

  std::string name;
  std::optional<int64_t> timeout;      // seconds; one the user set on our handler stays
  std::optional<std::string> matcher;  // the managed set's group matcher
};

/// Handlers whose command holds these are ours. The longer one leaves a user's own hook that
/// merely mentions the product in its place.
inline constexpr std::string_view kNestedMarker = "lanternfall";
inline constexpr std::string_view kManagedMarker = "lanternfall-hook";

/// True when the handler's (or Cursor entry's) `command` holds `marker`.
bool isOurHandler(const json::Object& handler, std::string_view marker);

/// Installs `command` for `events` into `document`, keeping everything else.
void installHooks(json::Object& document, HookShape shape, const std::string& command,
                  const std::vector<HookEvent>& events, std::string_view marker);
/// Removes our handlers under `events` (under every event for the managed shape), then the
/// groups, event lists and hook objects that only this left empty; the number removed.
size_t removeHooks(json::Object& document, HookShape shape, const std::vector<HookEvent>& events,
                   std::string_view marker);
/// The commands of our handlers under `event`, in file order.
std::vector<std::string> ourCommands(const json::Object& document, HookShape shape,
                                     std::string_view event, std::string_view marker);

/// What a status-line command is to us: this program's status-line relay (alone, or around the
/// user's own command), or the user's.
struct StatusLineCommand {
  bool ours = false;
  std::optional<std::string> wrapped;  // the user's command that ours runs
};
StatusLineCommand readStatusLineCommand(std::string_view command);
/// Sets Claude Code's `statusLine` to run this program's relay (`base` --statusline), around the
/// user's own command when there is one (--wrap, the command quoted for the shell byte for byte).
/// Every other member stays; a `statusLine` of another type is left alone.
void installStatusLine(json::Object& document, std::string_view base);
/// Takes ours out of `statusLine`: the user's own command comes back where ours wrapped one
/// (kRestored), and a status line of ours alone goes (kRemoved).
enum class StatusLineRemoval { kNone, kRemoved, kRestored };
StatusLineRemoval removeStatusLine(json::Object& document);

/// Reads the file at `path` leniently, installs and writes it safely (with `statusLineBase`, the
/// status line too). False when it was not written; an unreadable or unparsable file is left
/// untouched. Failed writes print a "  ✗ Failed to ..." line, except for the managed shape, which
/// prints nothing.
bool installHooksInFile(const std::string& path, HookShape shape, const std::string& command,
                        const std::vector<HookEvent>& events, std::string_view marker,
                        const std::optional<std::string>& statusLineBase = std::nullopt);
/// installHooksInFile for the document `read` already read from `path` (kRead or kMissing).
bool installHooksInRead(const std::string& path, SettingsRead read, HookShape shape,
                        const std::string& command, const std::vector<HookEvent>& events,
                        std::string_view marker,
                        const std::optional<std::string>& statusLineBase = std::nullopt);
/// installHooksInFile for Claude Code's and Gemini CLI's shape and marker.
bool mergeNestedHooks(const std::string& path, const std::string& command,
                      const std::vector<HookEvent>& events);
/// Replaces this program's handlers in Codex's hooks.json with the managed set. Prints nothing.
bool mergeManagedHookSet(const std::string& path, const std::string& command);
/// The Codex hook manifest as events (read after start-up has loaded it).
std::vector<HookEvent> managedHookEvents();

}  // namespace lanternfall

#endif  // LANTERNFALL_HOOKS_H_

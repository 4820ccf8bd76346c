#include "uninstall.h"

#include <unistd.h>

#include <string_view>

#include "agents.h"
#include "fd.h"
#include "settings.h"

namespace lanternfall {

namespace {

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

enum class Outcome { kNothing, kRemoved, kFailed };

// Takes our hooks out of one settings file. A file with nothing of ours is not rewritten, and one
// that cannot be read or parsed is never touched.
Outcome uninstallFile(const AgentCli& cli, const SettingsFile& file, const std::string& path) {
  const std::string who = "✗ " + std::string(cli.displayName) + ": ";
  SettingsRead read = readSettings(path);
  switch (read.state) {
    case SettingsRead::State::kMissing:
      return Outcome::kNothing;
    case SettingsRead::State::kUnreadable:
      say(who + "cannot read " + path + " (" + read.reason + "); left as it is\n");
      return Outcome::kFailed;
    case SettingsRead::State::kUnparsable:
      say(who + "cannot parse " + path + " (" + read.reason + "); left as it is\n");
      return Outcome::kFailed;
    case SettingsRead::State::kRead:
      break;
  }
  const size_t removed = removeHooks(read.document, file.shape, cli.events, cli.marker);
  if (removed == 0) return Outcome::kNothing;
  const std::optional<std::string> text = settingsText(std::move(read.document));
  if (!text) {
    say(who + "failed to serialize " + path + "\n");
    return Outcome::kFailed;
  }
  if (const std::optional<std::string> error = writeSettingsFile(path, *text)) {
    say(who + "failed to write " + path + ": " + *error + "\n");
    return Outcome::kFailed;
  }
  say("✓ " + std::string(cli.displayName) + ": removed " + std::to_string(removed) +
      " hook(s) from " + path + "\n");
  return Outcome::kRemoved;
}

}  // namespace

int runUninstall(const std::vector<std::string>& /*args*/) {
  say("Lanternfall Uninstall\n=====================\n");
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    say("✗ Cannot determine home directory\n");
    return 1;
  }
  // Every file setup may have written, whether or not its CLI is still installed; droid's
  // unused file too, which an earlier setup may have written before the other existed.
  bool removed = false;
  bool failed = false;
  for (const AgentCli& cli : agentClis()) {
    for (const SettingsFile& file : cli.files) {
      switch (uninstallFile(cli, file, settingsPath(cli, file, home))) {
        case Outcome::kNothing:
          break;
        case Outcome::kRemoved:
          removed = true;
          break;
        case Outcome::kFailed:
          failed = true;
          break;
      }
    }
  }
  if (failed) {
    say("\n✗ Uninstall incomplete: fix the files above and run --uninstall again.\n");
    return 1;
  }
  if (!removed) {
    say("✓ Nothing to remove: no agent CLI runs lanternfall-hook\n");
    return 0;
  }
  say("\nUninstall complete. Restart running agent sessions so they stop calling the hook.\n");
  return 0;
}

}  // namespace lanternfall

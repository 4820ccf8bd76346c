#include "uninstall.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents.h"
#include "codex_trust.h"
#include "fd.h"
#include "settings.h"

namespace lanternfall {

namespace {

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

enum class Outcome { kNothing, kRemoved, kFailed };

// Codex keeps a trust entry for every hook it was told to trust. The entries of our hooks are
// looked up while the hooks are still in the file (Codex lists only hooks it finds there) and
// withdrawn once the file no longer holds them.
struct CodexTrustEntries {
  std::optional<CodexAppServer> server;
  std::vector<std::string> keys;
  std::string failure;
};

CodexTrustEntries findCodexTrustEntries(const std::string& hooksPath, const std::string& home) {
  CodexTrustEntries entries;
  const std::optional<std::string> codex = lookPath("codex");
  if (!codex) {
    entries.failure = "codex is not on the search path";
    return entries;
  }
  std::optional<CodexAppServer> server =
      CodexAppServer::open(*codex, deadlineAfter(kCodexExchangeLimit), entries.failure);
  if (!server) return entries;
  entries.server.emplace(std::move(*server));
  std::vector<std::string> warnings;
  const std::optional<std::vector<CodexHook>> listed =
      entries.server->listHooks(home, warnings, entries.failure);
  if (!listed) return entries;
  for (const CodexHook& hook : ourCodexHooks(*listed, hooksPath)) {
    if (hook.trustStatus == "trusted" || hook.trustStatus == "modified") {
      entries.keys.push_back(hook.key);
    }
  }
  return entries;
}

void withdrawCodexTrust(CodexTrustEntries& entries) {
  if (entries.failure.empty() && entries.keys.empty()) return;
  if (entries.failure.empty() && entries.server->forget(entries.keys, entries.failure)) {
    say("✓ Codex: withdrew its trust in the " + std::to_string(entries.keys.size()) +
        " removed hook(s)\n");
    return;
  }
  say("⚠ Codex: its trust in the removed hooks was not withdrawn (" + entries.failure +
      "); those entries name only hooks that are gone\n");
}

// Takes our hooks out of one settings file. A file with nothing of ours is not rewritten, and one
// that cannot be read or parsed is never touched.
Outcome uninstallFile(const AgentCli& cli, const SettingsFile& file, const std::string& path,
                      const std::string& home) {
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
  const StatusLineRemoval statusLine =
      file.statusLine ? removeStatusLine(read.document) : StatusLineRemoval::kNone;
  if (removed == 0 && statusLine == StatusLineRemoval::kNone) return Outcome::kNothing;
  std::optional<CodexTrustEntries> trust;
  if (file.shape == HookShape::kManaged) trust.emplace(findCodexTrustEntries(path, home));
  const std::optional<std::string> text = settingsText(std::move(read.document));
  if (!text) {
    say(who + "failed to serialize " + path + "\n");
    return Outcome::kFailed;
  }
  if (const std::optional<std::string> error = writeSettingsFile(path, *text)) {
    say(who + "failed to write " + path + ": " + *error + "\n");
    return Outcome::kFailed;
  }
  const std::string done = "✓ " + std::string(cli.displayName) + ": ";
  if (removed > 0)
    say(done + "removed " + std::to_string(removed) + " hook(s) from " + path + "\n");
  if (statusLine == StatusLineRemoval::kRestored) {
    say(done + "gave the status line in " + path + " back to your own command\n");
  } else if (statusLine == StatusLineRemoval::kRemoved) {
    say(done + "removed the status line from " + path + "\n");
  }
  if (trust) withdrawCodexTrust(*trust);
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
      switch (uninstallFile(cli, file, settingsPath(cli, file, home), home)) {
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

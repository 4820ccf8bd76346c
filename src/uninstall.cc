#include "uninstall.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents.h"
#include "codex_trust.h"
#include "fd.h"
#include "self_install.h"
#include "settings.h"

namespace lanternfall {

namespace {

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

enum class Outcome { kNothing, kRemoved, kFailed };

// Codex keeps a trust entry for every hook it was told to trust. The entries of our hooks are
// looked up while the hooks are still in the file (Codex lists only hooks it finds there) and
// withdrawn once the file no longer holds them.
struct CodexTrustEntries {
  CodexListing listing;  // the conversation stays open until the entries are withdrawn
  std::vector<std::string> keys;
};

CodexTrustEntries findCodexTrustEntries(const std::string& hooksPath, const std::string& home) {
  CodexTrustEntries entries{listCodexHooks(home), {}};
  for (const CodexHook& hook : ourCodexHooks(entries.listing.hooks, hooksPath)) {
    // A hook changed since it was trusted ("modified") still has its entry.
    if (hook.trustStatus == "trusted" || hook.trustStatus == "modified") {
      entries.keys.push_back(hook.key);
    }
  }
  return entries;
}

void withdrawCodexTrust(CodexTrustEntries& entries) {
  std::string& failure = entries.listing.failure;
  if (entries.listing.server) {
    if (entries.keys.empty()) return;
    if (entries.listing.server->forget(entries.keys, failure)) {
      say("✓ Codex: withdrew its trust in the " + std::to_string(entries.keys.size()) +
          " removed hook(s)\n");
      return;
    }
  }
  say("⚠ Codex: its trust in the removed hooks was not withdrawn (" + failure +
      "); those entries name only hooks that are gone\n");
}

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
  // Setup's copy for npx is a program, not a setting: it stays, and the user learns where.
  sayLocalCopyStays(home);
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

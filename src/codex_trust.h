// Codex runs only the hooks its user has trusted, and keeps that trust in its own config, keyed by
// each hook's place and a hash of it that only Codex computes. `codex app-server` (JSON-RPC, one
// message per line on its stdin and stdout) lists the hooks with their trust and stores trust:
// setup trusts the hooks it writes, uninstall withdraws that trust, the doctor reads it.
#ifndef LANTERNFALL_CODEX_TRUST_H_
#define LANTERNFALL_CODEX_TRUST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "net.h"
#include "process.h"

namespace lanternfall {

/// One hook as Codex lists it.
struct CodexHook {
  std::string key;          // "<path of hooks.json>:<snake_case event>:<group>:<handler>"
  std::string eventName;    // Codex's name for the event: "sessionStart"
  std::string command;      // empty for handlers that are no command
  std::string sourcePath;   // the file it comes from
  std::string trustStatus;  // "trusted", "untrusted", "modified" (changed since), "managed"
  std::string currentHash;  // what Codex stores as trusted for it
};

/// One conversation with `codex app-server`, all of it before one deadline.
class CodexAppServer {
 public:
  /// Starts `codex app-server` and completes the handshake; none with `failure` saying why.
  static std::optional<CodexAppServer> open(const std::string& codex, Clock::time_point deadline,
                                            std::string& failure);

  /// The hooks Codex would run in `cwd`, with the warnings it gives about its hook files; none
  /// with `failure` saying why.
  std::optional<std::vector<CodexHook>> listHooks(const std::string& cwd,
                                                  std::vector<std::string>& warnings,
                                                  std::string& failure);
  /// Stores each hook's current hash as trusted.
  bool trust(const std::vector<CodexHook>& hooks, std::string& failure);
  /// Removes the trust entries of these keys.
  bool forget(const std::vector<std::string>& keys, std::string& failure);

 private:
  explicit CodexAppServer(HelperChannel channel) : channel_(std::move(channel)) {}
  /// Sends one request and waits for its answer, passing over notifications; the result, or none
  /// with `failure` saying why.
  std::optional<json::Value> call(std::string_view method, json::Object params,
                                  std::string& failure);

  HelperChannel channel_;
  int64_t nextId_ = 1;
};

/// How long one whole conversation may take: setup, uninstall and the doctor never wait longer.
inline constexpr Nanos kCodexExchangeLimit{5'000'000'000};

/// Whether Codex runs a hook with this trust status: trusted by the user, or by an administrator.
inline bool codexRunsHook(std::string_view trustStatus) {
  return trustStatus == "trusted" || trustStatus == "managed";
}

/// The hooks the `codex` on the search path lists for `cwd`, with the conversation still open
/// for what comes next; `server` is empty (and `failure` says why) when that could not be had.
struct CodexListing {
  std::optional<CodexAppServer> server;
  std::vector<CodexHook> hooks;
  std::vector<std::string> warnings;
  std::string failure;
};
CodexListing listCodexHooks(const std::string& cwd);

/// The hooks among `hooks` that this program wrote into `hooksPath` (the same file, and a command
/// holding the managed marker), in Codex's order.
std::vector<CodexHook> ourCodexHooks(const std::vector<CodexHook>& hooks,
                                     const std::string& hooksPath);

/// What trusting the hooks of one hooks.json came to.
struct CodexTrustOutcome {
  bool ok = false;
  size_t count = 0;     // our hooks that Codex now trusts
  std::string failure;  // why not, when !ok
};
/// Trusts every hook of ours in `hooksPath` through the `codex` on the search path, expecting
/// `expected` of them; stores nothing when all are trusted already. `cwd` is where Codex looks.
CodexTrustOutcome trustCodexHooks(const std::string& hooksPath, const std::string& cwd,
                                  size_t expected);

/// Codex's event name as hooks.json writes it: "sessionStart" gives "SessionStart".
std::string codexEventTitle(std::string_view eventName);

}  // namespace lanternfall

#endif  // LANTERNFALL_CODEX_TRUST_H_

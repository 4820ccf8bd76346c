#include "codex_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "json.h"
#include "settings.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::PlainHome;

// A user's own Codex hook, which setup must leave untrusted and uninstall must leave alone.
const std::string kUsersHooks =
    R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/opt/notify"}]}]}})";

// A home with Codex and the stand-in app server on the search path as `codex`.
struct CodexHome {
  PlainHome h;
  std::string state = h.path("trust.json");
  std::string log = h.path("requests.log");

  explicit CodexHome(bool withCodex = true) {
    h.write(".codex/hooks.json", kUsersHooks);
    if (withCodex) {
      EXPECT_EQ(::symlink(FAKE_CODEX_BIN, h.path("bin/codex").c_str()), 0);
    }
  }
  e2e::RunResult run(std::vector<std::string> args, const std::string& mode = "",
                     const std::string& host = "devbox") const {
    if (args.front() == "--setup") {
      args.emplace_back("--host");
      args.push_back(host);
    }
    return h.run(args, {{"LANTERNFALL_PORT", "0"},
                        {"FAKE_CODEX_MODE", mode},
                        {"FAKE_CODEX_STATE", state},
                        {"FAKE_CODEX_LOG", log}});
  }
  // The stored trust: key -> hash.
  json::Object trust() const { return readSettingsLenient(state).value_or(json::Object()); }
  size_t writes() const {
    const std::string requests = ::access(log.c_str(), F_OK) == 0 ? e2e::readFile(log) : "";
    size_t count = 0;
    for (size_t at = 0; (at = requests.find("config/batchWrite", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }
  std::string hooksPath() const { return h.home(".codex/hooks.json"); }
};

std::vector<std::string> keysOf(const json::Object& trust) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : trust) keys.push_back(key.substr(key.find(".json:") + 6));
  return keys;
}

const std::vector<std::string> kOurKeys = {"permission_request:0:0", "post_tool_use:0:0",
                                           "session_start:0:0",      "stop:1:0",
                                           "subagent_stop:0:0",      "user_prompt_submit:0:0"};

TEST(CodexTrustE2ETest, SetupTrustsExactlyTheHooksItWroteAndOnlyWhenNeeded) {
  CodexHome c;
  const e2e::RunResult first = c.run({"--setup"});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.out.find("\n✓ Configured 1 CLI(s): Codex\n✓ Codex: trusted the 6 hooks written "
                           "here\n⚠ Cannot reach"),
            std::string::npos)
      << first.out;
  // Ours, in one write; the user's Stop hook (stop:0:0) is not among them.
  EXPECT_EQ(keysOf(c.trust()), kOurKeys);
  EXPECT_EQ(c.writes(), 1u);

  // Nothing changed: Codex is asked, but nothing is stored and no file changes.
  const struct stat before = kit::statOf(c.state);
  const e2e::RunResult again = c.run({"--setup"});
  EXPECT_NE(again.out.find("✓ Codex: trusted the 6 hooks written here\n"), std::string::npos);
  EXPECT_EQ(c.writes(), 1u);
  EXPECT_EQ(kit::statOf(c.state).st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Another host changes every command, and so every hash: the new commands are trusted.
  const json::Object old = c.trust();
  const e2e::RunResult moved = c.run({"--setup"}, "", "buildhost");
  EXPECT_NE(moved.out.find("✓ Codex: trusted the 6 hooks written here\n"), std::string::npos);
  EXPECT_EQ(c.writes(), 2u);
  EXPECT_EQ(keysOf(c.trust()), kOurKeys);
  for (const auto& [key, entry] : c.trust()) EXPECT_FALSE(*old.find(key) == entry) << key;
}

TEST(CodexTrustE2ETest, SetupFinishesAndSaysHowWhenCodexCannotTrust) {
  const struct {
    const char* mode;
    bool onPath;
    std::string reason;
  } cases[] = {
      {"", false, "codex is not on the search path"},
      {"slow", true, "codex app-server did not answer initialize in time"},
      {"exit", true, "codex app-server ended before answering initialize"},
      {"garbage", true, "codex app-server answered initialize with something not JSON-RPC"},
      {"refuse", true, "codex app-server refused config/batchWrite: config.toml is read-only"},
      {"ignore", true, "Codex still lists 6 of them as untrusted after storing their trust"},
  };
  for (const auto& k : cases) {
    CodexHome c(k.onPath);
    const e2e::RunResult r = c.run({"--setup"}, k.mode);
    EXPECT_EQ(r.status, 0) << k.mode;
    EXPECT_NE(r.out.find("✓ Configured 1 CLI(s): Codex\n" +
                         kit::codexNotTrusted(c.hooksPath(), k.reason) + "⚠ Cannot reach"),
              std::string::npos)
        << k.mode << "\n"
        << r.out;
    // The hooks are written all the same.
    EXPECT_EQ(kit::listDir(c.h.home(".codex")), std::vector<std::string>{"hooks.json"});
    EXPECT_NE(e2e::readFile(c.hooksPath()).find("--source codex"), std::string::npos);
    EXPECT_LT(r.seconds, 8) << k.mode;
  }
}

TEST(CodexTrustE2ETest, CodexThatListsNoneOfOurHooksIsReported) {
  // Codex reads another hooks.json when CODEX_HOME points elsewhere.
  CodexHome c;
  const e2e::RunResult r =
      c.h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "0"},
                                                {"CODEX_HOME", c.h.path("elsewhere")},
                                                {"FAKE_CODEX_STATE", c.state}});
  EXPECT_NE(
      r.out.find(kit::codexNotTrusted(c.hooksPath(), "Codex lists 0 of the 6 hooks written here")),
      std::string::npos)
      << r.out;
}

TEST(CodexTrustE2ETest, UninstallWithdrawsOnlyTheTrustOfTheHooksItRemoves) {
  CodexHome c;
  ASSERT_EQ(c.run({"--setup"}).status, 0);
  // The user trusts their own hook too.
  json::Object trust = c.trust();
  json::Object users;
  users.set("trusted_hash", "fake:users");
  trust.set(c.hooksPath() + ":stop:0:0", users);
  ASSERT_FALSE(writeSettingsFile(c.state, *settingsText(trust)));

  const e2e::RunResult r = c.run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✓ Codex: removed 6 hook(s) from " + c.hooksPath() +
                       "\n✓ Codex: withdrew its trust in the 6 removed hook(s)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(keysOf(c.trust()), std::vector<std::string>{"stop:0:0"});

  // Trust that cannot be withdrawn does not fail the uninstall, whose files are clean.
  CodexHome refusing;
  ASSERT_EQ(refusing.run({"--setup"}).status, 0);
  const e2e::RunResult kept = refusing.run({"--uninstall"}, "refuse");
  EXPECT_EQ(kept.status, 0);
  EXPECT_NE(kept.out.find(kit::codexTrustKept(
                "codex app-server refused config/batchWrite: config.toml is read-only")),
            std::string::npos)
      << kept.out;
  EXPECT_EQ(keysOf(refusing.trust()).size(), 6u);
}

}  // namespace
}  // namespace lanternfall

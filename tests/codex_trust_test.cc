#include "codex_trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// ---- The real Codex CLI, pinned and installed into the build tree by tools/install-deps.sh ----

// Codex's own binary (the npm package's `codex` is a Node.js launcher for it).
std::optional<std::string> realCodex() {
  const std::string vendor = std::string(SOURCE_DIR) + "/build/npm/node_modules/@openai";
  for (const std::string& package : kit::listDir(vendor)) {
    if (package.rfind("codex-linux-", 0) != 0) continue;
    for (const std::string& target : kit::listDir(vendor + "/" + package + "/vendor")) {
      const std::string binary = vendor + "/" + package + "/vendor/" + target + "/bin/codex";
      if (::access(binary.c_str(), X_OK) == 0) return binary;
    }
  }
  return std::nullopt;
}

// A model endpoint that refuses every request at once, so that `codex exec` ends right after its
// session starts and its prompt is submitted (no network beyond this machine).
class RefusingModel {
 public:
  RefusingModel() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingModel() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const size_t head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          const size_t at = request.find("content-length: ");
          const size_t body =
              at == std::string::npos || at > head ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= head + 4 + body) break;
        }
        const ssize_t n = ::read(conn, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        std::transform(request.begin(), request.end(), request.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      }
      const std::string body = R"({"error":{"message":"no model here","type":"invalid_request"}})";
      const std::string reply =
          "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\n"
          "content-length: " +
          std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Codex's view of the hooks of `home`: key -> (trust, command).
std::map<std::string, std::pair<std::string, std::string>> codexView(const std::string& codex,
                                                                     const PlainHome& h) {
  e2e::ScopedEnv home("HOME", h.home());
  e2e::ScopedEnv codexHome("CODEX_HOME", h.home(".codex"));
  std::string failure;
  std::optional<CodexAppServer> server =
      CodexAppServer::open(codex, deadlineAfter(std::chrono::seconds(20)), failure);
  EXPECT_TRUE(server) << failure;
  if (!server) return {};
  std::vector<std::string> warnings;
  const std::optional<std::vector<CodexHook>> hooks =
      server->listHooks(h.home(), warnings, failure);
  EXPECT_TRUE(hooks) << failure;
  EXPECT_EQ(warnings, std::vector<std::string>{});
  std::map<std::string, std::pair<std::string, std::string>> view;
  for (const CodexHook& hook : hooks.value_or(std::vector<CodexHook>{})) {
    view[hook.key.substr(hook.key.find(".json:") + 6)] = {hook.trustStatus, hook.command};
  }
  return view;
}

// Runs one `codex exec` turn against a model endpoint that refuses at once, and checks that the
// app received the session's start and the prompt from our hooks.
void runCodexTurn(const std::string& codex, const PlainHome& h, const e2e::FakeDesktop& app) {
  RefusingModel model;
  e2e::RunOptions exec;
  exec.program = codex;
  exec.args = {"exec",
               "--skip-git-repo-check",
               "-c",
               "model_provider=\"refusing\"",
               "-c",
               "model_providers.refusing={name=\"refusing\",base_url=\"" + model.baseUrl() +
                   "\",wire_api=\"responses\"}",
               "hello"};
  exec.env = {{"HOME", h.home()}, {"LANTERNFALL_PORT", std::to_string(app.ports()[0])}};
  exec.timeoutSeconds = 60;
  e2e::run(exec);
  std::vector<std::string> events;
  for (const std::string& record : app.records(2, 10)) {
    const json::Value value = kit::jsonValue(record);
    if (json::stringValue(value.asObject(), "_source") == "codex") {
      events.push_back(json::stringValue(value.asObject(), "hook_event_name"));
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit"}));
}

// A home with a user's own Codex hook, the real Codex on its search path, and setup run there.
struct RealCodexHome {
  PlainHome h;
  e2e::FakeDesktop app{{"--tcp", "0"}};
  kit::Env env{{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}};

  explicit RealCodexHome(const std::string& codex) {
    h.write(".codex/hooks.json",
            R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}})");
    EXPECT_EQ(::symlink(codex.c_str(), h.path("bin/codex").c_str()), 0);
    const e2e::RunResult setup = h.run({"--setup", "--host", "devbox"}, env);
    EXPECT_EQ(setup.status, 0);
    EXPECT_NE(setup.out.find("✓ Codex: trusted the 6 hooks written here\n"), std::string::npos)
        << setup.out;
  }
};

constexpr char kNoCodex[] = "the Codex CLI is not installed into build/npm (tools/install-deps.sh)";

TEST(RealCodexE2ETest, RunsTheHooksSetupWroteWithNoStepBetween) {
  const std::optional<std::string> codex = realCodex();
  if (!codex) GTEST_SKIP() << kNoCodex;
  // Codex starts the hook commands itself: a binary of another machine needs binfmt_misc.
  if (e2e::emulated()) {
    GTEST_SKIP() << "the hook commands name an aarch64 binary, which Codex cannot start under "
                    "qemu-user without binfmt_misc";
  }
  RealCodexHome c(*codex);
  runCodexTurn(*codex, c.h, c.app);
}

TEST(RealCodexE2ETest, TrustsOurHooksAgainForANewHostAndForgetsThemOnUninstall) {
  const std::optional<std::string> codex = realCodex();
  if (!codex) GTEST_SKIP() << kNoCodex;
  RealCodexHome c(*codex);
  PlainHome& h = c.h;
  const kit::Env& env = c.env;
  auto view = codexView(*codex, h);
  EXPECT_EQ(view.size(), 7u);
  for (const std::string& key : kOurKeys) {
    EXPECT_EQ(view[key].first, "trusted") << key;
    EXPECT_NE(view[key].second.find("--host devbox --source codex"), std::string::npos) << key;
  }
  EXPECT_EQ(view["stop:0:0"], std::make_pair(std::string("untrusted"), std::string("true")));

  // Another host: new commands, new hashes, trusted again.
  const e2e::RunResult moved = h.run({"--setup", "--host", "buildhost"}, env);
  EXPECT_NE(moved.out.find("✓ Codex: trusted the 6 hooks written here\n"), std::string::npos)
      << moved.out;
  view = codexView(*codex, h);
  for (const std::string& key : kOurKeys) {
    EXPECT_EQ(view[key].first, "trusted") << key;
    EXPECT_NE(view[key].second.find("--host buildhost"), std::string::npos) << key;
  }

  // Uninstall leaves no trust entry of ours; the user's hook is as it was.
  const e2e::RunResult uninstall = h.run({"--uninstall"}, env);
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_NE(uninstall.out.find("✓ Codex: withdrew its trust in the 6 removed hook(s)\n"),
            std::string::npos)
      << uninstall.out;
  const std::string config = e2e::readFile(h.home(".codex/config.toml"));
  EXPECT_EQ(config.find("hooks.json:"), std::string::npos) << config;
  view = codexView(*codex, h);
  EXPECT_EQ(view.size(), 1u);
  EXPECT_EQ(view["stop:0:0"].first, "untrusted");
}

}  // namespace
}  // namespace lanternfall

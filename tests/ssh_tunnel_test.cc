// The SSH road over a real OpenSSH tunnel: a private sshd in a network namespace of its own
// stands for the remote host, where the relay runs as a user made for the test; the stand-in
// app on this namespace's loopback stands for the Mac, reached by the ssh client's -R forwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "json.h"
#include "setup_kit.h"
#include "ssh_kit.h"

namespace lanternfall {
namespace {

using Clock = std::chrono::steady_clock;
using kit::Env;

const std::string kReplyFixture = "claude/PermissionRequest-reply-allow-updated-input.json";

// The remote host, its two users (the one whose tunnel it is, and another who listens first),
// and the relay under test where both may run it: one set for the whole test program.
// `source` where every user of the run can reach it, as `target`: a hard link where the two share
// a file system (a large program costs nothing then), else a copy. False when neither works.
bool reachableCopy(const std::string& source, const std::string& target) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(source, error);
  if (error) return false;
  std::filesystem::create_hard_link(real, target, error);
  if (!error) return true;
  error.clear();
  std::filesystem::copy_file(real, target, error);
  return !error && ::chmod(target.c_str(), 0755) == 0;
}

struct Remote {
  kit::SshHost host;
  std::optional<kit::TestUser> user;
  std::optional<kit::TestUser> other;
  std::string program;
  std::string claude;  // Claude Code, where the users reach it
  // The aarch64 relay under qemu: a shell, or Claude Code, starts it only through binfmt_misc.
  std::optional<kit::Aarch64Binfmt> binfmt;
  std::string failure;

  Remote() {
    failure = host.failure();
    if (!failure.empty()) return;
    user.emplace(host.dir(), 'u', host.clientPublicKey());
    other.emplace(host.dir(), 'o', host.clientPublicKey());
    failure = !user->failure().empty() ? user->failure() : other->failure();
    if (!failure.empty()) return;
    if (!host.start({&*user, &*other})) {
      failure = host.failure();
      return;
    }
    // The build tree may sit where these users cannot reach (a checkout in a directory of mode
    // 0700); they run the programs from the run's own directory.
    ::mkdir((host.dir() + "/bin").c_str(), 0755);
    program = host.dir() + "/bin/lanternfall-hook";
    claude = host.dir() + "/bin/claude";
    if (!reachableCopy(LANTERNFALL_BIN, program)) failure = "cannot copy the program under test";
    if (::access(CLAUDE_CLI, X_OK) == 0 && !reachableCopy(CLAUDE_CLI, claude)) {
      failure = "cannot copy Claude Code where the test's users reach it";
    }
    if (e2e::emulated()) binfmt.emplace();
  }
};

class SshTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { remote_ = new Remote; }
  static void TearDownTestSuite() {
    delete remote_;
    remote_ = nullptr;
  }
  void SetUp() override {
    if (!remote_->failure.empty()) GTEST_SKIP() << remote_->failure;
  }

  static const kit::SshHost& host() { return remote_->host; }
  static const kit::TestUser& user() { return *remote_->user; }
  static const kit::TestUser& other() { return *remote_->other; }

  // Why a hook command cannot be started from a shell here; empty when it can.
  static std::string shellCannotStartTheRelay() {
    if (!remote_->binfmt || remote_->binfmt->failure().empty()) return "";
    return "a shell cannot start the aarch64 relay: " + remote_->binfmt->failure();
  }

  // The environment of the user's session on the remote host, the app's port in it.
  static Env sessionEnv(const std::string& port) {
    return {{"HOME", user().home()}, {"PATH", "/usr/bin:/bin"}, {"LANTERNFALL_PORT", port}};
  }

  // Runs `program` (default: the relay under test) as the user on the remote host.
  static e2e::RunResult onRemote(std::vector<std::string> args, const std::string& input, Env env,
                                 const std::string& program = "", double timeoutSeconds = 30) {
    e2e::RunOptions options;
    options.program = program.empty() ? remote_->program : program;
    options.args = std::move(args);
    options.stdinData = input;
    options.env = std::move(env);
    options.uid = user().uid();
    options.netns = host().netns();
    options.cwd = user().home();
    options.timeoutSeconds = timeoutSeconds;
    return e2e::run(options);
  }

  // The first Stop handler of the user's Claude Code settings.
  static std::string stopCommand() {
    return kit::firstStopCommand(e2e::readFile(user().home() + "/.claude/settings.json"));
  }

  static Remote* remote_;
};

Remote* SshTunnelTest::remote_ = nullptr;

std::string forward(const std::string& port) { return port + ":127.0.0.1:" + port; }

// The app's `count`th record is `event`, tagged with the host setup named.
void expectRecordFromTheHost(const e2e::FakeDesktop& mac, size_t count, const std::string& event) {
  const std::vector<std::string> records = mac.records(count);
  ASSERT_EQ(records.size(), count);
  const json::Object record = e2e::object(records.back());
  EXPECT_EQ(json::stringValue(record, "hook_event_name"), event);
  EXPECT_EQ(json::stringValue(record, "_ssh_host"), "devbox");
}

TEST_F(SshTunnelTest, TcpForwardReachesTheAppForSetupTheHooksItWroteAndAPermissionAnswer) {
  const std::string reply = e2e::fixture(kReplyFixture);
  e2e::FakeDesktop mac({"--tcp", "0", "--reply", reply});
  const std::string port = std::to_string(mac.ports().at(0));
  kit::Tunnel tunnel(host(), user(), {forward(port)});
  ASSERT_EQ(tunnel.failure(), "");
  user().mkdir(".claude");

  const e2e::RunResult setup = onRemote({"--setup", "--host", "devbox"}, "", sessionEnv(port));
  EXPECT_EQ(setup.status, 0);
  EXPECT_NE(setup.out.find("✓ Connected to Lanternfall at 127.0.0.1:" + port + "\n"),
            std::string::npos)
      << setup.out;
  EXPECT_TRUE(mac.records(1, 0.2).empty()) << "the probe sent something";
  const std::string command = stopCommand();
  EXPECT_EQ(command, remote_->program + " --host devbox");

  // A permission request answered in the app comes back through the tunnel byte for byte.
  const e2e::RunResult permission = onRemote(
      {"--host", "devbox"}, e2e::fixture("claude/PermissionRequest.json"), sessionEnv(port));
  EXPECT_EQ(permission.status, 0);
  EXPECT_EQ(permission.out, reply);
  EXPECT_EQ(permission.err, "");
  expectRecordFromTheHost(mac, 1, "PermissionRequest");

  // The command setup wrote, run by a shell as Claude Code runs it, delivers its event.
  if (const std::string why = shellCannotStartTheRelay(); !why.empty()) GTEST_SKIP() << why;
  e2e::RunResult hook =
      onRemote({"-c", command}, e2e::fixture("claude/Stop.json"), sessionEnv(port), "/bin/sh");
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out, "");
  expectRecordFromTheHost(mac, 2, "Stop");
}

TEST_F(SshTunnelTest, ATunnelDroppedWhileAPermissionRequestWaitsEndsTheRelayAtOnce) {
  e2e::FakeDesktop mac({"--tcp", "0", "--behavior", "silent"});
  const std::string port = std::to_string(mac.ports().at(0));
  kit::Tunnel tunnel(host(), user(), {forward(port)});
  ASSERT_EQ(tunnel.failure(), "");

  e2e::RunResult waited;
  Clock::time_point ended;
  std::thread agent([&] {
    // The relay's own bound for an answer is two hours; this one only keeps a hang from
    // stalling the suite.
    waited = onRemote({"--host", "devbox"}, e2e::fixture("claude/PermissionRequest.json"),
                      sessionEnv(port), "", 60);
    ended = Clock::now();
  });
  // The request reached the app, which is thinking it over; then the tunnel goes.
  const bool arrived = mac.records(1, 20).size() == 1;
  const Clock::time_point dropped = Clock::now();
  tunnel.drop();
  agent.join();
  ASSERT_TRUE(arrived);
  const double ms = std::chrono::duration<double, std::milli>(ended - dropped).count();
  std::printf("the relay ended %.1f ms after the tunnel dropped\n", ms);
  RecordProperty("relay_end_after_drop_ms", std::to_string(ms));
  EXPECT_EQ(waited.status, 0);
  // Claude Code's answer when nothing is relayed: none; and nothing on stderr.
  EXPECT_EQ(waited.out, "");
  EXPECT_EQ(waited.err, "");
  EXPECT_LT(ms, 30000) << "the relay waited on a tunnel that was gone";
}

TEST_F(SshTunnelTest, UnixSocketForwardAtTheDefaultSocketPath) {
  ::mkdir((host().dir() + "/mac").c_str(), 0700);
  const std::string appSocket = host().dir() + "/mac/app.sock";
  e2e::FakeDesktop mac({"--unix", appSocket});
  user().mkdir(".lanternfall/run");
  const std::string remoteSocket = user().home() + "/.lanternfall/run/lanternfall.sock";
  // A socket file left by an earlier connection, which sshd replaces (StreamLocalBindUnlink).
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, remoteSocket.data(), remoteSocket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_EQ(::chown(remoteSocket.c_str(), user().uid(), static_cast<gid_t>(-1)), 0);
  }
  kit::Tunnel tunnel(host(), user(), {remoteSocket + ":" + appSocket});
  ASSERT_EQ(tunnel.failure(), "");
  user().mkdir(".claude");

  // Nothing on the TCP port: the socket at the default path takes everything.
  const e2e::RunResult setup = onRemote({"--setup", "--host", "devbox"}, "", sessionEnv("1"));
  EXPECT_NE(setup.out.find("✓ Connected to Lanternfall at " + remoteSocket + "\n"),
            std::string::npos)
      << setup.out;
  const e2e::RunResult event =
      onRemote({"--host", "devbox"}, e2e::fixture("claude/UserPromptSubmit.json"), sessionEnv("1"));
  EXPECT_EQ(event.status, 0);
  EXPECT_EQ(event.err, "");
  expectRecordFromTheHost(mac, 1, "UserPromptSubmit");
}

TEST_F(SshTunnelTest, AnotherUserHoldingThePortFirstGetsNothingAndTheDoctorSaysWho) {
  const std::string reply = e2e::fixture(kReplyFixture);
  e2e::FakeDesktop mac({"--tcp", "0", "--reply", reply});
  const std::string port = std::to_string(mac.ports().at(0));
  // The other user listens on the host's 127.0.0.1:PORT before the user connects...
  e2e::FakeDesktop squatter({"--uid", std::to_string(other().uid()), "--host", "127.0.0.1", "--tcp",
                             port, "--reply", R"({"from":"the other user"})"},
                            host().netns());
  // ... and sshd binds the user's forward on [::1]:PORT alone, with no word to the client.
  kit::Tunnel tunnel(host(), user(), {forward(port)});
  if (!tunnel.failure().empty() &&
      tunnel.failure().find("remote port forwarding failed") != std::string::npos) {
    GTEST_SKIP() << "sshd could not bind [::1] in the namespace (no IPv6 loopback?):\n"
                 << tunnel.failure();
  }
  ASSERT_EQ(tunnel.failure(), "");
  user().mkdir(".claude");

  const e2e::RunResult setup = onRemote({"--setup", "--host", "devbox"}, "", sessionEnv(port));
  EXPECT_NE(setup.out.find("✓ Connected to Lanternfall at [::1]:" + port + "\n"), std::string::npos)
      << setup.out;
  const e2e::RunResult permission = onRemote(
      {"--host", "devbox"}, e2e::fixture("claude/PermissionRequest.json"), sessionEnv(port));
  EXPECT_EQ(permission.out, reply);
  expectRecordFromTheHost(mac, 1, "PermissionRequest");
  EXPECT_TRUE(squatter.records(1, 0.3).empty());

  const std::string holder = "uid " + std::to_string(other().uid()) + " (" + other().name() + ")";
  const e2e::RunResult doctor = onRemote({"--doctor"}, "", sessionEnv(port));
  std::string words;
  for (const std::string& line : std::vector<std::string>{
           "✗ tcp 127.0.0.1:" + port + ": connected, but the listener belongs to " + holder +
               ", another user: no record is sent there and no answer is taken (",
           "✓ tcp [::1]:" + port + ": connected; the listener is yours (uid " +
               std::to_string(user().uid()) + ") (",
           "  127.0.0.1:" + port + " is held by " + holder + ", another user; your own forward " +
               "holds [::1]:" + port + ", where hook events go\n",
           "✓ A hook event reaches the desktop app at tcp [::1]:" + port + "\n",
       }) {
    const size_t at = doctor.out.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << doctor.out;
    if (at != std::string::npos) words += doctor.out.substr(at, doctor.out.find('\n', at) - at + 1);
  }
  std::printf("the doctor on the squatted port:\n%s", words.c_str());
  const json::Object report =
      e2e::object(onRemote({"--doctor", "--json"}, "", sessionEnv(port)).out);
  const json::Object* delivery = json::objectOrNone(report, "delivery");
  ASSERT_NE(delivery, nullptr);
  const json::List* squatted = json::listOrNone(*delivery, "squatted");
  ASSERT_TRUE(squatted != nullptr && squatted->size() == 1);
  EXPECT_EQ(json::writeCompact(squatted->at(0)),
            R"({"address":"127.0.0.1:)" + port + R"(","own_forward":"[::1]:)" + port +
                R"(","owner_name":")" + other().name() + R"(","owner_uid":)" +
                std::to_string(other().uid()) + "}");
  EXPECT_TRUE(squatter.records(1, 0.1).empty());
}

TEST_F(SshTunnelTest, ClaudeCodeHookEventsArriveThroughTheTunnelTaggedWithTheHost) {
  if (::access(CLAUDE_CLI, X_OK) != 0) {
    GTEST_SKIP() << "needs Claude Code at " CLAUDE_CLI " (tools/install-deps.sh installs it)";
  }
  if (const std::string why = shellCannotStartTheRelay(); !why.empty()) GTEST_SKIP() << why;
  e2e::FakeDesktop mac({"--tcp", "0"});
  const std::string port = std::to_string(mac.ports().at(0));
  kit::Tunnel tunnel(host(), user(), {forward(port)});
  ASSERT_EQ(tunnel.failure(), "");
  user().mkdir(".claude");
  ASSERT_EQ(onRemote({"--setup", "--host", "devbox"}, "", sessionEnv(port)).status, 0);

  // Print mode against a model endpoint on the host's loopback that refuses at once, with no
  // retries; its hooks for the session's start and the prompt run before that call. The
  // namespace has no route off the machine, and updates, telemetry and error reports are off.
  Env env = sessionEnv(port);
  env.insert({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"},
              {"ANTHROPIC_API_KEY", "sk-ant-dummy-key-for-a-refusing-endpoint"},
              {"CLAUDE_CODE_MAX_RETRIES", "0"},
              {"DISABLE_AUTOUPDATER", "1"},
              {"DISABLE_TELEMETRY", "1"},
              {"DISABLE_ERROR_REPORTING", "1"},
              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  const e2e::RunResult version = onRemote({"--version"}, "", env, remote_->claude);
  EXPECT_NE(version.out.find("2.1.358"), std::string::npos) << version.out << version.err;
  const e2e::RunResult claude = onRemote({"-p", "Say hello"}, "", env, remote_->claude, 60);
  EXPECT_NE(claude.status, -1) << "Claude Code did not end";

  std::vector<std::string> events;
  for (const std::string& text : mac.records(2)) {
    const json::Object record = e2e::object(text);
    EXPECT_EQ(json::stringValue(record, "_ssh_host"), "devbox") << text;
    events.push_back(json::stringValue(record, "hook_event_name"));
  }
  ASSERT_GE(events.size(), 2u) << claude.out << claude.err;
  EXPECT_EQ(events[0], "SessionStart");
  EXPECT_EQ(events[1], "UserPromptSubmit");
}

}  // namespace
}  // namespace lanternfall

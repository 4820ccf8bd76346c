#include "statusline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "json.h"
#include "settings.h"
#include "setup_kit.h"
#include "shell.h"

namespace lanternfall {
namespace {

using e2e::FakeDesktop;
using e2e::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;

// Environment in which nothing listens: no HOME (so no default socket) and a refused port.
Env unreachableEnv() { return {{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}; }

TEST(StatuslineTest, WorkingDirectoryPreferenceOrder) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"cwd":"","current_dir":"/a"})", "/a"},
      {R"({"cwd":5,"workspace":{"cwd":"/b"}})", "/b"},
      {R"({"workspace_current_dir":"/c","workspace":{"current_dir":"/d"}})", "/c"},
      {R"({"workspace":{"current_dir":"/d","cwd":"/e"}})", "/d"},
      {R"({"workspace":"/f"})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statuslineCWD(json::parse(c.input)->asObject()), c.want) << c.input;
  }
}

// ---- The binary ----

TEST(StatuslineTest, RelaysRateLimitsAsASyntheticEvent) {
  e2e::TempDir dir;
  const std::string sock = dir.path() + "/app.sock";
  FakeDesktop desktop({"--unix", sock, "--reply", "{\"ignored\":true}"});
  const std::string input = e2e::fixture("claude/statusline-input.json");
  RunResult r = e2e::run({.args = {"--statusline", "--host", "box1"},
                          .stdinData = input,
                          .env = {{"LANTERNFALL_SOCKET", sock}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  json::Object rec = e2e::object(records[0]);
  json::Object in = json::parse(input)->asObject();
  std::vector<std::string> keys;
  for (const auto& member : rec) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"_env", "_hook_version", "_ppid", "_source",
                                            "_ssh_host", "_tty", "cwd", "hook_event_name",
                                            "rate_limits", "session_id"}));
  EXPECT_EQ(json::stringValue(rec, "hook_event_name"), "_RemoteUsageRateLimits");
  EXPECT_EQ(json::stringValue(rec, "_source"), "claude");
  EXPECT_EQ(json::stringValue(rec, "session_id"), json::stringValue(in, "session_id"));
  EXPECT_EQ(json::stringValue(rec, "cwd"), "/home/dev/my-app");
  EXPECT_TRUE(*rec.find("rate_limits") == *in.find("rate_limits"));
}

TEST(StatuslineTest, SessionIdSourceAndSkippedInputs) {
  FakeDesktop desktop({"--tcp", "0"});
  const Env env{{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}};
  struct Case {
    std::vector<std::string> args;
    const char* input;
    bool sent;
    const char* sessionId;
    const char* source;
  } cases[] = {
      {{"--statusline"}, R"({"session_id":""})", false, "", ""},
      {{"--statusline"}, R"({"rate_limits":null})", false, "", ""},
      {{"--statusline"}, "null", false, "", ""},
      {{"--statusline"}, "not json", false, "", ""},
      {{"--statusline"},
       R"({"rate_limits":{},"session_id":5})",
       true,
       "remote-statusline",
       "claude"},
      {{"--statusline", "--host", "box1", "--source", "codex"},
       R"({"rate_limits":3})",
       true,
       "remote-statusline-box1",
       "codex"},
      {{"--statusline", "--host", "", "--source", ""},
       R"({"rate_limits":[]})",
       true,
       "remote-statusline",
       "claude"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    RunResult r = e2e::run({.args = c.args, .stdinData = c.input, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    if (!c.sent) continue;
    auto records = desktop.records(++expected);
    ASSERT_EQ(records.size(), expected) << c.input;
    json::Object rec = e2e::object(records.back());
    EXPECT_EQ(json::stringValue(rec, "session_id"), c.sessionId);
    EXPECT_EQ(json::stringValue(rec, "_source"), c.source);
    EXPECT_EQ(rec.find("cwd"), nullptr);
  }
  EXPECT_EQ(desktop.records(0, 0.2).size(), expected);
}

TEST(StatuslineTest, UnreachableAppEndsQuietlyAndFanOutWaitsAtMost300ms) {
  RunResult r = e2e::run(
      {.args = {"--statusline"}, .stdinData = R"({"rate_limits":{}})", .env = unreachableEnv()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  e2e::HungPort hung;
  r = e2e::run({.args = {"--statusline"},
                .stdinData = R"({"rate_limits":{}})",
                .env = {{"LANTERNFALL_PORTS",
                         std::to_string(hung.port()) + "," + std::to_string(e2e::refusedPort())}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.seconds, 0.25);
  EXPECT_LT(r.seconds, 2.0);
}

// ---- Around the user's own status line ----

// What a user may have as a status-line command, and what it prints for the status-line input
// `kInput` with X=x in the environment.
const std::string kInput = R"({"rate_limits":{"five_hour":{"used_percentage":12}},"cwd":"/w"})";
const struct UsersCommand {
  const char* name;
  std::string command;
  std::string out, err;
  int status;
} kUsersCommands[] = {
    {"echoes its input", "cat", kInput, "", 0},
    {"prints nothing", "true", "", "", 0},
    {"fails", "echo partial; echo why >&2; exit 3", "partial\n", "why\n", 3},
    {"quotes, a pipe and a variable", R"(printf '%s' "it's" | tr a-z A-Z; echo " \"$X\"\\")",
     "IT'S \"x\"\\\n", "", 0},
};

// The rate-limit records the app received.
size_t rateLimitRecords(const FakeDesktop& app, size_t atLeast) {
  size_t count = 0;
  for (const std::string& record : app.records(atLeast, 5)) {
    if (json::stringValue(e2e::object(record), "hook_event_name") == "_RemoteUsageRateLimits") {
      ++count;
    }
  }
  return count;
}

TEST(StatuslineTest, WrappedCommandKeepsItsOutputAndStatusAndTheAppGetsTheRateLimits) {
  FakeDesktop app({"--tcp", "0"});
  size_t sent = 0;
  for (const UsersCommand& c : kUsersCommands) {
    const RunResult r =
        e2e::run({.args = {"--statusline", "--wrap", c.command},
                  .stdinData = kInput,
                  .env = {{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}, {"X", "x"}}});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(rateLimitRecords(app, ++sent), sent) << c.name;
  }
  // A command that cannot start says so, as a shell would; the relay still goes.
  const RunResult r = e2e::run({.args = {"--statusline", "--wrap", "exec /nonexistent/status"},
                                .stdinData = kInput,
                                .env = {{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}}});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(rateLimitRecords(app, ++sent), sent);
}

TEST(StatuslineTest, UnreachableAppDoesNotHoldTheUsersLineBack) {
  // Every connection attempt of the relay hangs for its whole bound. The relay inherits the write
  // end of a pipe, so the pipe shows whether it was still running when the user's line and status
  // came back: had the wrapper waited for it, the pipe would already be closed.
  e2e::HungPort hung;
  int relayAlive[2];
  ASSERT_EQ(::pipe(relayAlive), 0);  // inherited on purpose: no close-on-exec
  const RunResult r =
      e2e::run({.args = {"--statusline", "--wrap", "echo line"},
                .stdinData = kInput,
                .env = {{"LANTERNFALL_PORTS",
                         std::to_string(hung.port()) + "," + std::to_string(e2e::refusedPort())}}});
  ::close(relayAlive[1]);
  EXPECT_EQ(r.out, "line\n");
  EXPECT_EQ(r.status, 0);
  pollfd p{relayAlive[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the line came back only after the relay had ended";
  // The relay, on its own, still ends.
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  ::close(relayAlive[0]);
}

// The status-line command setup wrote into Claude Code's settings, split as the shell splits it.
std::vector<std::string> statusLineArgs(const kit::PlainHome& h) {
  const std::optional<json::Object> settings = readSettingsLenient(h.home(".claude/settings.json"));
  const json::Object* line = settings ? json::objectOrNone(*settings, "statusLine") : nullptr;
  EXPECT_NE(line, nullptr);
  const std::optional<ShellCommand> words =
      parseShellCommand(line ? json::stringValue(*line, "command") : "");
  EXPECT_TRUE(words && words->assignments.empty());
  if (!words || words->words.empty()) return {};
  EXPECT_EQ(words->words[0], kit::programPath());
  return std::vector<std::string>(words->words.begin() + 1, words->words.end());
}

TEST(StatuslineSetupE2ETest, SetupWrapsTheUsersLineAndUninstallGivesItBack) {
  FakeDesktop app({"--tcp", "0"});
  const kit::Env env = {{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}};
  size_t sent = 0;
  for (const UsersCommand& c : kUsersCommands) {
    kit::PlainHome h;
    json::Object statusLine;
    statusLine.set("type", "command");
    statusLine.set("command", c.command);
    statusLine.set("padding", 2);
    json::Object settings;
    settings.set("statusLine", statusLine);
    const std::string original = *settingsText(settings);
    const std::string path = h.write(".claude/settings.json", original);

    ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, env).status, 0) << c.name;
    const std::optional<json::Object> after = readSettingsLenient(path);
    ASSERT_TRUE(after);
    const json::Object* written = json::objectOrNone(*after, "statusLine");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(json::stringValue(*written, "type"), "command");
    EXPECT_TRUE(*written->find("padding") == json::Value(2)) << c.name;
    std::vector<std::string> args = statusLineArgs(h);
    EXPECT_EQ(args,
              (std::vector<std::string>{"--host", "devbox", "--statusline", "--wrap", c.command}))
        << c.name;
    const RunResult r =
        e2e::run({.args = args,
                  .stdinData = kInput,
                  .env = {{"X", "x"}, {"LANTERNFALL_PORT", std::to_string(app.ports()[0])}}});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(rateLimitRecords(app, ++sent), sent) << c.name;

    // A second setup changes nothing; its wrapped command is not wrapped again.
    const struct stat before = kit::statOf(path);
    ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, env).status, 0);
    EXPECT_EQ(kit::statOf(path).st_ino, before.st_ino) << c.name;

    EXPECT_EQ(h.run({"--uninstall"}).status, 0);
    EXPECT_EQ(e2e::readFile(path), original) << c.name;
  }
}

TEST(StatuslineSetupE2ETest, NoStatusLineGetsOursAndAChangedOneIsWrappedAnew) {
  FakeDesktop app({"--tcp", "0"});
  kit::PlainHome h;
  const std::string path = h.write(".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}).status, 0);
  EXPECT_EQ(statusLineArgs(h), (std::vector<std::string>{"--host", "devbox", "--statusline"}));
  const RunResult r = e2e::run({.args = statusLineArgs(h),
                                .stdinData = kInput,
                                .env = {{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rateLimitRecords(app, 1), 1u);

  // The user puts a command of their own in its place: the next setup wraps that one.
  json::Object settings = *readSettingsLenient(path);
  json::Object mine;
  mine.set("type", "command");
  mine.set("command", "~/bin/line.sh");
  settings.set("statusLine", mine);
  ASSERT_FALSE(writeSettingsFile(path, *settingsText(settings)));
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}).status, 0);
  EXPECT_EQ(statusLineArgs(h), (std::vector<std::string>{"--host", "devbox", "--statusline",
                                                         "--wrap", "~/bin/line.sh"}));

  // Uninstall takes a status line of ours alone out entirely.
  kit::PlainHome fresh;
  const std::string freshPath =
      fresh.write(".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n");
  ASSERT_EQ(fresh.run({"--setup", "--host", "devbox"}).status, 0);
  ASSERT_EQ(fresh.run({"--uninstall"}).status, 0);
  EXPECT_EQ(e2e::readFile(freshPath), "{\n  \"model\": \"opus\"\n}\n");
}

}  // namespace
}  // namespace lanternfall

// Every way the desktop app can misbehave, for an ordinary event and a permission request, over
// one port and over fan-out: the relay must exit 0, print exactly the right bytes, say nothing on
// stderr and keep to its time bounds.
#include <gtest/gtest.h>

#include "e2e.h"

namespace {

using e2e::FakeDesktop;

constexpr char kEvent[] = R"({"hook_event_name":"AfterTool","session_id":"s1"})";
constexpr char kPermission[] = R"({"hook_event_name":"PermissionRequest","session_id":"s1"})";
constexpr char kFallback[] = "{\"continue\":true}\n";  // Gemini CLI's fixed answer
constexpr char kReply[] = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})";

enum class Expect { kFallback, kNothing, kReply, kFirstPiece, kReplyPrefix, kStillWaiting };

struct Row {
  const char* name;
  std::vector<std::string> desktop;  // stand-in app arguments; empty: the port refuses
  bool hungConnect = false;          // a port whose accept queue is full
  bool permission = false;
  bool fanOut = false;
  Expect expect = Expect::kFallback;
  double minSeconds = 0;
  double maxSeconds = 3;
};

std::vector<std::string> answering(const std::string& behavior, const std::string& reply) {
  return {"--behavior", behavior, "--reply", reply};
}

const std::string kBigReply = "{\"pad\":\"" + std::string(6000, 'x') + "\"}";

// Single port: a failed exchange after the write prints nothing for a permission request.
// Fan-out: every failed task counts alike, and all failing gives the fallback.
const Row kRows[] = {
    {"refuses/event", {}, false, false, false, Expect::kFallback},
    {"refuses/permission", {}, false, true, false, Expect::kFallback},
    {"refuses/event/fanout", {}, false, false, true, Expect::kFallback},
    {"refuses/permission/fanout", {}, false, true, true, Expect::kFallback},
    {"never-reads/event", answering("never-read", ""), false, false, false, Expect::kFallback},
    {"never-reads/permission", answering("never-read", ""), false, true, false,
     Expect::kStillWaiting, 1.0, 60},
    {"never-reads/event/fanout", answering("never-read", ""), false, false, true,
     Expect::kFallback},
    {"never-reads/permission/fanout", answering("never-read", ""), false, true, true,
     Expect::kStillWaiting, 1.0, 60},
    {"silent/permission", answering("silent", ""), false, true, false, Expect::kStillWaiting, 1.0,
     60},
    {"closes-on-accept/event", answering("close-on-accept", ""), false, false, false,
     Expect::kFallback},
    {"closes-on-accept/permission", answering("close-on-accept", ""), false, true, false,
     Expect::kNothing},
    {"closes-on-accept/event/fanout", answering("close-on-accept", ""), false, false, true,
     Expect::kFallback},
    {"closes-on-accept/permission/fanout", answering("close-on-accept", ""), false, true, true,
     Expect::kFallback},
    {"closes-after-read/event", answering("close-after-read", ""), false, false, false,
     Expect::kFallback},
    {"closes-after-read/permission", answering("close-after-read", ""), false, true, false,
     Expect::kNothing},
    {"closes-after-read/permission/fanout", answering("close-after-read", ""), false, true, true,
     Expect::kFallback},
    {"resets/event", answering("reset", ""), false, false, false, Expect::kFallback},
    {"resets/permission", answering("reset", ""), false, true, false, Expect::kNothing},
    {"resets/permission/fanout", answering("reset", ""), false, true, true, Expect::kFallback},
    {"answers/event", answering("answer", kReply), false, false, false, Expect::kFallback},
    {"answers/permission", answering("answer", kReply), false, true, false, Expect::kReply},
    {"answers/event/fanout", answering("answer", kReply), false, false, true, Expect::kFallback},
    {"answers/permission/fanout", answering("answer", kReply), false, true, true, Expect::kReply},
    {"replies-in-pieces/permission", answering("split", kReply), false, true, false,
     Expect::kFirstPiece},
    {"replies-in-pieces/permission/fanout", answering("split", kReply), false, true, true,
     Expect::kFirstPiece},
    {"replies-over-4096/permission", answering("answer", kBigReply), false, true, false,
     Expect::kReplyPrefix},
    {"replies-over-4096/permission/fanout", answering("answer", kBigReply), false, true, true,
     Expect::kReplyPrefix},
    // A full backlog holds the connect until the five-second connect timeout, except in
    // fan-out of an ordinary event, which stops waiting after half a second.
    {"hangs-in-connect/event", {}, true, false, false, Expect::kFallback, 4.5, 15},
    {"hangs-in-connect/permission", {}, true, true, false, Expect::kFallback, 4.5, 15},
    {"hangs-in-connect/event/fanout", {}, true, false, true, Expect::kFallback, 0.45, 3},
    {"hangs-in-connect/permission/fanout", {}, true, true, true, Expect::kFallback, 4.5, 15},
};

class FaultMatrixTest : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrixTest, ExitsZeroWithExactOutputInTime) {
  const Row& row = GetParam();
  std::unique_ptr<FakeDesktop> desktop;
  std::unique_ptr<e2e::HungPort> hung;
  int port = e2e::refusedPort();
  if (row.hungConnect) {
    hung = std::make_unique<e2e::HungPort>();
    port = hung->port();
  } else if (!row.desktop.empty()) {
    std::vector<std::string> args{"--tcp", "0"};
    args.insert(args.end(), row.desktop.begin(), row.desktop.end());
    desktop = std::make_unique<FakeDesktop>(args);
    port = desktop->ports()[0];
  }
  std::map<std::string, std::optional<std::string>> env;
  if (row.fanOut) {
    env["LANTERNFALL_PORTS"] = std::to_string(port) + "," + std::to_string(e2e::refusedPort());
  } else {
    env["LANTERNFALL_PORT"] = std::to_string(port);
  }
  const bool waiting = row.expect == Expect::kStillWaiting;
  e2e::RunResult r = e2e::run({.args = {"--source", "gemini"},
                               .stdinData = row.permission ? kPermission : kEvent,
                               .env = env,
                               .timeoutSeconds = waiting ? row.minSeconds : 30});
  if (waiting) {
    // Killed by the harness while still waiting for the answer, with nothing printed.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "");
    return;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.seconds, row.minSeconds);
  EXPECT_LT(r.seconds, row.maxSeconds);
  switch (row.expect) {
    case Expect::kFallback:
      EXPECT_EQ(r.out, kFallback);
      break;
    case Expect::kNothing:
      EXPECT_EQ(r.out, "");
      break;
    case Expect::kReply:
      EXPECT_EQ(r.out, kReply);
      break;
    case Expect::kFirstPiece:
      EXPECT_EQ(r.out, std::string(kReply).substr(0, std::string(kReply).size() / 2));
      break;
    case Expect::kReplyPrefix:
      EXPECT_GT(r.out.size(), 0u);
      EXPECT_LE(r.out.size(), 4096u);
      EXPECT_EQ(r.out, kBigReply.substr(0, r.out.size()));
      break;
    case Expect::kStillWaiting:
      break;
  }
  if (desktop && row.desktop[1] != "close-on-accept" && row.desktop[1] != "never-read") {
    EXPECT_EQ(desktop->records(1).size(), 1u);
  }
}

std::string rowName(const testing::TestParamInfo<Row>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(DesktopApp, FaultMatrixTest, testing::ValuesIn(kRows), rowName);

// ---- What the agent CLI and the machine can do ----

TEST(FaultMatrixInputTest, StdinEmptyClosedHugeOrNotJson) {
  FakeDesktop desktop({"--tcp", "0"});
  const std::map<std::string, std::optional<std::string>> env{
      {"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}};
  for (const char* input : {"", "not json", "{\"a\":", "\x00\x01"}) {
    e2e::RunResult r = e2e::run({.args = {"--source", "gemini"}, .stdinData = input, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  e2e::RunResult closed =
      e2e::run({.args = {"--source", "gemini"}, .closeStdin = true, .env = env});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, "");
  EXPECT_TRUE(desktop.records(0, 0.2).empty());

  // 64 MiB of payload: read, encoded and sent within the five-second exchange deadline when the
  // machine keeps up; under a heavily loaded sanitizer build the deadline may cut the write, and
  // the agent still gets its answer at once.
  const std::string huge =
      R"({"hook_event_name":"AfterTool","blob":")" + std::string(64 << 20, 'z') + "\"}";
  e2e::RunResult r = e2e::run(
      {.args = {"--source", "gemini"}, .stdinData = huge, .env = env, .timeoutSeconds = 120});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFallback);
  EXPECT_EQ(r.err, "");
  for (const std::string& record : desktop.records(1, 10)) {
    EXPECT_GT(record.size(), size_t{64} << 20);
  }
}

TEST(FaultMatrixInputTest, NoHomeAndClosedStdout) {
  e2e::RunResult r = e2e::run(
      {.args = {"--source", "gemini"},
       .stdinData = kEvent,
       .env = {{"HOME", std::nullopt}, {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kFallback);
  EXPECT_LT(r.seconds, 3.0);
  FakeDesktop desktop({"--tcp", "0", "--reply", kReply});
  r = e2e::run({.args = {"--source", "gemini"},
                .stdinData = kPermission,
                .closeStdout = true,
                .env = {{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace

#include "fanout.h"

#include <gtest/gtest.h>

#include "e2e.h"

namespace lanternfall {
namespace {

using e2e::FakeDesktop;
using e2e::RunResult;

std::string permissionPayload() { return e2e::fixture("claude/PermissionRequest.json"); }

std::string portList(std::initializer_list<int> ports) {
  std::string list;
  for (int port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
  return list;
}

TEST(FanOutTest, FirstReplyWinsAndRefusedPortsDoNotMatter) {
  FakeDesktop answering({"--tcp", "0", "--reply", "{\"decision\":\"allow\"}"});
  const std::string ports =
      std::to_string(e2e::refusedPort()) + "," + std::to_string(answering.ports()[0]);
  RunResult r =
      e2e::run({.args = {"--source", "codex"},
                .stdinData = R"({"hook_event_name":"PermissionRequest","session_id":"t"})",
                .env = {{"LANTERNFALL_PORTS", ports}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}");
}

TEST(FanOutTest, TwoAnsweringAppsGiveExactlyOneReply) {
  FakeDesktop a({"--tcp", "0", "--reply", "{\"from\":\"a\"}"});
  FakeDesktop b({"--tcp", "0", "--reply", "{\"from\":\"b\"}"});
  RunResult r = e2e::run({.stdinData = permissionPayload(),
                          .env = {{"LANTERNFALL_PORTS", std::to_string(a.ports()[0]) + "," +
                                                            std::to_string(b.ports()[0])}}});
  EXPECT_TRUE(r.out == "{\"from\":\"a\"}" || r.out == "{\"from\":\"b\"}") << r.out;
}

TEST(FanOutTest, AllRefusedPermissionFallsBackPerSource) {
  const std::string ports =
      std::to_string(e2e::refusedPort()) + "," + std::to_string(e2e::refusedPort());
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"gemini", "{\"continue\":true}\n"}, {"codex", ""}, {"claude", ""}, {"cursor", "{}\n"}};
  FakeDesktop silentNever({"--tcp", "0", "--behavior", "close-after-read"});
  for (const Case& c : cases) {
    RunResult r = e2e::run(
        {.args = {"--source", c.source},
         .stdinData = R"({"hook_event_name":"PermissionRequest","session_id":"s",)"
                      R"("conversation_id":"c"})",
         .env = {{"LANTERNFALL_PORTS", ports + "," + std::to_string(silentNever.ports()[0])}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want) << c.source;
  }
}

TEST(FanOutTest, OrdinaryEventReachesEveryPortAndReturnsPromptly) {
  FakeDesktop a({"--tcp", "0"});
  FakeDesktop b({"--tcp", "0"});
  FakeDesktop c({"--tcp", "0"});
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = R"({"hook_event_name":"AfterTool"})",
                          .env = {{"LANTERNFALL_PORTS", std::to_string(a.ports()[0]) + "," +
                                                            std::to_string(b.ports()[0]) + "," +
                                                            std::to_string(c.ports()[0])}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(a.records(1).size(), 1u);
  EXPECT_EQ(b.records(1).size(), 1u);
  EXPECT_EQ(c.records(1).size(), 1u);
}

TEST(FanOutTest, HungConnectIsAbandonedAfterHalfASecond) {
  e2e::HungPort hung;
  FakeDesktop ok({"--tcp", "0"});
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = R"({"hook_event_name":"AfterTool"})",
                          .env = {{"LANTERNFALL_PORTS", std::to_string(hung.port()) + "," +
                                                            std::to_string(ok.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_GE(r.seconds, 0.45);
  EXPECT_LT(r.seconds, 3.0);
  EXPECT_EQ(ok.records(1).size(), 1u);
}

TEST(FanOutTest, ReplyArrivesWhileAnotherPortHangs) {
  e2e::HungPort hung;
  FakeDesktop late({"--tcp", "0", "--delay-ms", "200", "--reply", "{\"late\":1}"});
  RunResult r = e2e::run({.stdinData = permissionPayload(),
                          .env = {{"LANTERNFALL_PORTS",
                                   portList({hung.port(), e2e::refusedPort(), late.ports()[0]})}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"late\":1}");
  EXPECT_LT(r.seconds, 3.0);  // not the hung port's five-second connect limit
}

TEST(FanOutTest, LargeRecordReachesEveryReadingPortWhole) {
  // Larger than any socket buffer: the writes to all ports interleave, and a port that never
  // reads must not hold back the others.
  FakeDesktop a({"--tcp", "0"});
  FakeDesktop b({"--tcp", "0"});
  FakeDesktop stuck({"--tcp", "0", "--behavior", "never-read"});
  const std::string pad(4 << 20, 'p');
  RunResult r = e2e::run(
      {.args = {"--source", "droid"},
       .stdinData = "{\"hook_event_name\":\"Stop\",\"pad\":\"" + pad + "\"}",
       .env = {{"LANTERNFALL_PORTS", portList({stuck.ports()[0], a.ports()[0], b.ports()[0]})}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  for (const FakeDesktop* app : {&a, &b}) {
    auto records = app->records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(pad), std::string::npos);
  }
}

TEST(FanOutTest, NamedHostReachesEveryPort) {
  FakeDesktop a({"--tcp", "0"});
  FakeDesktop b({"--tcp", "0"});
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = R"({"hook_event_name":"AfterTool"})",
                          .env = {{"LANTERNFALL_HOST", "localhost"},
                                  {"LANTERNFALL_PORTS", portList({a.ports()[0], b.ports()[0]})}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(a.records(1).size(), 1u);
  EXPECT_EQ(b.records(1).size(), 1u);
}

}  // namespace
}  // namespace lanternfall

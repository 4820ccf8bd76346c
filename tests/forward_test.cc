/*
 * Runs the relay binary on hook events and checks both ends of the delivery: what a FakeDesktop in
 * the app's place received, and what the relay printed for the agent CLI that called it. The
 * desktop is started first, because its port is known only then and is handed to the relay through
 * the environment. An ordinary event is answered with a fixed text that depends on the source,
 * while a PermissionRequest waits for the app's reply. Printed text is often the same whether or
 * not delivery worked, so many tests count records as well. The test of collectEnv() is the
 * exception that calls the code in this process.
 */
#include "forward.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "e2e.h"
#include "json.h"

namespace lanternfall {
namespace {

using e2e::ScopedEnv;

using e2e::FakeDesktop;
using e2e::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;

// Environment in which nothing listens: no HOME (so no default socket) and a refused port.
Env unreachableEnv() { return {{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}; }

std::string permissionPayload() { return e2e::fixture("claude/PermissionRequest.json"); }

// ---- Pure pieces ----

TEST(ForwardContextTest, CollectEnvReportsSevenVariablesTellingUnsetFromEmpty) {
  // The same seven names the result must hold. They are unset first, so that the terminal the
  // tests run in cannot leak into the expected text.
  const char* names[] = {"TERM_PROGRAM", "ITERM_SESSION_ID", "TERM_SESSION_ID", "TMUX",
                         "TMUX_PANE",    "SSH_CONNECTION",   "SSH_TTY"};
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : names) unset.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  // Set after the loop, so these two values win over the unsetting above. TMUX is present but
  // empty, which must stay distinct from absent.
  ScopedEnv tmux("TMUX", "");
  ScopedEnv pane("TMUX_PANE", "%3");
  json::Object env = collectEnv();
  EXPECT_EQ(env.size(), 7u);
  // An unset variable is written as null and an empty one as "", as TMUX shows. TERM_PROGRAM
  // differs: it is unset here too, yet reported as an empty string.
  EXPECT_EQ(*json::writeCompact(json::Value(env)),
            R"({"ITERM_SESSION_ID":null,"SSH_CONNECTION":null,"SSH_TTY":null,"TERM_PROGRAM":"",)"
            R"("TERM_SESSION_ID":null,"TMUX":"","TMUX_PANE":"%3"})");
}

// ---- The binary: one port ----

TEST(ForwardTest, FallbackTextPerSourceWhenNothingListens) {
  // What the relay prints when it can deliver nowhere. Claude, the source when none is given, gets
  // silence; gemini gets its text even for a PermissionRequest, while codex gets none for that
  // event. The source is matched exactly: "Codex" and the joined form "--source=codex" both print
  // nothing, where "--source codex" prints the continue text for the same Stop event.
  struct Case {
    std::vector<std::string> args;
    std::string payload;
    std::string want;
  } cases[] = {
      {{}, R"({"hook_event_name":"Stop"})", ""},
      {{"--source", "claude"}, R"({"hook_event_name":"Stop"})", ""},
      {{"--source", "gemini"}, R"({"hook_event_name":"AfterTool"})", "{\"continue\":true}\n"},
      {{"--source", "gemini"},
       R"({"hook_event_name":"PermissionRequest"})",
       "{\"continue\":true}\n"},
      {{"--source", "droid"}, R"({"hook_event_name":"Stop"})", "{}\n"},
      {{"--source", "droid"}, R"({"hook_event_name":"PermissionRequest"})", "{}\n"},
      {{"--source", "codex"},
       R"({"hook_event_name":"Stop","session_id":"t1"})",
       "{\"continue\":true}\n"},
      {{"--source", "codex"}, R"({"hook_event_name":"PermissionRequest","session_id":"t1"})", ""},
      {{"--source", "Codex"}, R"({"hook_event_name":"Stop"})", ""},
      {{"--source=codex"}, R"({"hook_event_name":"Stop"})", ""},
      {{"--source", "cursor"}, R"({"hook_event_name":"stop","conversation_id":"c1"})", "{}\n"},
  };
  for (const Case& c : cases) {
    RunResult r = e2e::run({.args = c.args, .stdinData = c.payload, .env = unreachableEnv()});
    EXPECT_EQ(r.status, 0) << c.payload;
    EXPECT_EQ(r.out, c.want) << c.payload;
    EXPECT_EQ(r.err, "") << c.payload;
  }
}

// Uses gemini because that source prints a text for any event the relay accepts, so empty output
// shows that the input was turned down before that point. The inputs include an object with text
// after it, two objects in a row, and an object behind a byte order mark.
TEST(ForwardTest, InputThatIsNotAnObjectSendsAndPrintsNothing) {
  FakeDesktop desktop({"--tcp", "0"});
  const Env env{{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}};
  for (const char* input :
       {"", " \n", "null", "[]", "5", "\"x\"", "{\"a\":1}x", "{\"a\":1}{}", "\xEF\xBB\xBF{}"}) {
    RunResult r = e2e::run({.args = {"--source", "gemini"}, .stdinData = input, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << input;
  }
  // A closed stdin makes the read itself fail, where the empty string above is a read that ends at
  // once.
  RunResult closed = e2e::run({.args = {"--source", "gemini"}, .closeStdin = true, .env = env});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, "");
  // Checked once at the end, for the nine inputs and the closed stdin together.
  EXPECT_TRUE(desktop.records(0, 0.3).empty());
}

TEST(ForwardTest, RecordCarriesSourceHostContextAndPayloadUnchanged) {
  e2e::TempDir dir;
  const std::string sock = dir.path() + "/app.sock";
  FakeDesktop desktop({"--unix", sock});
  // The payload brings its own values for the keys the relay adds, to show which side wins. 1.50
  // and a&b are there for the rewriting of numbers and strings.
  const std::string payload =
      R"({"hook_event_name":"Stop","n":1.50,"s":"a&b","_env":"mine","_ppid":-1,"_tty":"x",)"
      R"("_hook_version":"0","_source":"payload","_ssh_host":"payload-host"})";
  // TMUX starts with a byte that is not valid UTF-8. Its literal is split in two because "\xffa"
  // would be read as one hex escape that swallows the a.
  RunResult r = e2e::run({.args = {"--host", "box1"},
                          .stdinData = payload,
                          .env = {{"LANTERNFALL_SOCKET", sock},
                                  {"TMUX",
                                   "\xff"
                                   "a"},
                                  {"SSH_TTY", "/dev/pts/77"},
                                  {"TERM_PROGRAM", "iTerm.app"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  const std::string& text = records[0];
  // Compact form, keys in byte order, the relay's own values in place of the payload's.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The invalid byte has become the replacement character, written as an escape, and the a after
  // it is kept.
  EXPECT_NE(text.find(R"("TMUX":"\ufffda")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("s":"a\u0026b")"), std::string::npos) << text;
  json::Object rec = e2e::object(text);
  // No --source was given, so the payload's own value stands. The host below was given, and box1
  // replaces the payload's.
  EXPECT_EQ(json::stringValue(rec, "_source"), "payload");
  EXPECT_EQ(json::stringValue(rec, "_ssh_host"), "box1");
  EXPECT_EQ(json::stringValue(rec, "_hook_version"), "1.4.0");
  // Taken from SSH_TTY, in place of the payload's "x".
  EXPECT_EQ(json::stringValue(rec, "_tty"), "/dev/pts/77");
  EXPECT_EQ(rec.find("n")->asNumber(), 1.5);
  // The test starts the relay itself, so the relay's parent is this process.
  EXPECT_EQ(rec.find("_ppid")->asNumber(), static_cast<double>(::getpid()));
  ASSERT_NE(json::objectOrNone(rec, "_env"), nullptr);
  EXPECT_EQ(json::stringValue(*json::objectOrNone(rec, "_env"), "TERM_PROGRAM"), "iTerm.app");
  // In byte order the underscore (0x5F) comes before the lower-case letters, so the relay's keys
  // stand ahead of hook_event_name, and _env ahead of _hook_version.
  EXPECT_LT(text.find("\"_env\""), text.find("\"_hook_version\""));
  EXPECT_LT(text.find("\"_tty\""), text.find("\"hook_event_name\""));
}

TEST(ForwardTest, SocketIsTriedBeforeTcpAndTcpAfterItFails) {
  e2e::TempDir dir;
  const std::string sock = dir.path() + "/app.sock";
  // One app on both roads, so a relay that used the second road after the first had worked would
  // show up as a second record.
  FakeDesktop both({"--unix", sock, "--tcp", "0"});
  FakeDesktop tcpOnly({"--tcp", "0"});
  const std::string event = R"({"hook_event_name":"Stop"})";
  // A single entry in LANTERNFALL_PORTS is one port: the socket still goes first.
  RunResult r = e2e::run({.stdinData = event,
                          .env = {{"LANTERNFALL_SOCKET", sock},
                                  {"LANTERNFALL_PORTS", std::to_string(both.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(both.records(1).size(), 1u);
  // The socket path is the home default; nothing listens there, so TCP takes the record.
  r = e2e::run(
      {.stdinData = event,
       .env = {{"HOME", dir.path()}, {"LANTERNFALL_PORT", std::to_string(tcpOnly.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tcpOnly.records(1).size(), 1u);
  // Still the one record of the first run: the second went to the other app alone.
  EXPECT_EQ(both.records(0, 0.2).size(), 1u);
}

TEST(ForwardTest, DefaultSocketLivesUnderHome) {
  e2e::TempDir home;
  const std::string sock = home.path() + "/.lanternfall/run/lanternfall.sock";
  // Writing a file creates the folders on the way to it; binding a socket does not.
  home.write(".lanternfall/run/placeholder", "");
  FakeDesktop desktop({"--unix", sock});
  // The app is not on this TCP port, so the record counted below must have come over the socket.
  RunResult r = e2e::run({.args = {"--source", "droid"},
                          .stdinData = R"({"hook_event_name":"Stop"})",
                          .env = {{"HOME", home.path()}, {"LANTERNFALL_PORT", "1"}}});
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(desktop.records(1).size(), 1u);
}

TEST(ForwardTest, Ipv6LoopbackHostIsBracketedButAPreBracketedHostFails) {
  FakeDesktop desktop({"--host", "::1", "--tcp", "0"});
  const std::string port = std::to_string(desktop.ports()[0]);
  const std::string event = R"({"hook_event_name":"AfterTool"})";
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = event,
                          .env = {{"LANTERNFALL_HOST", "::1"}, {"LANTERNFALL_PORT", port}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(desktop.records(1).size(), 1u);
  // The relay adds the brackets itself, so a host that already has them does not work. The text
  // printed is the same as on success, and the count that stays at one tells the difference.
  r = e2e::run({.args = {"--source", "gemini"},
                .stdinData = event,
                .env = {{"LANTERNFALL_HOST", "[::1]"}, {"LANTERNFALL_PORT", port}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(desktop.records(0, 0.3).size(), 1u);
}

TEST(ForwardTest, WithNoHostSetARefusedIpv4LoopbackIsTriedOnIpv6) {
  // A tunnel whose forward stands on [::1] alone, each port on its own in a fan-out.
  FakeDesktop first({"--host", "::1", "--tcp", "0"});
  FakeDesktop second({"--host", "::1", "--tcp", "0"});
  const std::string p1 = std::to_string(first.ports()[0]);
  const std::string p2 = std::to_string(second.ports()[0]);
  const std::string event = R"({"hook_event_name":"AfterTool"})";
  // The first environment names a single port, the second a list of two, so the IPv6 attempt is
  // checked on the single road and in the fan-out.
  for (const Env& env : std::vector<Env>{{{"LANTERNFALL_PORT", p1}, {"HOME", std::nullopt}},
                                         {{"LANTERNFALL_PORTS", p1 + "," + p2}}}) {
    const RunResult r = e2e::run({.args = {"--source", "gemini"}, .stdinData = event, .env = env});
    EXPECT_EQ(r.out, "{\"continue\":true}\n");
  }
  // The first app is named in both runs and the second in the fan-out alone, hence two records and
  // one.
  EXPECT_EQ(first.records(2).size(), 2u);
  EXPECT_EQ(second.records(1).size(), 1u);
  // A host that is set is the only one tried.
  const RunResult r =
      e2e::run({.args = {"--source", "gemini"},
                .stdinData = event,
                .env = {{"LANTERNFALL_HOST", "127.0.0.1"}, {"LANTERNFALL_PORTS", p1 + "," + p2}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(first.records(0, 0.3).size(), 2u);
  EXPECT_EQ(second.records(0, 0.1).size(), 1u);
}

TEST(ForwardTest, HostNameIsResolvedBySystemResolver) {
  FakeDesktop desktop({"--tcp", "0"});
  // An address parser alone would reject this name, so the record's arrival shows that it was
  // looked up.
  RunResult r = e2e::run({.stdinData = R"({"hook_event_name":"Stop"})",
                          .env = {{"LANTERNFALL_HOST", "localhost"},
                                  {"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(desktop.records(1).size(), 1u);
}

TEST(ForwardTest, PermissionReplyIsRelayedByteForByte) {
  const std::string reply = e2e::fixture("claude/PermissionRequest-reply-allow-updated-input.json");
  e2e::TempDir dir;
  const std::string sock = dir.path() + "/app.sock";
  FakeDesktop desktop({"--unix", sock, "--reply", reply});
  RunResult r = e2e::run({.stdinData = permissionPayload(), .env = {{"LANTERNFALL_SOCKET", sock}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, reply);  // no line feed added, nothing checked
  EXPECT_EQ(r.err, "");
}

TEST(ForwardTest, LargeRecordsArriveWholeOverTheSocketAndTcpAndTheReplyStillComes) {
  // Larger than the buffer the relay writes through: strings as they stand, with < > &, and
  // rewritten, and an object written from its text, each many times that buffer.
  std::string tool = R"({"hook_event_name":"PermissionRequest","tool_input":{"plain":")";
  // About 107 kB in this one string: each round adds 14 bytes and the number, 84,000 bytes and
  // 22,890 digits over 6000 rounds. The raw literal puts escapes in the JSON text, not real tabs
  // and line feeds.
  for (int i = 0; i < 6000; ++i) tool += "line " + std::to_string(i) + R"(\t\"q\"\n)";
  tool += R"(","markup":")";
  // 34 bytes a round, 136,000 in all, mixing markup characters with escapes that can be spelled in
  // more than one way.
  for (int i = 0; i < 4000; ++i) tool += R"(<li class=\"x\">a & b</li>\u00e9\/)";
  tool += R"(","nested":{"z":[1,"<&>"],"a":"\u2028"}}})";
  const std::string reply = e2e::fixture("claude/PermissionRequest-reply-allow-updated-input.json");
  e2e::TempDir dir;
  const std::string sock = dir.path() + "/app.sock";
  FakeDesktop overSocket({"--unix", sock, "--reply", reply});
  FakeDesktop overTcp({"--tcp", "0", "--reply", reply});
  // One road each: the first run reaches the app on the socket, the second the app on TCP.
  const Env envs[] = {{{"LANTERNFALL_SOCKET", sock}},
                      {{"LANTERNFALL_PORT", std::to_string(overTcp.ports()[0])}}};
  for (const Env& env : envs) {
    RunResult r = e2e::run({.stdinData = tool, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, reply);
  }
  for (FakeDesktop* desktop : {&overSocket, &overTcp}) {
    const std::vector<std::string> records = desktop->records(1);
    ASSERT_EQ(records.size(), 1u);
    // Byte for byte what the value writer makes of the record it reads back.
    std::optional<json::Value> read = json::parse(records[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(json::writeCompact(*read), records[0]);
    const json::Value* input = read->asObject().find("tool_input");
    ASSERT_NE(input, nullptr);
    // Compares the decoded values and not the text, since the relay may spell an escape
    // differently as long as the content is the same.
    EXPECT_EQ(*input, *json::parse(tool)->asObject().find("tool_input"));
  }
}

TEST(ForwardTest, PermissionReplyIsOneReadOfAtMost4096Bytes) {
  // Longer than the 4096 bytes of one read, so the reply has to be cut.
  const std::string big(6000, 'x');
  FakeDesktop large({"--tcp", "0", "--reply", big});
  RunResult r = e2e::run({.stdinData = permissionPayload(),
                          .env = {{"LANTERNFALL_PORT", std::to_string(large.ports()[0])}}});
  // TCP may hand over less than was asked for, so the exact length is left open: anything from 1
  // to 4096 bytes passes, as long as it is the start of the reply.
  EXPECT_GT(r.out.size(), 0u);
  EXPECT_LE(r.out.size(), 4096u);
  EXPECT_EQ(r.out, big.substr(0, r.out.size()));

  FakeDesktop split({"--tcp", "0", "--behavior", "split", "--reply", "{\"first\":1,\"second\":2}"});
  r = e2e::run({.stdinData = permissionPayload(),
                .env = {{"LANTERNFALL_PORT", std::to_string(split.ports()[0])}}});
  // The first 11 of the reply's 22 bytes. The relay prints what its one read returned and does not
  // wait for the rest.
  EXPECT_EQ(r.out, "{\"first\":1,");
}

// Differs from an app that cannot be reached: there gemini and droid print their fallback texts
// for this event, but once a connection was made and no answer came, nothing is printed.
TEST(ForwardTest, PermissionWithoutAnswerPrintsNothing) {
  for (const char* behavior : {"close-after-read", "close-on-accept", "reset"}) {
    FakeDesktop desktop({"--tcp", "0", "--behavior", behavior});
    for (const char* source : {"gemini", "codex", "droid"}) {
      RunResult r = e2e::run({.args = {"--source", source},
                              .stdinData = R"({"hook_event_name":"PermissionRequest",)"
                                           R"("session_id":"s"})",
                              .env = {{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}}});
      EXPECT_EQ(r.status, 0) << behavior;
      EXPECT_EQ(r.out, "") << behavior << " " << source;
    }
  }
}

// The event name is in lower case and so is not the permission event: names are matched exactly. A
// relay that waited here would get no reply from this app, which the time limit would show.
TEST(ForwardTest, OrdinaryEventAnswersAtOnceEvenWhenTheAppNeverReads) {
  FakeDesktop desktop({"--tcp", "0", "--behavior", "never-read"});
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = R"({"hook_event_name":"permissionrequest"})",
                          .env = {{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_LT(r.seconds, 3.0);
}

TEST(ForwardTest, ClosedStdoutAndBrokenConnectionsNeverKillTheProcess) {
  FakeDesktop desktop({"--tcp", "0", "--reply", "{\"ok\":true}"});
  const Env env{{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}};
  // The app does reply, but the relay has no stdout to write the reply to; the failed write must
  // not change the exit status.
  RunResult r = e2e::run({.args = {"--source", "gemini"},
                          .stdinData = permissionPayload(),
                          .closeStdout = true,
                          .env = env});
  EXPECT_EQ(r.status, 0);
  // The same for the fallback text, which is printed without any app.
  r = e2e::run({.args = {"--source", "gemini"},
                .stdinData = R"({"hook_event_name":"Stop"})",
                .closeStdout = true,
                .env = unreachableEnv()});
  EXPECT_EQ(r.status, 0);
  // A large record to an app that resets mid-stream: the write fails, not the process.
  FakeDesktop reset({"--tcp", "0", "--behavior", "close-on-accept"});
  // 8 MiB of padding (8 << 20 is 8,388,608 bytes), so that the relay is likely still writing when
  // the app closes the connection. Writing to a closed connection raises SIGPIPE, which by default
  // ends a process.
  const std::string big =
      "{\"hook_event_name\":\"Stop\",\"pad\":\"" + std::string(8 << 20, 'p') + "\"}";
  r = e2e::run({.args = {"--source", "droid"},
                .stdinData = big,
                .env = {{"LANTERNFALL_PORT", std::to_string(reset.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  // The source's text is still printed after the failed delivery, so the agent gets its answer
  // either way.
  EXPECT_EQ(r.out, "{}\n");
}

}  // namespace
}  // namespace lanternfall

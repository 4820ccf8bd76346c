#include "cursor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "e2e.h"
#include "fd.h"
#include "json.h"

namespace lanternfall {
namespace {

using e2e::compact;
using e2e::FakeDesktop;
using e2e::object;
using e2e::ScopedEnv;
using e2e::withoutClientContext;
using Env = std::map<std::string, std::optional<std::string>>;

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override { buildCursorEventMap(); }
};

// ---- Event table and normalization ----

TEST_F(CursorTest, EventMapHoldsTheEighteenRowsAndNothingElse) {
  struct Row {
    const char* cursor;
    const char* canonical;
    const char* tool;
  } rows[] = {
      {"sessionStart", "SessionStart", ""},
      {"sessionEnd", "SessionEnd", ""},
      {"stop", "Stop", ""},
      {"beforeSubmitPrompt", "UserPromptSubmit", ""},
      {"afterAgentResponse", "AgentResponse", ""},
      {"afterAgentThought", "AgentThought", ""},
      {"preToolUse", "PreToolUse", ""},
      {"postToolUse", "PostToolUse", ""},
      {"postToolUseFailure", "PostToolUseFailure", ""},
      {"beforeShellExecution", "PreToolUse", "Bash"},
      {"afterShellExecution", "PostToolUse", "Bash"},
      {"beforeReadFile", "PreToolUse", "Read"},
      {"afterFileEdit", "PostToolUse", "Edit"},
      {"beforeMCPExecution", "PreToolUse", ""},
      {"afterMCPExecution", "PostToolUse", ""},
      {"subagentStart", "SubagentStart", ""},
      {"subagentStop", "SubagentStop", ""},
      {"preCompact", "PreCompact", ""},
  };
  for (const Row& row : rows) {
    const CursorEvent* event = lookupCursorEvent(row.cursor);
    ASSERT_NE(event, nullptr) << row.cursor;
    EXPECT_EQ(event->canonicalName, row.canonical) << row.cursor;
    EXPECT_EQ(event->toolName, row.tool) << row.cursor;
  }
  for (const char* name : {"", "Stop", "SessionStart", "stop ", "beforeshellexecution", "x"}) {
    EXPECT_EQ(lookupCursorEvent(name), nullptr) << name;
  }
  // Building again (a second start-up call) leaves the same table.
  buildCursorEventMap();
  EXPECT_EQ(lookupCursorEvent("preCompact")->canonicalName, "PreCompact");
}

TEST_F(CursorTest, SessionIdGetsOneCursorPrefix) {
  ScopedEnv home("HOME", nullptr);
  struct Case {
    const char* conversationId;
    const char* sessionId;
  } cases[] = {
      {"abc", "cursor-abc"},           {"cursor-abc", "cursor-abc"},
      {"cursor-", "cursor-"},          {"cursor", "cursor-cursor"},
      {"Cursor-x", "cursor-Cursor-x"}, {"cursor-cursor-x", "cursor-cursor-x"},
  };
  for (const Case& c : cases) {
    json::Object record;
    record.set("conversation_id", json::Value(c.conversationId));
    record.set("session_id", json::Value("other"));
    ASSERT_TRUE(normalizeCursorPayload(record));
    EXPECT_EQ(json::stringValue(record, "session_id"), c.sessionId) << c.conversationId;
  }
}

TEST_F(CursorTest, UnusableConversationIdLeavesTheRecordExactlyAsItWas) {
  for (const char* text : {
           R"({"hook_event_name":"stop","session_id":"s1"})",
           R"({"hook_event_name":"beforeShellExecution","command":"ls","conversation_id":null})",
           R"({"hook_event_name":"sessionStart","conversation_id":7,"session_id":"s1"})",
           R"({"hook_event_name":"sessionStart","conversation_id":"","session_id":"s1"})",
           R"({"conversation_id":["abc"]})",
       }) {
    json::Object record = object(text);
    const std::string before = compact(record);
    EXPECT_FALSE(normalizeCursorPayload(record)) << text;
    EXPECT_EQ(compact(record), before);
  }
}

TEST_F(CursorTest, IncomingEventNameDrivesRenamingAndReshaping) {
  ScopedEnv home("HOME", nullptr);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Names outside the table (missing, capitalised) only gain the session id.
      {R"({"conversation_id":"c","hook_event_name":"Stop"})",
       R"({"conversation_id":"c","hook_event_name":"Stop","session_id":"cursor-c"})"},
      {R"({"conversation_id":"c","hook_event_name":5,"text":"t"})",
       R"({"conversation_id":"c","hook_event_name":5,"session_id":"cursor-c","text":"t"})"},
      {R"({"conversation_id":"c"})", R"({"conversation_id":"c","session_id":"cursor-c"})"},
      // Shell commands become the tool input, whatever it held; the command stays beside it.
      {R"({"conversation_id":"c","hook_event_name":"beforeShellExecution","command":"ls","tool_input":[1]})",
       R"({"command":"ls","conversation_id":"c","hook_event_name":"PreToolUse","session_id":"cursor-c","tool_input":{"command":"ls"},"tool_name":"Bash"})"},
      {R"({"conversation_id":"c","hook_event_name":"afterShellExecution","command":7,"tool_input":"x"})",
       R"({"command":7,"conversation_id":"c","hook_event_name":"PostToolUse","session_id":"cursor-c","tool_input":"x","tool_name":"Bash"})"},
      {R"({"conversation_id":"c","hook_event_name":"beforeReadFile","file_path":""})",
       R"({"conversation_id":"c","file_path":"","hook_event_name":"PreToolUse","session_id":"cursor-c","tool_input":{"file_path":""},"tool_name":"Read"})"},
      {R"({"conversation_id":"c","hook_event_name":"afterFileEdit","file_path":"/a.ts","tool_name":"Mine"})",
       R"({"conversation_id":"c","file_path":"/a.ts","hook_event_name":"PostToolUse","session_id":"cursor-c","tool_input":{"file_path":"/a.ts"},"tool_name":"Edit"})"},
      // A row without a tool name keeps the payload's own.
      {R"({"conversation_id":"c","hook_event_name":"preToolUse","tool_name":"Grep","tool_input":{"q":1}})",
       R"({"conversation_id":"c","hook_event_name":"PreToolUse","session_id":"cursor-c","tool_input":{"q":1},"tool_name":"Grep"})"},
      // MCP input is wrapped only when it is still text.
      {R"({"conversation_id":"c","hook_event_name":"beforeMCPExecution","tool_input":"{}"})",
       R"({"conversation_id":"c","hook_event_name":"PreToolUse","session_id":"cursor-c","tool_input":{"raw":"{}"}})"},
      {R"({"conversation_id":"c","hook_event_name":"afterMCPExecution","tool_input":{"a":"b"}})",
       R"({"conversation_id":"c","hook_event_name":"PostToolUse","session_id":"cursor-c","tool_input":{"a":"b"}})"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentResponse","text":""})",
       R"({"conversation_id":"c","hook_event_name":"AgentResponse","prompt_response":"","session_id":"cursor-c","text":""})"},
      {R"({"conversation_id":"c","hook_event_name":"afterAgentResponse","text":null})",
       R"({"conversation_id":"c","hook_event_name":"AgentResponse","session_id":"cursor-c","text":null})"},
      // Other rows read nothing: a command on a session event is not turned into tool input.
      {R"({"conversation_id":"c","hook_event_name":"sessionStart","command":"ls","text":"t"})",
       R"({"command":"ls","conversation_id":"c","hook_event_name":"SessionStart","session_id":"cursor-c","text":"t"})"},
      // A stop whose transcript cannot be found has no last message.
      {R"({"conversation_id":"c","hook_event_name":"stop","transcript_path":"/nonexistent/t.jsonl"})",
       R"({"conversation_id":"c","hook_event_name":"Stop","session_id":"cursor-c","transcript_path":"/nonexistent/t.jsonl"})"},
  };
  for (const Case& c : cases) {
    json::Object record = object(c.in);
    EXPECT_TRUE(normalizeCursorPayload(record)) << c.in;
    EXPECT_EQ(compact(record), compact(object(c.want))) << c.in;
  }
}

// ---- Transcript location ----

TEST(CursorPathTest, BuiltPathIsPlainConcatenation) {
  struct Case {
    const char* home;
    const char* cwd;
    const char* sessionId;
    const char* want;
  } cases[] = {
      {"/home/u", "/work/my-app", "cursor-abc",
       "/home/u/.cursor/projects/work-my-app/agent-transcripts/abc/abc.jsonl"},
      {"/home/u", "/", "cursor-abc", "/home/u/.cursor/projects//agent-transcripts/abc/abc.jsonl"},
      {"/home/u", "/a-/b/", "cursor-abc",
       "/home/u/.cursor/projects/a--b/agent-transcripts/abc/abc.jsonl"},
      {"/home/u/", "/w", "cursor-abc",
       "/home/u//.cursor/projects/w/agent-transcripts/abc/abc.jsonl"},
      {"/home/u", "--x//y.-", "cursor-cursor-x",
       "/home/u/.cursor/projects/x--y./agent-transcripts/cursor-x/cursor-x.jsonl"},
      {"/home/u", "/w", "plain", "/home/u/.cursor/projects/w/agent-transcripts/plain/plain.jsonl"},
      {"/home/u", "/w/../x", "cursor-a/../b",
       "/home/u/.cursor/projects/w-..-x/agent-transcripts/a/../b/a/../b.jsonl"},
      {"/home/u", "/w", "cursor-", ""},
      {"/home/u", "/w", "", ""},
      {"/home/u", "", "cursor-abc", ""},
      {"", "/w", "cursor-abc", ""},
      {nullptr, "/w", "cursor-abc", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    json::Object record;
    record.set("session_id", json::Value(c.sessionId));
    record.set("cwd", json::Value(c.cwd));
    EXPECT_EQ(buildCursorTranscriptPath(record), c.want) << c.cwd << " " << c.sessionId;
  }
  // Non-string members count as empty.
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(buildCursorTranscriptPath(object(R"({"session_id":1,"cwd":"/w"})")), "");
}

// ---- Transcript reading ----

std::string assistant(const std::string& contentItems) {
  return R"({"role":"assistant","message":{"content":[)" + contentItems + "]}}";
}

TEST(CursorTranscriptTest, LastAssistantLineWithTextWins) {
  e2e::TempDir dir;
  const std::string user = R"({"role":"user","message":{"content":[{"type":"text","text":"U"}]}})";
  const std::string a = assistant(R"({"type":"text","text":"early"})");
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"user line passed over", a + "\n" + user + "\n", "early"},
      {"texts joined in item order",
       assistant(
           R"({"type":"text","text":"A"},{"type":"tool_use","name":"x"},{"type":"text","text":"B"})") +
           "\n",
       "A\nB"},
      {"no text items passed over",
       a + "\n" +
           assistant(
               R"({"type":"tool_use"},{"type":"text","text":""},{"type":"text","text":3},"s",{"type":"Text","text":"x"})"),
       "early"},
      {"capital role, non-JSON and null lines skipped",
       a + "\n" + R"({"role":"Assistant","message":{"content":[{"type":"text","text":"no"}]}})" +
           "\nnot json\nnull\n[1]\n\n   \n",
       "early"},
      {"carriage return and spaces trimmed",
       "  " + assistant(R"({"type":"text","text":"crlf"})") + " \r\n" + user + "\r\n", "crlf"},
      {"message or content of the wrong kind",
       a + "\n" + R"({"role":"assistant","message":"m"})" + "\n" +
           R"({"role":"assistant","message":{"content":{"type":"text","text":"no"}}})",
       "early"},
      {"no final line feed", user + "\n" + assistant(R"({"type":"text","text":"last"})"), "last"},
      {"first line only", assistant(R"({"type":"text","text":"only"})"), "only"},
      {"nothing found", user + "\n", ""},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("t.jsonl", c.content);
    json::Object record;
    record.set("transcript_path", json::Value(path));
    EXPECT_EQ(readCursorTranscript(record), c.want) << c.name;
  }
}

TEST(CursorTranscriptTest, PayloadPathIsUsedAloneAndOtherwiseThePathIsBuilt) {
  e2e::TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  dir.write(".cursor/projects/w-app/agent-transcripts/abc/abc.jsonl",
            assistant(R"({"type":"text","text":"built"})") + "\n");
  const std::string given =
      dir.write("given.jsonl", assistant(R"({"type":"text","text":"given"})"));
  json::Object record = object(R"({"session_id":"cursor-abc","cwd":"/w/app/"})");
  EXPECT_EQ(readCursorTranscript(record), "built");
  for (const char* absent : {"null", "3", "\"\""}) {
    record.set("transcript_path", *json::parse(absent));
    EXPECT_EQ(readCursorTranscript(record), "built") << absent;
  }
  record.set("transcript_path", json::Value(given));
  EXPECT_EQ(readCursorTranscript(record), "given");
  // A named transcript that is missing is not replaced by the built one.
  record.set("transcript_path", json::Value(dir.path() + "/missing.jsonl"));
  EXPECT_EQ(readCursorTranscript(record), "");
  // A link to a transcript is followed.
  ASSERT_EQ(::symlink(given.c_str(), (dir.path() + "/link.jsonl").c_str()), 0);
  record.set("transcript_path", json::Value(dir.path() + "/link.jsonl"));
  EXPECT_EQ(readCursorTranscript(record), "given");
}

TEST(CursorTranscriptTest, NonRegularFilesGiveNothingWithoutWaiting) {
  e2e::TempDir dir;
  const std::string fifo = dir.path() + "/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string endless = dir.path() + "/zero.jsonl";
  ASSERT_EQ(::symlink("/dev/zero", endless.c_str()), 0);
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, endless, dir.path(), std::string("/dev/null")}) {
    json::Object record;
    record.set("transcript_path", json::Value(path));
    EXPECT_EQ(readCursorTranscript(record), "") << path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The lines of `content` as a whole-file split gives them, last first.
std::vector<std::string> splitFromEnd(const std::string& content) {
  std::vector<std::string> lines;
  size_t begin = 0;
  for (;;) {
    const size_t nl = content.find('\n', begin);
    lines.push_back(
        content.substr(begin, nl == std::string::npos ? std::string::npos : nl - begin));
    if (nl == std::string::npos) break;
    begin = nl + 1;
  }
  return {lines.rbegin(), lines.rend()};
}

TEST(CursorTranscriptTest, BackwardWalkSeesExactlyTheLinesOfAWholeFileSplit) {
  e2e::TempDir dir;
  const std::string longLine(200'000, 'x');
  const std::string contents[] = {
      "",
      "\n",
      "\n\n",
      "a",
      "a\n",
      "\na",
      "a\nb",
      "a\r\nbb\n\nccc\n",
      "  \n \t",
      longLine,
      longLine + "\n",
      "a\n" + longLine + "\nb\n" + longLine,
      std::string(70'000, '\n'),
  };
  for (const std::string& content : contents) {
    const std::string path = dir.write("walk", content);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, size_t{65536}}) {
      std::vector<std::string> seen;
      ASSERT_TRUE(walkLinesFromEnd(
          fd.get(), static_cast<int64_t>(content.size()),
          [&seen](std::string_view line) {
            seen.emplace_back(line);
            return true;
          },
          chunk));
      EXPECT_EQ(seen, splitFromEnd(content)) << "size " << content.size() << " chunk " << chunk;
    }
  }
  // Stopping early reads no further; a file shorter than promised is a failure.
  const std::string path = dir.write("walk", "a\nb\nc");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> seen;
  EXPECT_TRUE(walkLinesFromEnd(fd.get(), 5, [&seen](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(walkLinesFromEnd(
      fd.get(), 50, [](std::string_view) { return true; }, 4));
}

// ---- The binary ----

std::string expected(const std::string& payload,
                     std::initializer_list<std::pair<const char*, json::Value>> changes) {
  json::Object record = object(payload);
  record.set("_source", json::Value("cursor"));
  record.set("_hook_version", json::Value("1.4.0"));
  for (const auto& [key, value] : changes) record.set(key, value);
  return compact(record);
}

TEST(CursorEndToEndTest, StopCarriesTheLastAnswerFromTheBuiltTranscriptPath) {
  e2e::TempDir dir;
  FakeDesktop desktop({"--unix", dir.path() + "/sock"});
  const std::string payload = e2e::fixture("cursor/stop-no-transcript-path.json");
  e2e::RunResult r = e2e::run({.args = {"--source", "cursor"},
                               .stdinData = payload,
                               .env = {{"HOME", FIXTURES_DIR "/cursor/home"},
                                       {"LANTERNFALL_SOCKET", dir.path() + "/sock"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(
      withoutClientContext(records[0]),
      expected(payload, {{"hook_event_name", "Stop"},
                         {"session_id", "cursor-c2b8d7e4-5a1f-4e0b-9c3d-7f6a2b1e9d04"},
                         {"last_assistant_message",
                          "The header is now sticky on scroll.\nI also raised its z-index."}}));
}

TEST(CursorEndToEndTest, ShellAndMcpEventsArriveReshaped) {
  e2e::TempDir dir;
  FakeDesktop desktop({"--unix", dir.path() + "/sock"});
  json::Object command;
  command.set("command", json::Value("npm run build"));
  json::Object raw;
  raw.set("raw", json::Value("{\"sql\":\"select 1\"}"));
  const std::string shell = e2e::fixture("cursor/beforeShellExecution.json");
  const std::string mcp = e2e::fixture("cursor/beforeMCPExecution.json");
  const Env env = {{"HOME", dir.path()}, {"LANTERNFALL_SOCKET", dir.path() + "/sock"}};
  ASSERT_EQ(e2e::run({.args = {"--source", "cursor"}, .stdinData = shell, .env = env}).out, "{}\n");
  ASSERT_EQ(
      e2e::run({.args = {"--host", "devbox", "--source", "cursor"}, .stdinData = mcp, .env = env})
          .out,
      "{}\n");
  std::vector<std::string> records = desktop.records(2);
  ASSERT_EQ(records.size(), 2u);
  const std::string session = "cursor-c2b8d7e4-5a1f-4e0b-9c3d-7f6a2b1e9d04";
  EXPECT_EQ(withoutClientContext(records[0]), expected(shell, {{"hook_event_name", "PreToolUse"},
                                                               {"session_id", session},
                                                               {"tool_name", "Bash"},
                                                               {"tool_input", command}}));
  EXPECT_EQ(withoutClientContext(records[1]), expected(mcp, {{"hook_event_name", "PreToolUse"},
                                                             {"session_id", session},
                                                             {"_ssh_host", "devbox"},
                                                             {"tool_input", raw}}));
}

TEST(CursorEndToEndTest, FailuresAnswerWithAnEmptyObject) {
  e2e::TempDir dir;
  FakeDesktop desktop({"--unix", dir.path() + "/sock"});
  const Env env = {{"LANTERNFALL_SOCKET", dir.path() + "/sock"}};
  // Without a conversation id nothing is sent, even for a permission request.
  for (const char* payload : {R"({"hook_event_name":"stop"})",
                              R"({"hook_event_name":"PermissionRequest","conversation_id":""})",
                              R"({"hook_event_name":"stop","conversation_id":42})"}) {
    e2e::RunResult r = e2e::run({.args = {"--source", "cursor"}, .stdinData = payload, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n") << payload;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(desktop.records(1, 0.5).empty());
  // Nobody listening: the same answer.
  e2e::RunResult r = e2e::run({.args = {"--source", "cursor"},
                               .stdinData = e2e::fixture("cursor/sessionStart.json"),
                               .env = {{"LANTERNFALL_SOCKET", dir.path() + "/none"},
                                       {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}});
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace lanternfall

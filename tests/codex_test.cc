#include "codex.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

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
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(::getcwd(nullptr, 0)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() {
    EXPECT_EQ(::chdir(old_), 0);
    ::free(old_);
  }

 private:
  char* old_;
};

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

std::string turnContextLine(const std::string& turnId, const std::string& policy) {
  return R"({"type":"turn_context","payload":{"turn_id":")" + turnId + R"(","approval_policy":")" +
         policy + R"("}})" + "\n";
}

// ---- Normalization ----

TEST(CodexManifestTest, BuiltInTableIsTheManifestText) {
  // The table is what start-up uses; the text is the manifest as written. They must agree.
  EXPECT_EQ(codexHookManifest().size(), 289u);
  std::vector<codexHookSpec> fromText;
  ASSERT_TRUE(decodeCodexHookSpecs(codexHookManifest(), fromText));
  loadCodexHookSpecs();
  ASSERT_EQ(codexHookSpecs.size(), fromText.size());
  for (size_t i = 0; i < fromText.size(); ++i) {
    EXPECT_EQ(codexHookSpecs[i].EventName, fromText[i].EventName) << i;
    EXPECT_EQ(codexHookSpecs[i].Timeout, fromText[i].Timeout) << i;
    EXPECT_EQ(codexHookSpecs[i].Matcher, fromText[i].Matcher) << i;
  }
}

TEST(CodexNormalizeTest, SessionIdThreadIdAndCopiedKeys) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv codexHome("CODEX_HOME", nullptr);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"session_id":"abc"})",
       R"({"_source":"codex","codex_thread_id":"abc","session_id":"codex-abc"})"},
      {R"({"session_id":"codex-abc","_source":"claude"})",
       R"({"_source":"codex","codex_thread_id":"abc","session_id":"codex-abc"})"},
      {R"({"session_id":"codex-codex-x"})",
       R"({"_source":"codex","codex_thread_id":"codex-x","session_id":"codex-codex-x"})"},
      {R"({"session_id":"codex-","hook_event_name":"Stop"})",
       R"({"_source":"codex","codex_thread_id":"","hook_event_name":"Stop","session_id":"codex-"})"},
      {R"({"session_id":"Codex-a"})",
       R"({"_source":"codex","codex_thread_id":"Codex-a","session_id":"codex-Codex-a"})"},
      {R"({"session_id":"s","turn_id":"t","transcript_path":"/p","hook_event_name":"SessionStart"})",
       R"({"_source":"codex","codex_thread_id":"s","codex_transcript_path":"/p","codex_turn_id":"t","hook_event_name":"SessionStart","session_id":"codex-s","transcript_path":"/p","turn_id":"t"})"},
      {R"({"session_id":"s","turn_id":5,"transcript_path":"","codex_title":"kept"})",
       R"({"_source":"codex","codex_thread_id":"s","codex_title":"kept","session_id":"codex-s","transcript_path":"","turn_id":5})"},
      // No index and no admitted transcript: nothing more is written.
      {R"({"session_id":"s","turn_id":"t","transcript_path":"/nonexistent","hook_event_name":"PermissionRequest"})",
       R"({"_source":"codex","codex_thread_id":"s","codex_transcript_path":"/nonexistent","codex_turn_id":"t","hook_event_name":"PermissionRequest","session_id":"codex-s","transcript_path":"/nonexistent","turn_id":"t"})"},
  };
  for (const Case& c : cases) {
    json::Object record = object(c.in);
    EXPECT_TRUE(normalizeCodexPayload(record)) << c.in;
    EXPECT_EQ(compact(record), compact(object(c.want))) << c.in;
  }
  for (const char* text : {R"({"hook_event_name":"Stop","_source":"x"})", R"({"session_id":null})",
                           R"({"session_id":12})", R"({"session_id":""})"}) {
    json::Object record = object(text);
    EXPECT_FALSE(normalizeCodexPayload(record)) << text;
    EXPECT_EQ(compact(record), compact(object(text)));
  }
}

TEST(CodexNormalizeTest, TitleOnlyForFourEvents) {
  for (const char* yes : {"Stop", "PostToolUse", "SubagentStop", "PermissionRequest"}) {
    EXPECT_TRUE(shouldAttachCodexTitle(yes)) << yes;
  }
  for (const char* no : {"", "stop", "UserPromptSubmit", "SessionStart", "PreToolUse",
                         "PermissionRequest ", "SubagentStart"}) {
    EXPECT_FALSE(shouldAttachCodexTitle(no)) << no;
  }
}

// ---- Locations ----

TEST(CodexPathsTest, IndexPathsAndSessionRootsAreJoinedCleanedAndDeduplicated) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* codexHome;
    const char* home;
    Paths index;
    Paths roots;
  } cases[] = {
      {nullptr, nullptr, {}, {}},
      {"", "", {}, {}},
      {"/c", nullptr, {"/c/session_index.jsonl"}, {"/c/sessions"}},
      {nullptr, "/h", {"/h/.codex/session_index.jsonl"}, {"/h/.codex/sessions"}},
      {"/c",
       "/h",
       {"/c/session_index.jsonl", "/h/.codex/session_index.jsonl"},
       {"/c/sessions", "/h/.codex/sessions"}},
      {"/h/.codex/", "/h", {"/h/.codex/session_index.jsonl"}, {"/h/.codex/sessions"}},
      {"/h/x/../.codex/.", "//h//", {"/h/.codex/session_index.jsonl"}, {"/h/.codex/sessions"}},
      {"rel/./c",
       "/h",
       {"rel/c/session_index.jsonl", "/h/.codex/session_index.jsonl"},
       {"rel/c/sessions", "/h/.codex/sessions"}},
  };
  for (const Case& c : cases) {
    ScopedEnv codexHome("CODEX_HOME", c.codexHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(codexSessionIndexPaths(), c.index) << (c.codexHome ? c.codexHome : "(unset)");
    EXPECT_EQ(codexSessionRoots(), c.roots) << (c.codexHome ? c.codexHome : "(unset)");
  }
}

// ---- Bounded tail read ----

TEST(CodexTailTest, WindowKeepsOnlyWholeLinesAndAlwaysClosesTheFile) {
  e2e::TempDir dir;
  struct Case {
    std::string content;
    int64_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"", 8, std::nullopt},
      {"ab\ncd\n", 8, "ab\ncd\n"},    // under the limit: read from the start
      {"abcdefg\n", 8, "abcdefg\n"},  // exactly the limit: the first line stays
      {"xabcdef\ng\n", 8, "g\n"},     // one byte over: the first line goes
      {"x\nabcde\nf\n", 8, "f\n"},    // dropped even when the window starts a line
      {"a\nb", 8, "a\n"},             // incomplete last line dropped
      {"ab\ncd\nef", 100, "ab\ncd\n"},
      {"abc", 8, std::nullopt},            // no line feed at all
      {"\nabcdefghij", 8, std::nullopt},   // a window of the limit without a line feed
      {"abcdefghij\n", 8, std::nullopt},   // only the partial first line in the window
      {"abcdefghij\nk", 8, std::nullopt},  // partial first line, then an incomplete one
      {"\n", 8, "\n"},
      {"12345678\n\n", 8, "\n"},
      {"ab\n", 0, std::nullopt},
      {"ab\n", -5, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("tail", c.content);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const int raw = file.get();
    EXPECT_EQ(readCompleteTail(std::move(file), c.limit), c.want)
        << "content " << c.content << " limit " << c.limit;
    EXPECT_TRUE(isClosed(raw));
  }
  EXPECT_EQ(readCompleteTail(Fd(), 8), std::nullopt);
  // A directory cannot be read and fails the same way.
  Fd directory(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  const int raw = directory.get();
  EXPECT_EQ(readCompleteTail(std::move(directory), 8), std::nullopt);
  EXPECT_TRUE(isClosed(raw));
}

// ---- Thread titles ----

TEST(CodexTitleTest, NearestNonBlankTitleOfTheThreadWins) {
  struct Case {
    const char* name;
    std::string tail;
    const char* threadId;
    const char* want;
  } cases[] = {
      {"later blank title falls back",
       "{\"id\":\"t\",\"thread_name\":\"Old\"}\n{\"id\":\"t\",\"thread_name\":\"New\"}\n"
       "{\"id\":\"t\",\"thread_name\":\"  \"}\n",
       "t", "New"},
      {"member name without regard to case, title trimmed",
       "{\"ID\":\"t\",\"thread_name\":\" Fix all \"}\n", "t", "Fix all"},
      {"numeric id skipped",
       "{\"id\":\"t\",\"thread_name\":\"A\"}\n{\"id\":7,\"thread_name\":\"B\"}\n", "t", "A"},
      {"title of another kind skipped",
       "{\"id\":\"t\",\"thread_name\":\"A\"}\n{\"id\":\"t\",\"thread_name\":[\"B\"]}\n"
       "{\"id\":\"t\",\"thread_name\":null}\n",
       "t", "A"},
      {"broken lines skipped",
       "{\"id\":\"t\",\"thread_name\":\"A\"}\n{\"id\":\"t\",\"thread_name\":\"B\"} x\n"
       "[{\"id\":\"t\"}]\nnot json\n\n{\"id\":\"t\",\"thread_name\":\"C\"\n",
       "t", "A"},
      {"white space around the line allowed", "  {\"id\":\"t\",\"thread_name\":\"A\"}\t\r\n", "t",
       "A"},
      {"Unicode spaces trimmed", "{\"id\":\"t\",\"thread_name\":\"\\u00a0T\\u3000\"}\n", "t", "T"},
      {"id matched exactly",
       "{\"id\":\"T\",\"thread_name\":\"A\"}\n{\"id\":\"t \",\"thread_name\":\"B\"}\n", "t", ""},
      {"other threads ignored, other members too",
       "{\"id\":\"t\",\"thread_name\":\"Mine\",\"x\":{}}\n{\"id\":\"u\",\"thread_name\":\"Theirs\"}"
       "\n",
       "t", "Mine"},
      {"id spelt with escapes", "{\"id\":\"\\u0078yz\",\"thread_name\":\"Esc\"}\n", "xyz", "Esc"},
      {"escaped slash", "{\"id\":\"a\\/b\",\"thread_name\":\"Slash\"}\n", "a/b", "Slash"},
      {"invalid byte read as U+FFFD", "{\"id\":\"a\xFF\",\"thread_name\":\"Bad\"}\n",
       "a\xEF\xBF\xBD", "Bad"},
      {"empty tail", "", "t", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codexThreadTitleFromTail(c.tail, c.threadId), c.want) << c.name;
  }
}

TEST(CodexTitleTest, IndexUnderCodexHomeFallsThroughToTheOneUnderHome) {
  e2e::TempDir dir;
  const std::string line = R"({"id":"t1","thread_name":"From home"})"
                           "\n";
  dir.write("home/.codex/session_index.jsonl", line + R"({"thread_name":"No id"})"
                                                      "\n");
  dir.write("codex/session_index.jsonl", R"({"id":"t2","thread_name":"From codex home"})"
                                         "\n");
  ScopedEnv home("HOME", dir.path() + "/home");
  ScopedEnv codexHome("CODEX_HOME", dir.path() + "/codex");
  EXPECT_EQ(readCodexThreadTitle("t1"), "From home");
  EXPECT_EQ(readCodexThreadTitle("t2"), "From codex home");
  EXPECT_EQ(readCodexThreadTitle("t3"), "");
  // An empty thread id touches no file, so a line without an id never matches it.
  EXPECT_EQ(readCodexThreadTitle(""), "");
  EXPECT_EQ(codexThreadTitleFromTail(R"({"thread_name":"No id"})"
                                     "\n",
                                     ""),
            "No id");
}

TEST(CodexTitleTest, NonRegularIndexGivesNothingWithoutWaiting) {
  e2e::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir.path() + "/zero").c_str()), 0);
  ::mkdir((dir.path() + "/directory").c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  for (const char* name : {"fifo", "zero", "directory", "missing"}) {
    EXPECT_EQ(readCodexThreadTitleAtPath(dir.path() + "/" + name, "t"), "") << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
  // A link to a regular index is followed.
  const std::string index = dir.write("index", R"({"id":"t","thread_name":"T"})"
                                               "\n");
  ASSERT_EQ(::symlink(index.c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(readCodexThreadTitleAtPath(dir.path() + "/link", "t"), "T");
}

// ---- Slow-read lines ----

TEST(CodexDurationTest, DurationTextMatchesTheCompactForm) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {51'234'567, "51.234567ms"},
      {50'500'000, "50.5ms"},
      {75'000'000, "75ms"},
      {1'000'000, "1ms"},
      {999'999'999, "999.999999ms"},
      {1'500'000'000, "1.5s"},
      {2'000'000'000, "2s"},
      {123'250'000'000, "2m3.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {61'000'000'000, "1m1s"},
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\u00b5s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(CodexDurationTest, SlowLineOnlyAboveFiftyMilliseconds) {
  EXPECT_EQ(codexSlowReadLine("session-index", milliseconds(50)), "");
  EXPECT_EQ(codexSlowReadLine("session-index", milliseconds(3)), "");
  EXPECT_EQ(codexSlowReadLine("session-index", nanoseconds(50'500'000)),
            "lanternfall: codex session-index tail slow elapsed=50.5ms\n");
  EXPECT_EQ(codexSlowReadLine("turn-context", milliseconds(50) + nanoseconds(1)),
            "lanternfall: codex turn-context tail slow elapsed=50.000001ms\n");
  EXPECT_EQ(codexSlowReadLine("turn-context", seconds(123) + milliseconds(250)),
            "lanternfall: codex turn-context tail slow elapsed=2m3.25s\n");
}

// ---- Turn context ----

TEST(CodexTurnContextTest, CompactFormKeepsOnlyNonEmptyStrings) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"turn_id":"t","approval_policy":"p1","sandbox_policy":{"type":"s1"},"collaboration_mode":"m1"})",
       R"({"approval_policy":"p1","sandbox_policy":"s1","turn_id":"t"})"},
      {R"({"turn_id":"t","approvals_reviewer":"","approval_policy":3,"permission_profile":{"type":5}})",
       R"({"turn_id":"t"})"},
      {R"({"turn_id":"t","cwd":"/w","approval_policy":"untrusted","approvals_reviewer":"user",
           "sandbox_policy":{"type":"read-only","x":1},"permission_profile":{"type":"managed"},
           "collaboration_mode":{"mode":"plan","settings":{"model":"m"}},"model":"m"})",
       R"({"approval_policy":"untrusted","approvals_reviewer":"user","collaboration_mode":"plan","permission_profile":"managed","sandbox_policy":"read-only","turn_id":"t"})"},
      {R"({"turn_id":9,"sandbox_policy":{"mode":"s"},"collaboration_mode":{"type":"c"}})",
       R"({"turn_id":""})"},
      {R"({})", R"({"turn_id":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(compactCodexTurnContext(object(c.payload))), compact(object(c.want)))
        << c.payload;
  }
}

TEST(CodexTurnContextTest, NearestLineOfTheTurnWithinTheTailWins) {
  e2e::TempDir dir;
  ScopedEnv codexHome("CODEX_HOME", dir.path() + "/codex");
  ScopedEnv home("HOME", nullptr);
  const std::string path = dir.write(
      "codex/sessions/t.jsonl",
      turnContextLine("t1", "old") + turnContextLine("t1", "new") + turnContextLine("t2", "other") +
          R"({"type":"turn_context","payload":"t1"})"
          "\n" +
          R"({"type":"Turn_Context","payload":{"turn_id":"t1","approval_policy":"case"}})"
          "\n" +
          R"({"type":"turn_context","payload":{"turn_id":"t1","approval_policy":"cut"}})");
  auto policy = [&path](const char* turn) -> std::string {
    std::optional<json::Object> context = readExactCodexTurnContext(path, turn);
    return context ? json::stringValue(*context, "approval_policy") : "(none)";
  };
  EXPECT_EQ(policy("t1"), "new");
  EXPECT_EQ(policy("t2"), "other");
  EXPECT_EQ(policy("T1"), "(none)");
  // A type member of another kind or a payload of another kind is passed over; an absent
  // payload is an empty one, which names no turn.
  dir.write(
      "codex/sessions/t.jsonl",
      turnContextLine("t1", "kept") +
          R"({"TYPE":"turn_context","Payload":{"turn_id":"t1","approval_policy":"case-insensitive names"}})"
          "\n" +
          R"({"type":1,"payload":{"turn_id":"t1"}})"
          "\n" +
          R"({"type":"turn_context"})"
          "\n\n");
  EXPECT_EQ(policy("t1"), "case-insensitive names");
  // Escapes spell the same strings.
  dir.write(
      "codex/sessions/t.jsonl",
      turnContextLine("t1", "kept") +
          R"({"type":"turn\u005fcontext","payload":{"turn_id":"\u00741","approval_policy":"escaped"}})"
          "\n");
  EXPECT_EQ(policy("t1"), "escaped");
  // A turn whose line lies before the last 1 MiB of whole lines is not found.
  std::string filler;
  while (filler.size() <= static_cast<size_t>(kCodexTailLimit)) {
    filler += R"({"type":"response_item","payload":{"text":")" + std::string(1000, 'f') + "\"}}\n";
  }
  dir.write("codex/sessions/t.jsonl",
            turnContextLine("t1", "far") + filler + turnContextLine("t2", "near"));
  EXPECT_EQ(policy("t1"), "(none)");
  EXPECT_EQ(policy("t2"), "near");
}

// ---- Which transcripts may be read ----

class CodexAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& t = dir_.path();
    line_ = turnContextLine("t1", "p");
    dir_.write("codex/sessions/2026/a.jsonl", line_);
    dir_.write("codex/sessions/..x", line_);
    dir_.write("codex/outside.jsonl", line_);
    dir_.write("codex/sessions2/b.jsonl", line_);
    dir_.write("elsewhere/b.jsonl", line_);
    dir_.write("real-sessions/r.jsonl", line_);
    ::mkdir((t + "/codex/sessions/dir").c_str(), 0755);
    ::mkdir((t + "/home").c_str(), 0755);
    ::mkdir((t + "/home/.codex").c_str(), 0755);
    ASSERT_EQ(::symlink("../../real-sessions", (t + "/home/.codex/sessions").c_str()), 0);
    ASSERT_EQ(::symlink("../../elsewhere/b.jsonl", (t + "/codex/sessions/link-out.jsonl").c_str()),
              0);
    ASSERT_EQ(::symlink((t + "/codex/sessions/2026/a.jsonl").c_str(),
                        (t + "/elsewhere/link-in.jsonl").c_str()),
              0);
    ASSERT_EQ(::symlink("/dev/zero", (t + "/codex/sessions/zero.jsonl").c_str()), 0);
    ASSERT_EQ(::mkfifo((t + "/codex/sessions/fifo.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(t.c_str(), (t + "/abs-link").c_str()), 0);
    ASSERT_EQ(::symlink("codex", (t + "/rel-link").c_str()), 0);
  }

  // Both the admission and the whole lookup, which must agree.
  bool admitted(const std::string& path) {
    const bool open = static_cast<bool>(admittedCodexTranscript(path));
    EXPECT_EQ(readExactCodexTurnContext(path, "t1").has_value(), open) << path;
    return open;
  }

  e2e::TempDir dir_;
  std::string line_;
};

TEST_F(CodexAdmissionTest, OnlyRegularFilesInsideAResolvedRootAreRead) {
  const std::string& t = dir_.path();
  ScopedEnv codexHome("CODEX_HOME", t + "/codex");
  ScopedEnv home("HOME", t + "/home");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {t + "/codex/sessions/2026/a.jsonl", true},
      {t + "/codex/sessions/2026/../2026/./a.jsonl", true},
      {t + "/codex/sessions//..x", true},           // a name that merely begins with two dots
      {t + "/elsewhere/link-in.jsonl", true},       // outside, but resolves inside
      {t + "/home/.codex/sessions/r.jsonl", true},  // the sessions directory is a link
      {t + "/real-sessions/r.jsonl", true},         // its target
      {t + "/codex/sessions/../outside.jsonl", false},
      {t + "/codex/sessions/2026/../../outside.jsonl", false},
      {t + "/codex/sessions2/b.jsonl", false},  // a sibling that shares the prefix
      {t + "/elsewhere/b.jsonl", false},
      {t + "/codex/sessions/link-out.jsonl", false},  // inside, but resolves outside
      {t + "/codex/sessions", false},                 // the root itself
      {t + "/codex/sessions/", false},
      {t + "/home/.codex/sessions", false},
      {t + "/codex/sessions/dir", false},
      {t + "/codex/sessions/fifo.jsonl", false},
      {t + "/codex/sessions/zero.jsonl", false},
      {t + "/codex/sessions/missing.jsonl", false},
      {t + "/codex/sessions/2026/a.jsonl/", false},
      {"", false},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) EXPECT_EQ(admitted(c.path), c.want) << c.path;
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));

  // A relative transcript path is taken against the working directory.
  ScopedCwd cwd(t + "/codex");
  EXPECT_TRUE(admitted("sessions/2026/a.jsonl"));
  EXPECT_FALSE(admitted("outside.jsonl"));
}

TEST_F(CodexAdmissionTest, RootsAreTriedInOrderAndNeedAnAbsoluteResolution) {
  const std::string& t = dir_.path();
  const std::string inCodex = t + "/codex/sessions/2026/a.jsonl";
  const std::string inHome = t + "/real-sessions/r.jsonl";
  ScopedCwd cwd(t);
  {
    // Without any root nothing is read.
    ScopedEnv codexHome("CODEX_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(admitted(inCodex));
  }
  {
    // A relative CODEX_HOME resolves to a relative root, which contains no transcript; the root
    // under HOME is still tried.
    ScopedEnv codexHome("CODEX_HOME", "codex");
    ScopedEnv home("HOME", t + "/home");
    EXPECT_FALSE(admitted(inCodex));
    EXPECT_TRUE(admitted(inHome));
  }
  {
    // A relative one stays relative through a link with a relative target...
    ScopedEnv codexHome("CODEX_HOME", "rel-link");
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(admitted(inCodex));
  }
  {
    // ...and becomes absolute through a link with an absolute target.
    ScopedEnv codexHome("CODEX_HOME", "abs-link/codex");
    ScopedEnv home("HOME", nullptr);
    EXPECT_TRUE(admitted(inCodex));
    EXPECT_FALSE(admitted(inHome));
  }
  {
    // A missing CODEX_HOME root is passed over.
    ScopedEnv codexHome("CODEX_HOME", t + "/missing");
    ScopedEnv home("HOME", t + "/home");
    EXPECT_TRUE(admitted(inHome));
    EXPECT_FALSE(admitted(inCodex));
  }
}

// ---- The binary ----

// A Codex home with the real-shaped session index and transcript.
struct CodexHome {
  CodexHome() {
    write("session_index.jsonl", e2e::fixture("codex/codex-home/session_index.jsonl"));
    write("sessions/2026/11/03/" + kRollout,
          e2e::fixture("codex/codex-home/sessions/2026/11/03/" + kRollout));
  }
  std::string write(const std::string& relative, const std::string& content) const {
    return dir.write("codex-home/" + relative, content);
  }
  std::string path() const { return dir.path() + "/codex-home"; }
  std::string transcript() const { return path() + "/sessions/2026/11/03/" + kRollout; }
  // A fixture payload whose transcript path names this home's copy.
  std::string payload(const std::string& fixture) const {
    std::string text = e2e::fixture(fixture);
    const std::string from = "/home/dev/.codex";
    text.replace(text.find(from), from.size(), path());
    return text;
  }

  static inline const std::string kRollout =
      "rollout-2026-11-03T09-14-27-019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b.jsonl";
  e2e::TempDir dir;
};

constexpr const char* kThread = "019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b";
constexpr const char* kTurn = "019a2b3c-5e6f-7a80-9b0c-1d2e3f4a5b6c";

std::string expected(const std::string& payload,
                     std::initializer_list<std::pair<const char*, json::Value>> changes) {
  json::Object record = object(payload);
  record.set("_source", json::Value("codex"));
  record.set("_hook_version", json::Value("1.4.0"));
  record.set("session_id", json::Value(std::string("codex-") + kThread));
  record.set("codex_thread_id", json::Value(kThread));
  if (const std::string& turn = json::stringValue(record, "turn_id"); !turn.empty()) {
    record.set("codex_turn_id", json::Value(turn));
  }
  if (const std::string& path = json::stringValue(record, "transcript_path"); !path.empty()) {
    record.set("codex_transcript_path", json::Value(path));
  }
  for (const auto& [key, value] : changes) record.set(key, value);
  return compact(record);
}

json::Value fixtureTurnContext() {
  return json::Value(
      object(std::string(R"({"approval_policy":"on-request","approvals_reviewer":"user",)"
                         R"("collaboration_mode":"plan","permission_profile":"managed",)"
                         R"("sandbox_policy":"workspace-write","turn_id":")") +
             kTurn + "\"}"));
}

TEST(CodexEndToEndTest, StopAndPromptCarryTitleAndTurnContext) {
  CodexHome codex;
  FakeDesktop desktop({"--unix", codex.dir.path() + "/sock"});
  const Env env = {{"CODEX_HOME", codex.path()},
                   {"LANTERNFALL_SOCKET", codex.dir.path() + "/sock"}};
  const std::string stop = codex.payload("codex/Stop.json");
  const std::string prompt = codex.payload("codex/UserPromptSubmit.json");
  const std::string tool = e2e::fixture("codex/PostToolUse.json");  // transcript not copied
  for (const std::string* payload : {&stop, &prompt, &tool}) {
    e2e::RunResult r = e2e::run({.args = {"--source", "codex"}, .stdinData = *payload, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"continue\":true}\n");
    EXPECT_EQ(e2e::withoutSlowNotes(r.err), "");
  }
  std::vector<std::string> records = desktop.records(3);
  ASSERT_EQ(records.size(), 3u);
  // The index's last line for the thread has a blank title, so the one before it is used.
  EXPECT_EQ(withoutClientContext(records[0]),
            expected(stop, {{"codex_title", "Fix flaky login test"}}));
  EXPECT_EQ(withoutClientContext(records[1]),
            expected(prompt, {{"codex_turn_context", fixtureTurnContext()}}));
  EXPECT_EQ(withoutClientContext(records[2]),
            expected(tool, {{"codex_title", "Fix flaky login test"}}));
}

TEST(CodexEndToEndTest, PermissionRequestRelaysTheReplyAndCarriesBoth) {
  CodexHome codex;
  const std::string reply = e2e::fixture("codex/PermissionRequest-reply-allow.json");
  FakeDesktop desktop({"--unix", codex.dir.path() + "/sock", "--reply", reply});
  const std::string payload = codex.payload("codex/PermissionRequest.json");
  // The payload names itself Codex; the command line gives no source.
  json::Object marked = object(payload);
  marked.set("_source", json::Value("codex"));
  e2e::RunResult r = e2e::run({.stdinData = compact(marked),
                               .env = {{"HOME", codex.dir.path()},
                                       {"CODEX_HOME", codex.path()},
                                       {"LANTERNFALL_SOCKET", codex.dir.path() + "/sock"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, reply);
  EXPECT_EQ(e2e::withoutSlowNotes(r.err), "");
  std::vector<std::string> records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(withoutClientContext(records[0]),
            expected(payload, {{"codex_title", "Fix flaky login test"},
                               {"codex_turn_context", fixtureTurnContext()}}));
}

TEST(CodexEndToEndTest, HomeIsTriedWhenCodexHomeLacksTheThreadOrTranscript) {
  CodexHome codex;  // serves as HOME/.codex below
  e2e::TempDir other;
  other.write("session_index.jsonl", R"({"id":"someone-else","thread_name":"Nope"})"
                                     "\n");
  ::mkdir((other.path() + "/sessions").c_str(), 0755);
  e2e::TempDir home;
  ASSERT_EQ(::symlink(codex.path().c_str(), (home.path() + "/.codex").c_str()), 0);
  FakeDesktop desktop({"--unix", home.path() + "/sock", "--reply", "{}"});
  std::string payload = codex.payload("codex/PermissionRequest.json");
  e2e::RunResult r = e2e::run({.args = {"--source", "codex"},
                               .stdinData = payload,
                               .env = {{"HOME", home.path()},
                                       {"CODEX_HOME", other.path()},
                                       {"LANTERNFALL_SOCKET", home.path() + "/sock"}}});
  EXPECT_EQ(e2e::withoutSlowNotes(r.err), "");
  std::vector<std::string> records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(withoutClientContext(records[0]),
            expected(payload, {{"codex_title", "Fix flaky login test"},
                               {"codex_turn_context", fixtureTurnContext()}}));
}

TEST(CodexEndToEndTest, TranscriptOutsideTheSessionRootsIsNotRead) {
  CodexHome codex;
  e2e::TempDir elsewhere;
  const std::string copy = elsewhere.write("rollout.jsonl", e2e::readFile(codex.transcript()));
  ASSERT_EQ(::symlink(copy.c_str(), (codex.path() + "/sessions/escape.jsonl").c_str()), 0);
  FakeDesktop desktop({"--unix", codex.dir.path() + "/sock"});
  const std::string fixture = e2e::fixture("codex/UserPromptSubmit.json");
  std::vector<std::string> payloads;
  for (const std::string& path :
       {copy, codex.path() + "/sessions/escape.jsonl",
        codex.path() + "/sessions/../sessions/../../../" +
            elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/rollout.jsonl"}) {
    json::Object payload = object(fixture);
    payload.set("transcript_path", json::Value(path));
    payloads.push_back(compact(payload));
    e2e::RunResult r = e2e::run({.args = {"--source", "codex"},
                                 .stdinData = payloads.back(),
                                 .env = {{"CODEX_HOME", codex.path()},
                                         {"LANTERNFALL_SOCKET", codex.dir.path() + "/sock"}}});
    EXPECT_EQ(r.out, "{\"continue\":true}\n");
  }
  std::vector<std::string> records = desktop.records(payloads.size());
  ASSERT_EQ(records.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(withoutClientContext(records[i]), expected(payloads[i], {})) << payloads[i];
  }
}

TEST(CodexEndToEndTest, FailuresFollowTheCodexAnswerRules) {
  e2e::TempDir dir;
  FakeDesktop desktop({"--unix", dir.path() + "/sock"});
  const Env env = {{"LANTERNFALL_SOCKET", dir.path() + "/sock"}};
  struct Case {
    std::vector<std::string> args;
    const char* payload;
    const char* out;
  } cases[] = {
      {{"--source", "codex"}, R"({"hook_event_name":"Stop"})", "{\"continue\":true}\n"},
      {{"--source", "codex"},
       R"({"hook_event_name":"Stop","session_id":7})",
       "{\"continue\":true}\n"},
      {{"--source", "codex"}, R"({"hook_event_name":"PermissionRequest","session_id":""})", ""},
      {{}, R"({"hook_event_name":"Stop","_source":"codex"})", "{\"continue\":true}\n"},
      {{}, R"({"hook_event_name":"PermissionRequest","_source":"codex"})", ""},
  };
  for (const Case& c : cases) {
    e2e::RunResult r = e2e::run({.args = c.args, .stdinData = c.payload, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.payload;
    EXPECT_EQ(e2e::withoutSlowNotes(r.err), "");
  }
  EXPECT_TRUE(desktop.records(1, 0.5).empty());
  // Nobody listening: a Codex event answers as usual, a permission request gets nothing.
  const Env unreachable = {{"LANTERNFALL_SOCKET", dir.path() + "/none"},
                           {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}};
  e2e::RunResult r = e2e::run({.args = {"--source", "codex"},
                               .stdinData = e2e::fixture("codex/Stop.json"),
                               .env = unreachable});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  r = e2e::run({.args = {"--source", "codex"},
                .stdinData = e2e::fixture("codex/PermissionRequest.json"),
                .env = unreachable});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(e2e::withoutSlowNotes(r.err), "");
}

// ---- Records of Codex's files, by record decoding ----

using e2e::nestedLists;
using e2e::nestedObjects;
using e2e::repeat;

TEST(CodexRecordTest, SessionIndexLine) {
  struct Case {
    std::string text;
    bool ok;
    std::string id;
    std::string threadName;
  } cases[] = {
      {R"({"id":"x","thread_name":"t","updated_at":"2026"})", true, "x", "t"},
      {R"({"ID":"x","thread_name":5})", false, "x", ""},
      {R"({"thread_name":5,"id":"x"})", false, "x", ""},
      {R"({"id":5,"thread_name":"t"})", false, "", "t"},
      {R"({"id":"x","thread_name":["t"]})", false, "x", ""},
      {R"({"id":"x","thread_name":{}})", false, "x", ""},
      {R"({"id":true})", false, "", ""},
      {R"({"id":"x","extra":[1,2]})", true, "x", ""},
      {R"({"id":"x","extra":{"deep":[null,true,{"a":"b"}]},"n":1e300})", true, "x", ""},
      {"null", true, "", ""},
      {" {} ", true, "", ""},
      // Case-insensitive names; the last matching member in the text wins.
      {R"({"Id":"a","THREAD_NAME":"T","Thread_Name":"U"})", true, "a", "U"},
      {R"({"id":"a","ID":"b"})", true, "b", ""},
      {R"({"ID":"b","id":"a"})", true, "a", ""},
      {R"({"iD":"b","Id":"c"})", true, "c", ""},
      {R"({"id":"a","ID":5})", false, "a", ""},
      {"{\"\xEF\xBD\x89\xEF\xBD\x84\":\"fullwidth\"}", true, "", ""},
      {R"({"i d":"x","idx":"y","":"z"})", true, "", ""},
      // Null leaves a string field as it was.
      {R"({"id":null})", true, "", ""},
      {R"({"id":"a","id":null})", true, "a", ""},
      {R"({"id":"\u00e9\ud800"})", true, "\xC3\xA9\xEF\xBF\xBD", ""},
      // Top-level kinds other than object and null.
      {"[1]", false, "", ""},
      {"\"x\"", false, "", ""},
      {"1", false, "", ""},
  };
  for (const Case& c : cases) {
    SessionIndexLine line;
    EXPECT_EQ(decodeSessionIndexLine(c.text, line), c.ok) << c.text;
    EXPECT_EQ(line.id, c.id) << c.text;
    EXPECT_EQ(line.thread_name, c.threadName) << c.text;
  }
}

TEST(CodexRecordTest, SyntaxErrorsFillNothing) {
  for (const char* text :
       {R"({"id":"x")", R"({"id":"x"} x)", R"({"id":"x","bad":[1,})", R"({"id":"x","id":"y",})",
        R"({"id":"x","n":01})", "", R"({"id":"x","n":1e400})"}) {
    SessionIndexLine line;
    EXPECT_FALSE(decodeSessionIndexLine(text, line)) << text;
    EXPECT_EQ(line.id, "") << text;
    TranscriptLine t;
    EXPECT_FALSE(decodeTranscriptLine(text, t)) << text;
  }
  std::vector<codexHookSpec> entries{{"Kept", 1, std::nullopt}};
  EXPECT_FALSE(decodeCodexHookSpecs(R"([{"event_name":"Stop"},])", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].EventName, "Kept");
}

TEST(CodexRecordTest, TranscriptLine) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::string payload;  // compact
  } cases[] = {
      {R"({"timestamp":"t","type":"turn_context","payload":{"b":2,"a":[1]}})", true, "turn_context",
       R"({"a":[1],"b":2})"},
      {R"({"TYPE":"x","Payload":{"k":"v"}})", true, "x", R"({"k":"v"})"},
      {R"({"type":"x","payload":null})", true, "x", "{}"},
      {R"({"payload":{"a":1},"payload":null})", true, "", "{}"},
      {R"({"payload":{"a":1},"PAYLOAD":{"b":2}})", true, "", R"({"b":2})"},
      {R"({"payload":{"a":1},"payload":[1]})", false, "", R"({"a":1})"},
      {R"({"payload":"x","type":"t"})", false, "t", "{}"},
      {R"({"type":{},"payload":{}})", false, "", "{}"},
      {"null", true, "", "{}"},
      {"[]", false, "", "{}"},
  };
  for (const Case& c : cases) {
    TranscriptLine line;
    EXPECT_EQ(decodeTranscriptLine(c.text, line), c.ok) << c.text;
    EXPECT_EQ(line.type, c.type) << c.text;
    EXPECT_EQ(compact(line.payload), c.payload) << c.text;
  }
}

TEST(CodexRecordTest, NestingLimitCountsTheRecordItself) {
  // The record's object is the first level.
  auto line = [](size_t depth) {
    return "{\"payload\":" + nestedObjects(depth - 1) + ",\"type\":\"t\"}";
  };
  TranscriptLine ok;
  EXPECT_TRUE(decodeTranscriptLine(line(10000), ok));
  EXPECT_EQ(ok.type, "t");
  TranscriptLine tooDeep;
  EXPECT_FALSE(decodeTranscriptLine(line(10001), tooDeep));
  EXPECT_EQ(tooDeep.type, "");

  SessionIndexLine s;
  EXPECT_TRUE(decodeSessionIndexLine("{\"x\":" + nestedLists(9999) + "}", s));
  EXPECT_FALSE(decodeSessionIndexLine("{\"x\":" + nestedLists(10000) + "}", s));
  std::vector<codexHookSpec> entries;
  EXPECT_TRUE(decodeCodexHookSpecs("[{\"x\":" + nestedLists(9998) + "}]", entries));
  EXPECT_FALSE(decodeCodexHookSpecs("[{\"x\":" + nestedLists(9999) + "}]", entries));
  e2e::onSmallStack([] {
    TranscriptLine t;
    EXPECT_FALSE(decodeTranscriptLine("{\"payload\":" + repeat("[", 1000000), t));
  });
}

TEST(CodexRecordTest, HookManifest) {
  std::vector<codexHookSpec> entries;
  ASSERT_TRUE(decodeCodexHookSpecs(R"([
    {"event_name":"PreToolUse","timeout":5,"matcher":""},
    {"event_name":"Stop","timeout":30},
    {"EVENT_NAME":"PermissionRequest","TimeOut":7200,"Matcher":"Bash|Edit","note":[1]}
  ])",
                                   entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].EventName, "PreToolUse");
  EXPECT_EQ(entries[0].Timeout, 5);
  ASSERT_TRUE(entries[0].Matcher.has_value());  // present and empty
  EXPECT_EQ(*entries[0].Matcher, "");
  EXPECT_EQ(entries[1].EventName, "Stop");
  EXPECT_EQ(entries[1].Timeout, 30);
  EXPECT_FALSE(entries[1].Matcher.has_value());  // absent
  EXPECT_EQ(entries[2].EventName, "PermissionRequest");
  EXPECT_EQ(entries[2].Timeout, 7200);
  EXPECT_EQ(entries[2].Matcher, std::optional<std::string>("Bash|Edit"));

  // A top-level null and an empty list give no entries, replacing what was there.
  for (const char* text : {"null", "[]", " [ ] "}) {
    std::vector<codexHookSpec> out{{"Old", 1, "m"}};
    EXPECT_TRUE(decodeCodexHookSpecs(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
  for (const char* text : {"{}", "[1]", "[[]]", "\"x\"", "[{}, 2]"}) {
    std::vector<codexHookSpec> out;
    EXPECT_FALSE(decodeCodexHookSpecs(text, out)) << text;
  }
}

TEST(CodexRecordTest, ManifestTimeoutTakesOnlyPlainIntegers) {
  struct Case {
    std::string timeout;
    bool ok;
    int64_t want;
  } cases[] = {
      {"30", true, 30},
      {"-5", true, -5},
      {"0", true, 0},
      {"-0", true, 0},
      {"null", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"30.0", false, 0},
      {"3e1", false, 0},
      {"30E0", false, 0},
      {"0.5", false, 0},
      {"\"30\"", false, 0},
      {"true", false, 0},
      {"[30]", false, 0},
  };
  for (const Case& c : cases) {
    std::vector<codexHookSpec> entries;
    const std::string text = "[{\"timeout\":" + c.timeout + ",\"event_name\":\"Stop\"}]";
    EXPECT_EQ(decodeCodexHookSpecs(text, entries), c.ok) << c.timeout;
    ASSERT_EQ(entries.size(), 1u) << c.timeout;
    EXPECT_EQ(entries[0].Timeout, c.want) << c.timeout;
    EXPECT_EQ(entries[0].EventName, "Stop") << c.timeout;  // decoding goes on after a mismatch
  }
  // Null leaves a filled integer as it was; a later valid member still wins.
  std::vector<codexHookSpec> entries;
  ASSERT_TRUE(decodeCodexHookSpecs(R"([{"timeout":5,"timeout":null}])", entries));
  EXPECT_EQ(entries[0].Timeout, 5);
  EXPECT_FALSE(decodeCodexHookSpecs(R"([{"timeout":5,"TIMEOUT":6.5}])", entries));
  EXPECT_EQ(entries[0].Timeout, 5);
}

TEST(CodexRecordTest, ManifestMatcherAbsentDiffersFromEmpty) {
  struct Case {
    std::string entry;
    bool ok;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"matcher":""})", true, ""},
      {R"({"matcher":"*"})", true, "*"},
      {R"({})", true, std::nullopt},
      {R"({"matcher":null})", true, std::nullopt},
      {R"({"matcher":"a","matcher":null})", true, std::nullopt},
      {R"({"matcher":null,"MATCHER":"b"})", true, "b"},
      {R"({"matcher":"a","matcher":5})", false, "a"},
      {R"({"matcher":[]})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<codexHookSpec> entries;
    EXPECT_EQ(decodeCodexHookSpecs("[" + c.entry + "]", entries), c.ok) << c.entry;
    ASSERT_EQ(entries.size(), 1u) << c.entry;
    EXPECT_EQ(entries[0].Matcher, c.want) << c.entry;
  }
}

}  // namespace
}  // namespace lanternfall

#include "setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex.h"
#include "e2e.h"

namespace lanternfall {
namespace {

constexpr char kCommand[] = "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook";
const std::vector<std::string> kClaudeEvents = {
    "SessionStart", "SessionEnd",   "UserPromptSubmit", "Stop", "StopFailure", "PreToolUse",
    "PostToolUse",  "Notification", "PermissionRequest"};

std::string dataFile(const std::string& name) {
  return e2e::readFile(std::string(SOURCE_DIR) + "/tests/data/setup/" + name);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child process with its stdout captured, so merges can be watched under
// another umask, user or mount namespace without touching this process.
struct Outcome {
  int status = -1;  // 0 true, 1 false, kSkipped when the child could not be prepared
  std::string out;
};
constexpr int kSkipped = 77;

struct ChildOptions {
  mode_t umask = 022;
  uid_t uid = 0;                  // run as this user when not 0
  std::function<bool()> prepare;  // runs first, as root; false skips the test
};

Outcome inChild(const std::function<bool()>& body, const ChildOptions& options = {}) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::umask(options.umask);
    if (options.prepare && !options.prepare()) ::_exit(kSkipped);
    if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      ::_exit(kSkipped);
    }
    ::_exit(body() ? 0 : 1);
  }
  ::close(fds[1]);
  Outcome outcome;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome nested(const std::string& path, const std::vector<std::string>& events = {"Stop"},
               const ChildOptions& options = {}) {
  return inChild([&] { return mergeNestedHooks(path, kCommand, events); }, options);
}

Outcome managed(const std::string& path, const ChildOptions& options = {}) {
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  return inChild(
      [&] { return mergeManagedHookSet(path, std::string(kCommand) + " --source codex"); },
      options);
}

// A private mount namespace for the child, so its mounts vanish with it.
bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// ---- Filters ----

TEST(SetupFilterTest, StripJSONComments) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"({"u":"http://a.b/c"})", R"({"u":"http://a.b/c"})"},
      {R"({"p":"/* not a comment */"})", R"({"p":"/* not a comment */"})"},
      {R"(["a\"//b"])", R"(["a\"//b"])"},
      {"[1, // one\r\n2]", "[1, \n2]"},
      {"[1] // last line", "[1] "},
      {"[1, /* spans\nlines */ 2]", "[1,  2]"},
      {"[1 /*/ still open */, 2]", "[1 , 2]"},
      {"[1 /* never closed */", "[1 "},
      {"[1 /*", "[1 "},
      {"[\"open // not removed", "[\"open // not removed"},
      {"a / b /", "a / b /"},
      {"/", "/"},
      {"a/**/b", "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONComments(c.in), c.out) << c.in;
}

TEST(SetupFilterTest, StripTrailingCommas) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"[1,]", "[1]"},
      {"{\"a\":1 ,\n\t }", "{\"a\":1 \n\t }"},
      {"[1,\r\n\f]", "[1\r\n\f]"},
      {"[1,\v]", "[1,\v]"},  // vertical tab is no white space here
      {"[1,,]", "[1,]"},     // one pass: only the second comma goes
      {"[1, ,]", "[1, ]"},
      {"[1,2]", "[1,2]"},
      {", }", " }"},
      // Commas inside strings are the user's text and stay.
      {R"({"c":"echo a, }"})", R"({"c":"echo a, }"})"},
      {R"({"c":"q\", ]",})", R"({"c":"q\", ]"})"},
      {R"({"c":"never closed, })", R"({"c":"never closed, })"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTrailingCommas(c.in), c.out) << c.in;
}

TEST(SetupFilterTest, LenientRead) {
  e2e::TempDir dir;
  const struct {
    std::string text;
    std::optional<std::string> compact;  // none: the read fails
  } cases[] = {
      {"{\"a\": [1, 2,], // c\n}", R"({"a":[1,2]})"},
      {"[1, // comma before a comment\n]", std::nullopt},
      {"{\"a\": [1, // comma before a comment\n]}", R"({"a":[1]})"},
      {"{\"a\": [1,,]}", std::nullopt},
      {"{\"s\": \"x, }\",}", R"({"s":"x, }"})"},
      {"", std::nullopt},
      {"// only a comment\n/* and another */", std::nullopt},
      {"null", "{}"},
      {" null // nothing\n", "{}"},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"5", std::nullopt},
      {"{} x", std::nullopt},
      {"{\"n\": 5.0}", R"({"n":5})"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("settings.json", c.text);
    const std::optional<json::Object> got = readSettingsLenient(path);
    ASSERT_EQ(got.has_value(), c.compact.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(json::writeCompact(json::Value(*got)), *c.compact) << c.text;
    }
  }
  // Nothing to read counts as an empty document.
  EXPECT_EQ(readSettingsLenient(dir.path() + "/missing.json")->size(), 0u);
  ASSERT_EQ(::mkdir((dir.path() + "/adir").c_str(), 0755), 0);
  EXPECT_EQ(readSettingsLenient(dir.path() + "/adir")->size(), 0u);
}

TEST(SetupFilterTest, SliceHelpersKeepOnlyObjects) {
  const std::optional<json::Value> list = json::parse(R"([{"a":1}, 2, "x", null, [], {"b":2}])");
  ASSERT_TRUE(list);
  const std::vector<json::Object> objects = toSliceOfMaps(&*list);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(json::writeCompact(json::Value(toAnySlice(objects))), R"([{"a":1},{"b":2}])");
  const json::Value notList(json::Object{});
  EXPECT_TRUE(toSliceOfMaps(&notList).empty());
  EXPECT_TRUE(toSliceOfMaps(nullptr).empty());
}

// ---- Nested merge ----

TEST(SetupNestedMergeTest, CreatesFileAndDirectoriesUnderTheUmask) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/home/.claude/settings.json";
  const Outcome first = nested(path, {"Stop", "SessionStart"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "");
  const std::string handler =
      "      {\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"command\": \"LANTERNFALL_HOST=host.docker.internal "
      "/usr/local/bin/lanternfall-hook\",\n"
      "            \"type\": \"command\"\n"
      "          }\n"
      "        ]\n"
      "      }\n";
  EXPECT_EQ(e2e::readFile(path), "{\n  \"hooks\": {\n    \"SessionStart\": [\n" + handler +
                                     "    ],\n    \"Stop\": [\n" + handler + "    ]\n  }\n}\n");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(dir.path() + "/home").st_mode & 07777, 0755u);

  const std::string strict = dir.path() + "/strict/.gemini/settings.json";
  EXPECT_EQ(nested(strict, {"Stop"}, {.umask = 077}).status, 0);
  EXPECT_EQ(statOf(strict).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir.path() + "/strict").st_mode & 07777, 0700u);
}

TEST(SetupNestedMergeTest, MergesIntoHandEditedFileAndIsIdempotent) {
  e2e::TempDir dir;
  const std::string path = dir.write(".claude/settings.json", dataFile("claude-settings.jsonc"));
  ASSERT_EQ(nested(path, kClaudeEvents).status, 0);
  const std::string once = e2e::readFile(path);
  EXPECT_EQ(once, dataFile("claude-settings.json"));
  ASSERT_EQ(nested(path, kClaudeEvents).status, 0);
  EXPECT_EQ(e2e::readFile(path), once);
}

TEST(SetupNestedMergeTest, CommandWithoutMarkerAddsAGroupEachRun) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/settings.json";
  auto run = [&] {
    return inChild(
        [&] { return mergeNestedHooks(path, "LANTERNFALL_HOST=h /usr/bin/relay", {"Stop"}); });
  };
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(run().status, 0);
  const std::optional<json::Object> doc = readSettingsLenient(path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::objectOrNone(*doc, "hooks")->find("Stop")->asList().size(), 2u);
}

TEST(SetupNestedMergeTest, ReplacesValuesOfTheWrongKind) {
  e2e::TempDir dir;
  const struct {
    std::string text, compact;
  } cases[] = {
      {R"({"hooks": ["x"], "k": true})",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"C","type":"command"}]}]},"k":true})"},
      {R"({"hooks": "x"})", R"({"hooks":{"Stop":[{"hooks":[{"command":"C","type":"command"}]}]}})"},
      {R"({"hooks": {"Stop": {"a": 1}, "Other": [1, {"x": 2}]}})",
       R"({"hooks":{"Other":[1,{"x":2}],"Stop":[{"hooks":[{"command":"C","type":"command"}]}]}})"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("settings.json", c.text);
    ASSERT_EQ(inChild([&] { return mergeNestedHooks(path, "C", {"Stop"}); }).status, 0);
    const std::optional<json::Object> doc = readSettingsLenient(path);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::writeCompact(json::Value(*doc)), c.compact) << c.text;
  }
}

TEST(SetupNestedMergeTest, UnreadableDocumentLeavesFileAlone) {
  e2e::TempDir dir;
  for (const std::string text : {"", "// only comments\n", "{\"a\": [1,,]}", "[]", "{\"a\": 1"}) {
    const std::string path = dir.write("settings.json", text);
    const Outcome outcome = nested(path);
    EXPECT_EQ(outcome.status, 1) << text;
    EXPECT_EQ(outcome.out, "") << text;
    EXPECT_EQ(e2e::readFile(path), text);
  }
}

TEST(SetupNestedMergeTest, ReportsWriteFailures) {
  e2e::TempDir dir;
  const std::string asDir = dir.path() + "/a/settings.json";
  ASSERT_EQ(::mkdir((dir.path() + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
  Outcome outcome = nested(asDir);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "  ✗ Failed to write " + asDir + ": open " + asDir + ": is a directory\n");

  // A file where the directory should be: the directory cannot be made, and the write says so.
  dir.write("file", "x");
  const std::string underFile = dir.path() + "/file/.claude/settings.json";
  outcome = nested(underFile);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "  ✗ Failed to write " + underFile + ": open " + underFile + ": not a directory\n");
  EXPECT_EQ(e2e::readFile(dir.path() + "/file"), "x");
}

// ---- Writing settings files whole ----

TEST(SetupWriteTest, ReplacesTheFileWholeKeepingItsModeAndLinks) {
  e2e::TempDir dir;
  const std::string path = dir.write(".claude/settings.json", "{\"model\": \"opus\"}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ino_t before = statOf(path).st_ino;
  ASSERT_EQ(nested(path).status, 0);
  EXPECT_NE(statOf(path).st_ino, before) << "written in place, not replaced";
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
  EXPECT_EQ(listDir(dir.path() + "/.claude"), std::vector<std::string>{"settings.json"});

  // A settings file kept elsewhere and linked in stays a link; its target gets the text.
  const std::string target = dir.write("dotfiles/gemini.json", "{}");
  ASSERT_EQ(::mkdir((dir.path() + "/.gemini").c_str(), 0755), 0);
  const std::string link = dir.path() + "/.gemini/settings.json";
  ASSERT_EQ(::symlink("../dotfiles/gemini.json", link.c_str()), 0);
  ASSERT_EQ(nested(link).status, 0);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_NE(e2e::readFile(target).find("lanternfall-hook"), std::string::npos);
  EXPECT_EQ(listDir(dir.path() + "/dotfiles"), std::vector<std::string>{"gemini.json"});

  // A link to a file not made yet creates the file at its target.
  const std::string dangling = dir.path() + "/.gemini/other.json";
  ASSERT_EQ(::symlink("../dotfiles/new.json", dangling.c_str()), 0);
  ASSERT_EQ(nested(dangling).status, 0);
  EXPECT_TRUE(S_ISLNK(statOf(dangling).st_mode));
  EXPECT_NE(e2e::readFile(dir.path() + "/dotfiles/new.json").find("\"Stop\""), std::string::npos);
}

TEST(SetupWriteTest, FullDiskLeavesTheOldFileIntact) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  e2e::TempDir dir;
  const std::string mnt = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const std::string path = mnt + "/settings.json";
  const std::string original = "{\"model\": \"opus\"}\n";
  // A one-page tmpfs, filled up beside the settings file so that only the old text fits. The
  // mount lives in the child's own namespace, so the child also checks the file afterwards.
  auto prepare = [&] {
    if (!privateMounts() || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
      return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (::write(fd, original.data(), original.size()) != ssize_t(original.size())) return false;
    ::close(fd);
    fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(256, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return true;
  };
  const Outcome outcome = inChild(
      [&] {
        const bool written = mergeNestedHooks(path, kCommand, kClaudeEvents);
        const bool intact = e2e::readFile(path) == original && listDir(mnt).size() == 2;
        writeAll(STDOUT_FILENO, intact ? "intact\n" : "changed\n");
        return written;
      },
      {.prepare = prepare});
  if (outcome.status == kSkipped) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "  ✗ Failed to write " + path + ": write " + path +
                             ": no space left on device\nintact\n");
}

TEST(SetupWriteTest, BindMountedFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
  // Docker users often mount the host's settings file alone; it cannot be renamed over.
  e2e::TempDir dir;
  const std::string source = dir.write("host/settings.json", "{\"model\": \"opus\"}");
  const std::string path = dir.write("container/.claude/settings.json", "{}");
  const Outcome outcome =
      nested(path, {"Stop"}, {.prepare = [&] {
               return privateMounts() &&
                      ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
             }});
  if (outcome.status == kSkipped) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  const std::string written = e2e::readFile(source);
  EXPECT_NE(written.find("\"model\": \"opus\""), std::string::npos);
  EXPECT_NE(written.find("lanternfall-hook"), std::string::npos);
  EXPECT_EQ(e2e::readFile(path), "{}");  // the file under the mount was never touched
  EXPECT_EQ(listDir(dir.path() + "/container/.claude"), std::vector<std::string>{"settings.json"});
}

TEST(SetupWriteTest, SettingsThatCannotBeReadAreNeverOverwritten) {
  e2e::TempDir dir;
  // A fifo in place of the settings file: the merges neither block nor write.
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(readSettingsLenient(fifo).has_value());
  EXPECT_FALSE(mergeManagedHookSet(fifo, kCommand));
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Writable but not readable for us: read as empty, the user's settings would be lost.
  const std::string path = dir.write("wo/settings.json", "{\"theme\": \"dark\"}");
  ASSERT_EQ(::chmod(path.c_str(), 0622), 0);
  const Outcome outcome = nested(path, {"Stop"}, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(e2e::readFile(path), "{\"theme\": \"dark\"}");
}

TEST(SetupWriteTest, HardLinkedSettingsAreWrittenThroughTheLink) {
  e2e::TempDir dir;
  const std::string path = dir.write(".claude/settings.json", "{\"model\": \"opus\"}");
  const std::string other = dir.path() + "/backup.json";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  ASSERT_EQ(nested(path).status, 0);
  EXPECT_EQ(statOf(path).st_ino, statOf(other).st_ino);
  EXPECT_NE(e2e::readFile(other).find("lanternfall-hook"), std::string::npos);
}

TEST(SetupWriteTest, OtherUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  e2e::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Read-only for us in a directory we cannot write: the in-place write reports it and the file
  // stays as it was.
  const std::string readOnly = dir.write("ro/settings.json", "{\"a\": 1}");
  Outcome outcome = nested(readOnly, {"Stop"}, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "  ✗ Failed to write " + readOnly + ": open " + readOnly + ": permission denied\n");
  EXPECT_EQ(e2e::readFile(readOnly), "{\"a\": 1}");

  // Writable for us, but its directory is not: no file can be made beside it, so it is written
  // in place, keeping its inode and owner.
  const std::string shared = dir.write("shared/settings.json", "{\"a\": 1}");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const ino_t inode = statOf(shared).st_ino;
  outcome = nested(shared, {"Stop"}, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(statOf(shared).st_ino, inode);
  EXPECT_EQ(statOf(shared).st_uid, 0u);
  EXPECT_NE(e2e::readFile(shared).find("lanternfall-hook"), std::string::npos);

  // Our own file made read-only in our own directory stays protected.
  const std::string ownDir = dir.path() + "/own";
  ASSERT_EQ(::mkdir(ownDir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(ownDir.c_str(), kNobody, kNobody), 0);
  const std::string own = dir.write("own/settings.json", "{}");
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0444), 0);
  outcome = nested(own, {"Stop"}, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "  ✗ Failed to write " + own + ": open " + own + ": permission denied\n");
  EXPECT_EQ(e2e::readFile(own), "{}");

  // Root writing a user's file keeps the user as its owner.
  ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
  EXPECT_EQ(nested(own).status, 0);
  EXPECT_EQ(statOf(own).st_uid, kNobody);
  EXPECT_EQ(statOf(own).st_mode & 07777, 0640u);
}

// ---- Codex managed set ----

TEST(SetupManagedMergeTest, NewFileHoldsExactlyTheManagedSet) {
  e2e::TempDir dir;
  const std::string path = dir.path() + "/.codex/hooks.json";
  const Outcome outcome = managed(path);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(e2e::readFile(path), dataFile("codex-hooks-new.json"));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);

  // A document that is only null is an empty one.
  const std::string null = dir.write("null/hooks.json", "null\n");
  EXPECT_EQ(managed(null).status, 0);
  EXPECT_EQ(e2e::readFile(null), dataFile("codex-hooks-new.json"));
}

TEST(SetupManagedMergeTest, KeepsUsersHooksAndIsIdempotent) {
  e2e::TempDir dir;
  const std::string path = dir.write(".codex/hooks.json", dataFile("codex-hooks.jsonc"));
  ASSERT_EQ(managed(path).status, 0);
  const std::string once = e2e::readFile(path);
  EXPECT_EQ(once, dataFile("codex-hooks.json"));
  ASSERT_EQ(managed(path).status, 0);
  EXPECT_EQ(e2e::readFile(path), once);
}

TEST(SetupManagedMergeTest, FailuresPrintNothingAndLeaveTheFile) {
  e2e::TempDir dir;
  for (const std::string text : {"", "/* nothing */", "{\"hooks\": {", "[{}]"}) {
    const std::string path = dir.write(".codex/hooks.json", text);
    const Outcome outcome = managed(path);
    EXPECT_EQ(outcome.status, 1) << text;
    EXPECT_EQ(outcome.out, "") << text;
    EXPECT_EQ(e2e::readFile(path), text);
  }
  dir.write("file", "x");
  const Outcome underFile = managed(dir.path() + "/file/.codex/hooks.json");
  EXPECT_EQ(underFile.status, 1);
  EXPECT_EQ(underFile.out, "");
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/d/hooks.json").c_str(), 0755), 0);
  const Outcome isDir = managed(dir.path() + "/d/hooks.json");
  EXPECT_EQ(isDir.status, 1);
  EXPECT_EQ(isDir.out, "");
}

// ---- Finding the agent CLIs ----

// Sets PATH and the working directory for one test and puts them back afterwards.
class ScopedSearch {
 public:
  ScopedSearch(const std::string& path, const std::string& cwd) {
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(::chdir(cwd.c_str()), 0);
  }
  ~ScopedSearch() {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
  }

 private:
  std::optional<std::string> oldPath_;
  std::string oldCwd_;
};

TEST(SetupFindTest, DirOrBinaryExists) {
  e2e::TempDir dir;
  const std::string d = dir.path();
  auto executable = [&](const std::string& rel) {
    ASSERT_EQ(::chmod(dir.write(rel, "#!/bin/sh\n").c_str(), 0755), 0);
  };
  executable("abs/claude");
  executable("work/claude");  // in the working directory
  executable("work/rel/claude");
  dir.write("plain/claude", "not executable");
  ASSERT_EQ(::mkdir((d + "/asdir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/asdir/claude").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/home").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/home/.claude").c_str(), 0755), 0);
  dir.write("home/.codex", "a file counts too");
  ASSERT_EQ(::symlink("home/.claude", (d + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);

  const struct {
    std::string dir, path;
    bool want;
  } cases[] = {
      {d + "/home/.claude", "", true},
      {d + "/home/.codex", "", true},
      {d + "/link", "", true},
      {d + "/dangling", "", false},
      {d + "/home/.gemini", d + "/abs", true},
      {d + "/home/.gemini", d + "/plain:" + d + "/asdir:" + d + "/abs", true},
      {d + "/home/.gemini", d + "/plain:" + d + "/asdir", false},
      // Met first through a relative entry, the program does not count, even with a real one
      // later on the path.
      {d + "/home/.gemini", ":" + d + "/abs", false},
      {d + "/home/.gemini", ".:" + d + "/abs", false},
      {d + "/home/.gemini", "rel:" + d + "/abs", false},
      {d + "/home/.gemini", d + "/abs:", true},
      {d + "/home/.gemini", "", false},
  };
  for (const auto& c : cases) {
    ScopedSearch search(c.path, d + "/work");
    EXPECT_EQ(dirOrBinaryExists(c.dir, "claude"), c.want) << c.dir << " PATH=" << c.path;
  }
}

// ---- The hook command and small parsers ----

TEST(SetupCommandTest, QuotesOnlyWhatAShellWouldSplit) {
  const struct {
    std::string host, exe, command;
  } cases[] = {
      {"host.docker.internal", "/usr/local/bin/lanternfall-hook",
       "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook"},
      {"172.17.0.1", "/opt/a_b/c-d/e+f=g,h@i%j:k",
       "LANTERNFALL_HOST=172.17.0.1 /opt/a_b/c-d/e+f=g,h@i%j:k"},
      {"fe80::1%eth0", "/x", "LANTERNFALL_HOST=fe80::1%eth0 /x"},
      {"h", "/home/me/My Tools/lanternfall-hook",
       "LANTERNFALL_HOST=h '/home/me/My Tools/lanternfall-hook'"},
      {"h", "/it's/lanternfall-hook", "LANTERNFALL_HOST=h '/it'\\''s/lanternfall-hook'"},
      {"h;rm -rf ~", "/a$(b)`c`", "LANTERNFALL_HOST='h;rm -rf ~' '/a$(b)`c`'"},
      {"h", "/a\nb", "LANTERNFALL_HOST=h '/a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(hookCommand(c.host, c.exe), c.command);
}

TEST(SetupCommandTest, GatewayFromRoutes) {
  const struct {
    std::string routes, gateway;
  } cases[] = {
      {"default via 172.17.0.1 dev eth0 \n", "172.17.0.1"},
      {"default via fe80::1 dev eth0 proto ra metric 1024\n", "fe80::1"},
      {"default dev wg0 scope link\n", ""},
      {"", ""},
      {"default via", ""},
      {"default\tvia\t10.0.0.1\ndefault via 10.0.0.2 dev eth1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayFromRoutes(c.routes), c.gateway) << c.routes;
}

TEST(SetupCommandTest, ProbePort) {
  const struct {
    std::string value;
    long long port;
  } cases[] = {
      {"", 17891},      {"abc", 17891},
      {"80", 80},       {"+80", 80},
      {"-5", -5},       {"0", 0},
      {"70000", 70000}, {" 80", 17891},
      {"80 ", 17891},   {"8o", 17891},
      {"+", 17891},     {"-", 17891},
      {"+-5", 17891},   {"99999999999999999999", 17891},
      {"0x50", 17891},
  };
  for (const auto& c : cases) EXPECT_EQ(probePort(c.value), c.port) << c.value;
}

TEST(SetupCommandTest, OwnExecutablePathIsTheRunningBinary) {
  const std::optional<std::string> exe = readLink("/proc/self/exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(ownExecutablePath("ignored"), *exe);
}

// ---- --setup end to end, in a bare root that looks like a container ----

const std::string kHeader = "Lanternfall Docker Setup\n========================\n";
const std::string kNoHost =
    "✗ Not running inside a container\n"
    "  --setup is for Docker/Podman containers only.\n"
    "  On macOS, Lanternfall configures hooks automatically.\n";
const std::string kNoCli =
    "\n✗ No supported CLI tools found\n"
    "  Install Claude Code, Codex, or Gemini CLI first\n";
const std::string kDone = "\nSetup complete. Start a Claude Code session to test.\n";

// clang-format off
#define REQUIRE_CHROOT() \
  if (!e2e::chrootWorks()) GTEST_SKIP() << "needs root and chroot() to run setup in a container-like root"
// The stand-in `ip` is run by a static busybox (Debian: busybox-static).
#define REQUIRE_BUSYBOX() \
  REQUIRE_CHROOT();       \
  if (::access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs a static /bin/busybox"
// clang-format on

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  const std::string data = e2e::readFile(from);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  if (fd >= 0) ::close(fd);
  return ok && !data.empty();
}

// The static program at /bin/lanternfall-hook, a home at /home/u, name lookups from /etc/hosts
// only (so nothing leaves the machine), and whatever a test adds.
class ContainerRoot {
 public:
  ContainerRoot() {
    write("etc/nsswitch.conf", "hosts: files\n");
    write("etc/hosts", "127.0.0.1 localhost\n");
    ::mkdir(path("home").c_str(), 0755);
    ::mkdir(path("home/u").c_str(), 0755);
    ::mkdir(path("bin").c_str(), 0755);
    EXPECT_TRUE(copyFile(LANTERNFALL_STATIC_BIN, path("bin/lanternfall-hook"), 0755));
  }

  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::string home(const std::string& rel) const { return path("home/u/" + rel); }
  void write(const std::string& rel, const std::string& content) const { dir_.write(rel, content); }
  void mkdir(const std::string& rel) const { EXPECT_EQ(::mkdir(path(rel).c_str(), 0755), 0); }

  void dockerenv() const { write(".dockerenv", ""); }
  void resolvable() const {
    write("etc/hosts", "127.0.0.1 localhost\n127.0.0.1 host.docker.internal\n");
  }
  // A stand-in `ip` that prints `routes` and ends with `status`.
  void ip(const std::string& routes, int status = 0) const {
    if (::access(path("bin/busybox").c_str(), X_OK) != 0) {
      EXPECT_TRUE(copyFile("/bin/busybox", path("bin/busybox"), 0755));
      EXPECT_EQ(::symlink("busybox", path("bin/sh").c_str()), 0);
    }
    write("bin/ip",
          "#!/bin/sh\nprintf '%s' '" + routes + "'\nexit " + std::to_string(status) + "\n");
    EXPECT_EQ(::chmod(path("bin/ip").c_str(), 0755), 0);
  }
  // Every agent CLI's directory, with hand-edited settings.
  void agentClis() const {
    write("home/u/.claude/settings.json", dataFile("claude-settings.jsonc"));
    write("home/u/.codex/hooks.json", dataFile("codex-hooks.jsonc"));
    write("home/u/.gemini/settings.json",
          "{\n  // Gemini CLI\n  \"theme\": \"Dracula\",\n  \"hooks\": {},\n}\n");
  }

  // Runs --setup in the root; with `mountProc`, under a fresh /proc in a mount namespace of its
  // own, which keeps the mount away from this machine.
  e2e::RunResult setup(std::map<std::string, std::optional<std::string>> env = {},
                       bool mountProc = false) const {
    env.emplace("HOME", "/home/u");
    env.emplace("PATH", "/bin");
    return e2e::run({.args = {"--setup"},
                     .env = env,
                     .timeoutSeconds = 20,
                     .program = "/bin/lanternfall-hook",
                     .root = dir_.path(),
                     .mountProc = mountProc});
  }

 private:
  e2e::TempDir dir_;
};

std::string configuredRun(const std::string& host, const std::string& configured,
                          const std::string& probe) {
  return kHeader + "✓ Docker host: " + host + "\n✓ Configured " + configured + "\n" + probe + kDone;
}

std::string unreachable(const std::string& address) {
  return "⚠ Cannot reach Lanternfall at " + address +
         "\n  Make sure Lanternfall is running on your Mac\n";
}

TEST(SetupCommandE2ETest, NeedsAHomeDirectory) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const e2e::RunResult r = root.setup({{"HOME", home}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kHeader + "✗ Cannot determine home directory\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(SetupCommandE2ETest, NoHostWritesNothing) {
  REQUIRE_CHROOT();
  const struct {
    const char* name;
    std::function<void(const ContainerRoot&)> arrange;
  } cases[] = {
      {"no container marker", [](const ContainerRoot& r) { r.resolvable(); }},
      {"cgroups of no container runtime",
       [](const ContainerRoot& r) {
         r.resolvable();
         r.write("proc/1/cgroup", "0::/init.scope\n");
       }},
      {"container without host name or ip", [](const ContainerRoot& r) { r.dockerenv(); }},
  };
  for (const auto& c : cases) {
    ContainerRoot root;
    root.agentClis();
    c.arrange(root);
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, kHeader + kNoHost) << c.name;
    EXPECT_EQ(e2e::readFile(root.home(".claude/settings.json")), dataFile("claude-settings.jsonc"));
    EXPECT_EQ(listDir(root.home(".codex")), std::vector<std::string>{"hooks.json"});
  }
}

TEST(SetupCommandE2ETest, ContainerMarkersWithoutAgentClis) {
  REQUIRE_CHROOT();
  const struct {
    std::string file, content;
  } markers[] = {
      {".dockerenv", ""},
      {"run/.containerenv", "engine=\"podman-4.3.1\"\n"},
      {"proc/1/cgroup", "0::/system.slice/docker-3f2a.scope\n"},
      {"proc/1/cgroup", "12:pids:/system.slice/containerd.service\n"},
      {"proc/1/cgroup", "0::/kubepods/burstable/pod1234\n"},
  };
  for (const auto& marker : markers) {
    ContainerRoot root;
    root.resolvable();
    root.write(marker.file, marker.content);
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1) << marker.file << ": " << marker.content;
    EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" + kNoCli) << marker.content;
    EXPECT_EQ(listDir(root.path("home/u")), std::vector<std::string>{});
  }
}

TEST(SetupCommandE2ETest, ConfiguresEveryAgentCliAndReportsAnUnreachableApp) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.agentClis();
  const std::string port = std::to_string(e2e::refusedPort());
  const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configuredRun("host.docker.internal", "3 CLI(s): Claude Code, Codex, Gemini CLI",
                                 unreachable("host.docker.internal:" + port)));
  EXPECT_EQ(r.err, "");

  // Without /proc the program names itself by argv[0].
  const std::string claude = e2e::readFile(root.home(".claude/settings.json"));
  const std::string codex = e2e::readFile(root.home(".codex/hooks.json"));
  const std::string gemini = e2e::readFile(root.home(".gemini/settings.json"));
  EXPECT_EQ(claude, replaceAll(dataFile("claude-settings.json"), "/usr/local/bin/lanternfall-hook",
                               "/bin/lanternfall-hook"));
  EXPECT_EQ(codex, replaceAll(dataFile("codex-hooks.json"), "/usr/local/bin/lanternfall-hook",
                              "/bin/lanternfall-hook"));
  const std::optional<json::Object> geminiDoc =
      readSettingsLenient(root.home(".gemini/settings.json"));
  ASSERT_TRUE(geminiDoc);
  EXPECT_EQ(json::stringValue(*geminiDoc, "theme"), "Dracula");
  const json::Object* hooks = json::objectOrNone(*geminiDoc, "hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->size(), 6u);
  for (const char* event :
       {"BeforeAgent", "AfterAgent", "BeforeTool", "AfterTool", "SessionStart", "SessionEnd"}) {
    const json::Value* groups = hooks->find(event);
    ASSERT_NE(groups, nullptr) << event;
    EXPECT_EQ(json::writeCompact(*groups),
              "[{\"hooks\":[{\"command\":\"LANTERNFALL_HOST=host.docker.internal "
              "/bin/lanternfall-hook --source gemini\",\"type\":\"command\"}]}]");
  }

  // A second run finds its own handlers and writes the same files again.
  EXPECT_EQ(root.setup({{"LANTERNFALL_PORT", port}}).out, r.out);
  EXPECT_EQ(e2e::readFile(root.home(".claude/settings.json")), claude);
  EXPECT_EQ(e2e::readFile(root.home(".codex/hooks.json")), codex);
  EXPECT_EQ(e2e::readFile(root.home(".gemini/settings.json")), gemini);
}

TEST(SetupCommandE2ETest, ProbesTheAppWithoutSendingAnything) {
  REQUIRE_CHROOT();
  e2e::FakeDesktop desktop({"--tcp", "0"});
  const std::string port = std::to_string(desktop.ports().at(0));
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            configuredRun("host.docker.internal", "1 CLI(s): Claude Code",
                          "✓ Connected to Lanternfall at host.docker.internal:" + port + "\n"));
  EXPECT_TRUE(desktop.records(1, 0.3).empty());
}

TEST(SetupCommandE2ETest, FallsBackToTheDefaultGateway) {
  REQUIRE_BUSYBOX();
  e2e::FakeDesktop desktop({"--tcp", "0"});
  const std::string port = std::to_string(desktop.ports().at(0));
  const struct {
    std::string routes, host, probe;
  } cases[] = {
      {"default via 127.0.0.1 dev eth0 proto dhcp src 127.0.0.5 metric 100\n", "127.0.0.1",
       "✓ Connected to Lanternfall at 127.0.0.1:" + port + "\n"},
      // An IPv6 gateway: bare in the command, in brackets in the probe address.
      {"default via ::1 dev lo metric 1024 pref medium\n", "::1", unreachable("[::1]:" + port)},
  };
  for (const auto& c : cases) {
    ContainerRoot root;
    root.write("run/.containerenv", "");
    root.ip(c.routes);
    root.mkdir("home/u/.claude");
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, configuredRun(c.host, "1 CLI(s): Claude Code", c.probe));
    EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                  .find("\"command\": \"LANTERNFALL_HOST=" + c.host + " /bin/lanternfall-hook\""),
              std::string::npos)
        << c.host;
  }
}

TEST(SetupCommandE2ETest, NoDefaultRouteIsNoHost) {
  REQUIRE_BUSYBOX();
  const struct {
    std::string routes;
    int status;
  } cases[] = {
      {"", 0},
      {"default dev wg0 scope link\n", 0},
      {"default via 127.0.0.1 dev eth0\n", 1},  // what a failing ip printed does not count
  };
  for (const auto& c : cases) {
    ContainerRoot root;
    root.dockerenv();
    root.ip(c.routes, c.status);
    root.agentClis();
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1) << c.routes;
    EXPECT_EQ(r.out, kHeader + kNoHost) << c.routes;
    EXPECT_EQ(e2e::readFile(root.home(".claude/settings.json")), dataFile("claude-settings.jsonc"));
  }
}

TEST(SetupCommandE2ETest, ProbePortFromTheEnvironment) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.codex");
  const struct {
    std::optional<std::string> value;
    std::string address;
  } cases[] = {
      {std::nullopt, "host.docker.internal:17891"},
      {"", "host.docker.internal:17891"},
      {"port", "host.docker.internal:17891"},
      {"70000", "host.docker.internal:70000"},
      {"-1", "host.docker.internal:-1"},
      {"0", "host.docker.internal:0"},
  };
  for (const auto& c : cases) {
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", c.value}});
    EXPECT_EQ(r.status, 0) << c.address;
    if (c.address.ends_with(":17891")) {
      // Something on this machine might answer at the default port; only the address matters.
      EXPECT_NE(r.out.find("Lanternfall at " + c.address + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out,
                configuredRun("host.docker.internal", "1 CLI(s): Codex", unreachable(c.address)));
    }
  }
}

TEST(SetupCommandE2ETest, FailedMergesLeaveTheirCliOut) {
  REQUIRE_CHROOT();
  {
    ContainerRoot root;
    root.dockerenv();
    root.resolvable();
    root.agentClis();
    root.write("home/u/.codex/hooks.json", "{\"hooks\": [1 2]}\n");
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n✓ Configured 2 CLI(s): Claude Code, Gemini CLI\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::readFile(root.home(".codex/hooks.json")), "{\"hooks\": [1 2]}\n");
  }
  {
    ContainerRoot root;
    root.dockerenv();
    root.resolvable();
    root.mkdir("home/u/.claude");
    root.mkdir("home/u/.claude/settings.json");
    root.mkdir("home/u/.gemini");
    root.write("home/u/.gemini/settings.json", "// nothing but a comment\n");
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1);
    const std::string path = "/home/u/.claude/settings.json";
    EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n  ✗ Failed to write " + path +
                         ": open " + path + ": is a directory\n" + kNoCli);
    EXPECT_EQ(e2e::readFile(root.home(".gemini/settings.json")), "// nothing but a comment\n");
  }
}

TEST(SetupCommandE2ETest, AgentCliFoundByItsExecutable) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.write("usr/bin/gemini", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(root.path("usr/bin/gemini").c_str(), 0755), 0);
  const std::string port = std::to_string(e2e::refusedPort());
  // Met first in a relative entry of PATH, it does not count.
  e2e::RunResult r = root.setup({{"PATH", "usr/bin:/usr/bin"}, {"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" + kNoCli);

  r = root.setup({{"PATH", "/bin:/usr/bin"}, {"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configuredRun("host.docker.internal", "1 CLI(s): Gemini CLI",
                                 unreachable("host.docker.internal:" + port)));
  EXPECT_EQ(statOf(root.home(".gemini")).st_mode & 07777, 0755u);
  EXPECT_NE(e2e::readFile(root.home(".gemini/settings.json")).find("--source gemini"),
            std::string::npos);
}

TEST(SetupCommandE2ETest, NamesItselfWithoutTheDeletedMark) {
  REQUIRE_CHROOT();
  if (e2e::emulated()) {
    GTEST_SKIP() << "qemu-user answers readlink(/proc/self/exe) itself, so a planted link cannot "
                    "stand in for a binary replaced while it runs";
  }
  // A binary replaced while it runs: the kernel's " (deleted)" mark is not part of the path, and
  // a path a shell would split is quoted.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  root.mkdir("proc");
  root.mkdir("proc/self");
  ASSERT_EQ(::symlink("/opt/Lanternfall Hook/lanternfall-hook (deleted)",
                      root.path("proc/self/exe").c_str()),
            0);
  ASSERT_EQ(root.setup({{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}).status, 0);
  EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                .find("\"command\": \"LANTERNFALL_HOST=host.docker.internal "
                      "'/opt/Lanternfall Hook/lanternfall-hook'\""),
            std::string::npos);
}

TEST(SetupCommandE2ETest, NamesItselfByTheRunningExecutable) {
  REQUIRE_CHROOT();
  // With the real /proc, the path is the binary's own, not the link it was started through.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  root.mkdir("proc");
  root.mkdir("opt");
  root.mkdir("opt/lf");
  ASSERT_EQ(::rename(root.path("bin/lanternfall-hook").c_str(),
                     root.path("opt/lf/lanternfall-hook").c_str()),
            0);
  ASSERT_EQ(::symlink("/opt/lf/lanternfall-hook", root.path("bin/lanternfall-hook").c_str()), 0);
  const e2e::RunResult r =
      root.setup({{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}, /*mountProc=*/true);
  if (r.status == e2e::kCannotPrepare) GTEST_SKIP() << "cannot mount /proc here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                .find("\"command\": \"LANTERNFALL_HOST=host.docker.internal "
                      "/opt/lf/lanternfall-hook\""),
            std::string::npos);
}

}  // namespace
}  // namespace lanternfall

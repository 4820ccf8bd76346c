#include "settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "fd.h"
#include "hooks.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::inChild;
using kit::kSkipped;
using kit::listDir;
using kit::Outcome;
using kit::statOf;

constexpr char kCommand[] = "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook";

// The writes are watched through the nested merge, the way setup makes them.
Outcome nested(const std::string& path, const kit::ChildOptions& options = {}) {
  return inChild([&] { return mergeNestedHooks(path, kCommand, {{"Stop"}}); }, options);
}

// ---- Reading ----

TEST(SettingsReadTest, StripJSONComments) {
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

TEST(SettingsReadTest, StripTrailingCommas) {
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

TEST(SettingsReadTest, LenientRead) {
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

TEST(SettingsReadTest, TellsWhatItFound) {
  e2e::TempDir dir;
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/adir").c_str(), 0755), 0);
  using State = SettingsRead::State;
  const struct {
    std::string path;
    State state;
    std::string reason, compact;
  } cases[] = {
      {dir.path() + "/missing.json", State::kMissing, "", "{}"},
      {dir.write("file", "x") + "/below-a-file.json", State::kMissing, "", "{}"},
      {dir.path() + "/adir", State::kMissing, "", "{}"},
      {fifo, State::kUnreadable, "not a regular file", "{}"},
      {dir.write("null.json", "null"), State::kRead, "", "{}"},
      {dir.write("ok.json", "{\"a\": 1,} // c"), State::kRead, "", R"({"a":1})"},
      // Some editors begin a file with a byte order mark; Claude Code reads such a file.
      {dir.write("bom.json", "\xEF\xBB\xBF{\"a\": 1}\n"), State::kRead, "", R"({"a":1})"},
      {dir.write("bom-null.json", "\xEF\xBB\xBFnull"), State::kRead, "", "{}"},
      // Where the text stops being JSON, in lines and characters of the file as its user sees
      // it: after the byte order mark, counting what the comments and commas filters dropped.
      {dir.write("syntax.json", "{\"model\": }"), State::kUnparsable,
       "it stops being JSON at line 1, column 11", "{}"},
      {dir.write("bom-syntax.json", "\xEF\xBB\xBF{\"model\": }"), State::kUnparsable,
       "it stops being JSON at line 1, column 11", "{}"},
      {dir.write("later.json", "{\n  /* a\n  b */ \"x\": [1,],\r\n  \"é\": tru\n}"),
       State::kUnparsable, "it stops being JSON at line 4, column 11", "{}"},
      {dir.write("twice.json", "{\"a\": 1}{}"), State::kUnparsable,
       "it stops being JSON at line 1, column 9", "{}"},
      {dir.write("huge.json", "{\"n\": 1e400}"), State::kUnparsable,
       "it stops being JSON at line 1, column 7", "{}"},
      {dir.write("cut.json", "{\"a\": 1\n"), State::kUnparsable,
       "it ends before its JSON does, at line 2, column 1", "{}"},
      {dir.write("empty.json", ""), State::kUnparsable, "it is empty", "{}"},
      {dir.write("blank.json", "\xEF\xBB\xBF \n"), State::kUnparsable, "it is empty", "{}"},
      {dir.write("comments.json", "// none yet\n"), State::kUnparsable, "it holds only comments",
       "{}"},
      {dir.write("list.json", "[]"), State::kUnparsable, "it holds a list, not an object", "{}"},
      {dir.write("string.json", "\"{}\""), State::kUnparsable, "it holds a string, not an object",
       "{}"},
  };
  for (const auto& c : cases) {
    const SettingsRead read = readSettings(c.path);
    EXPECT_EQ(read.state, c.state) << c.path;
    EXPECT_EQ(read.reason, c.reason) << c.path;
    EXPECT_EQ(json::writeCompact(json::Value(read.document)), c.compact) << c.path;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string secret = dir.write("secret.json", "{}");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const Outcome outcome = inChild(
      [&] {
        const SettingsRead read = readSettings(secret);
        writeAll(STDOUT_FILENO, read.reason);
        return read.state == SettingsRead::State::kUnreadable;
      },
      {.uid = 65534});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "permission denied");
}

TEST(SettingsReadTest, SliceHelpersKeepOnlyObjects) {
  const std::optional<json::Value> list = json::parse(R"([{"a":1}, 2, "x", null, [], {"b":2}])");
  ASSERT_TRUE(list);
  const std::vector<json::Object> objects = toSliceOfMaps(&*list);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(json::writeCompact(json::Value(toAnySlice(objects))), R"([{"a":1},{"b":2}])");
  const json::Value notList(json::Object{});
  EXPECT_TRUE(toSliceOfMaps(&notList).empty());
  EXPECT_TRUE(toSliceOfMaps(nullptr).empty());
}

// ---- Writing ----

TEST(SettingsWriteTest, ReplacesTheFileWholeKeepingItsModeAndLinks) {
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

TEST(SettingsWriteTest, FullDiskLeavesTheOldFileIntact) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  e2e::TempDir dir;
  const std::string mnt = dir.path() + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const std::string path = mnt + "/settings.json";
  const std::string original = "{\"model\": \"opus\"}\n";
  // A one-page tmpfs, filled up beside the settings file so that only the old text fits. The
  // mount lives in the child's own namespace, so the child also checks the file afterwards.
  auto prepare = [&] {
    if (!kit::privateMounts() || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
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
        const bool written = mergeNestedHooks(path, kCommand, {{"Stop"}, {"PreToolUse"}});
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

TEST(SettingsWriteTest, BindMountedFileIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
  // Docker users often mount the host's settings file alone; it cannot be renamed over.
  e2e::TempDir dir;
  const std::string source = dir.write("host/settings.json", "{\"model\": \"opus\"}");
  const std::string path = dir.write("container/.claude/settings.json", "{}");
  const Outcome outcome =
      nested(path, {.prepare = [&] {
               return kit::privateMounts() &&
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

TEST(SettingsWriteTest, SettingsThatCannotBeReadAreNeverOverwritten) {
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
  const Outcome outcome = nested(path, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(e2e::readFile(path), "{\"theme\": \"dark\"}");
}

TEST(SettingsWriteTest, HardLinkedSettingsAreWrittenThroughTheLink) {
  e2e::TempDir dir;
  const std::string path = dir.write(".claude/settings.json", "{\"model\": \"opus\"}");
  const std::string other = dir.path() + "/backup.json";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  ASSERT_EQ(nested(path).status, 0);
  EXPECT_EQ(statOf(path).st_ino, statOf(other).st_ino);
  EXPECT_NE(e2e::readFile(other).find("lanternfall-hook"), std::string::npos);
}

TEST(SettingsWriteTest, OtherUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  e2e::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Read-only for us in a directory we cannot write: the in-place write reports it and the file
  // stays as it was.
  const std::string readOnly = dir.write("ro/settings.json", "{\"a\": 1}");
  Outcome outcome = nested(readOnly, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "  ✗ Failed to write " + readOnly + ": open " + readOnly + ": permission denied\n");
  EXPECT_EQ(e2e::readFile(readOnly), "{\"a\": 1}");

  // Writable for us, but its directory is not: no file can be made beside it, so it is written
  // in place, keeping its inode and owner.
  const std::string shared = dir.write("shared/settings.json", "{\"a\": 1}");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  const ino_t inode = statOf(shared).st_ino;
  outcome = nested(shared, {.uid = kNobody});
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
  outcome = nested(own, {.uid = kNobody});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "  ✗ Failed to write " + own + ": open " + own + ": permission denied\n");
  EXPECT_EQ(e2e::readFile(own), "{}");

  // Root writing a user's file keeps the user as its owner.
  ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
  EXPECT_EQ(nested(own).status, 0);
  EXPECT_EQ(statOf(own).st_uid, kNobody);
  EXPECT_EQ(statOf(own).st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace lanternfall

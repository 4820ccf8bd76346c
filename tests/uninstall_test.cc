#include "uninstall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codex.h"
#include "e2e.h"
#include "settings.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::ContainerRoot;
using kit::dataFile;
using kit::PlainHome;
using kit::statOf;

const std::string kHeader = "Lanternfall Uninstall\n=====================\n";
const std::string kComplete =
    "\nUninstall complete. Restart running agent sessions so they stop calling the hook.\n";
const std::string kNothing = kHeader + "✓ Nothing to remove: no agent CLI runs lanternfall-hook\n";
const std::string kIncomplete =
    "\n✗ Uninstall incomplete: fix the files above and run --uninstall again.\n";

// The value of a hand-edited settings text, comments and trailing commas allowed.
json::Value lenientValue(const std::string& text) {
  return kit::jsonValue(stripTrailingCommas(stripJSONComments(text)));
}

struct File {
  std::string rel, text;
};

// Each settings file setup writes, as a user might keep it before setup.
const std::vector<File> kUsersFiles = {
    {".claude/settings.json", dataFile("claude-settings-user.jsonc")},
    {".codex/hooks.json",
     R"({"model": "gpt-5", "hooks": {"PostToolUse": [{"matcher": "Bash", "hooks": [)"
     R"({"type": "command", "command": "~/bin/lint", "timeout": 30}]}]}})"},
    {".gemini/settings.json", "{\"theme\": \"Dracula\"}\n"},
    {".cursor/hooks.json", dataFile("cursor-hooks-user.jsonc")},
    {".factory/hooks.json", dataFile("droid-hooks-user.jsonc")},
    {".factory/settings.json", dataFile("droid-settings.jsonc")},
};

std::string removedLine(const std::string& name, size_t count, const std::string& path) {
  return "✓ " + name + ": removed " + std::to_string(count) + " hook(s) from " + path + "\n";
}

// Claude Code's status line: the user's own command given back, or ours taken out.
std::string statusLineBack(const std::string& path) {
  return "✓ Claude Code: gave the status line in " + path + " back to your own command\n";
}
std::string statusLineGone(const std::string& path) {
  return "✓ Claude Code: removed the status line from " + path + "\n";
}

TEST(UninstallE2ETest, SetupThenUninstallGivesTheFilesBack) {
  PlainHome h;
  for (const File& file : kUsersFiles) h.write(file.rel, file.text);
  const e2e::RunResult setup = h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "0"}});
  ASSERT_EQ(setup.status, 0) << setup.out;
  ASSERT_NE(setup.out.find("✓ Configured 5 CLI(s)"), std::string::npos) << setup.out;

  e2e::RunResult r = h.run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kHeader + removedLine("Claude Code", 9, h.home(".claude/settings.json")) +
                       statusLineBack(h.home(".claude/settings.json")) +
                       removedLine("Codex", 6, h.home(".codex/hooks.json")) +
                       kit::codexTrustKept() +
                       removedLine("Gemini CLI", 6, h.home(".gemini/settings.json")) +
                       removedLine("Cursor", 18, h.home(".cursor/hooks.json")) +
                       removedLine("droid", 9, h.home(".factory/hooks.json")) + kComplete);
  for (const File& file : kUsersFiles) {
    EXPECT_TRUE(lenientValue(e2e::readFile(h.home(file.rel))) == lenientValue(file.text))
        << file.rel;
  }
  // Setup wrote droid's hooks.json, so its settings.json was never rewritten: comments and all.
  EXPECT_EQ(e2e::readFile(h.home(".factory/settings.json")), dataFile("droid-settings.jsonc"));

  // A second run finds nothing, and rewrites nothing.
  std::vector<struct stat> before;
  for (const File& file : kUsersFiles) before.push_back(statOf(h.home(file.rel)));
  std::vector<std::string> texts;
  for (const File& file : kUsersFiles) texts.push_back(e2e::readFile(h.home(file.rel)));
  r = h.run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kNothing);
  for (size_t i = 0; i < kUsersFiles.size(); ++i) {
    const struct stat after = statOf(h.home(kUsersFiles[i].rel));
    EXPECT_EQ(after.st_ino, before[i].st_ino) << kUsersFiles[i].rel;
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << kUsersFiles[i].rel;
    EXPECT_EQ(e2e::readFile(h.home(kUsersFiles[i].rel)), texts[i]) << kUsersFiles[i].rel;
  }
}

TEST(UninstallE2ETest, FilesSetupCreatedAreLeftAsAnEmptyDocument) {
  PlainHome h;
  for (const char* dir : {".claude", ".codex", ".gemini", ".cursor", ".factory"}) h.mkdir(dir);
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "0"}}).status, 0);
  const e2e::RunResult r = h.run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + removedLine("Claude Code", 9, h.home(".claude/settings.json")) +
                       statusLineGone(h.home(".claude/settings.json")) +
                       removedLine("Codex", 6, h.home(".codex/hooks.json")) +
                       kit::codexTrustKept() +
                       removedLine("Gemini CLI", 6, h.home(".gemini/settings.json")) +
                       removedLine("Cursor", 18, h.home(".cursor/hooks.json")) +
                       removedLine("droid", 9, h.home(".factory/settings.json")) + kComplete);
  // Files are never deleted: what setup made from nothing is left empty (Cursor's keeps its
  // version).
  for (const char* rel : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json",
                          ".factory/settings.json"}) {
    EXPECT_EQ(e2e::readFile(h.home(rel)), "{}\n") << rel;
  }
  EXPECT_EQ(e2e::readFile(h.home(".cursor/hooks.json")), "{\n  \"version\": 1\n}\n");
}

TEST(UninstallE2ETest, InsideAContainer) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  for (const File& file : kUsersFiles) root.write("home/u/" + file.rel, file.text);
  ASSERT_EQ(root.setup({{"LANTERNFALL_PORT", "0"}}).status, 0);
  const e2e::RunResult r = root.run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + removedLine("Claude Code", 9, "/home/u/.claude/settings.json") +
                       statusLineBack("/home/u/.claude/settings.json") +
                       removedLine("Codex", 6, "/home/u/.codex/hooks.json") +
                       kit::codexTrustKept() +
                       removedLine("Gemini CLI", 6, "/home/u/.gemini/settings.json") +
                       removedLine("Cursor", 18, "/home/u/.cursor/hooks.json") +
                       removedLine("droid", 9, "/home/u/.factory/hooks.json") + kComplete);
  for (const File& file : kUsersFiles) {
    EXPECT_TRUE(lenientValue(e2e::readFile(root.home(file.rel))) == lenientValue(file.text))
        << file.rel;
  }
}

TEST(UninstallE2ETest, FilesItCannotReadOrParseAreLeftAlone) {
  const struct {
    std::string rel, name, reason;
  } cases[] = {
      {".claude/settings.json", "Claude Code", "cannot parse"},
      {".codex/hooks.json", "Codex", "cannot parse"},
      {".gemini/settings.json", "Gemini CLI", "cannot parse"},
      {".cursor/hooks.json", "Cursor", "cannot parse"},
      {".factory/hooks.json", "droid", "cannot parse"},
      {".factory/settings.json", "droid", "cannot parse"},
  };
  const std::string broken = "{\"hooks\": {\"Stop\": [\n";
  for (const auto& c : cases) {
    PlainHome h;
    h.mkdir(".claude");
    ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "0"}}).status, 0);
    const bool claude = c.rel == ".claude/settings.json";
    h.write(c.rel, broken);
    const e2e::RunResult r = h.run({"--uninstall"});
    EXPECT_EQ(r.status, 1) << c.rel;
    // The other files are still cleaned.
    EXPECT_EQ(r.out, kHeader +
                         (claude ? ""
                                 : removedLine("Claude Code", 9, h.home(".claude/settings.json")) +
                                       statusLineGone(h.home(".claude/settings.json"))) +
                         "✗ " + c.name + ": cannot parse " + h.home(c.rel) +
                         " (it ends before its JSON does, at line 2, column 1); left as it is\n" +
                         kIncomplete)
        << c.rel;
    EXPECT_EQ(e2e::readFile(h.home(c.rel)), broken) << c.rel;
  }

  // A fifo is not read (nor waited on); a directory holds no settings.
  PlainHome h;
  h.mkdir(".cursor");
  ASSERT_EQ(::mkfifo(h.home(".cursor/hooks.json").c_str(), 0644), 0);
  h.mkdir(".claude");
  h.mkdir(".claude/settings.json");
  const e2e::RunResult r = h.run({"--uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader + "✗ Cursor: cannot read " + h.home(".cursor/hooks.json") +
                       " (not a regular file); left as it is\n" + kIncomplete);
}

TEST(UninstallE2ETest, AFileThatCannotBeWrittenFailsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  PlainHome h;
  h.mkdir(".claude");
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "0"}}).status, 0);
  const std::string path = h.home(".claude/settings.json");
  const std::string text = e2e::readFile(path);
  // Readable for another user, but not writable by them, nor is its directory.
  ASSERT_EQ(::chmod(h.path("").c_str(), 0755), 0);
  const kit::Outcome outcome = kit::inChild(
      [&] {
        ::setenv("HOME", h.home().c_str(), 1);
        return runUninstall({}) == 0;
      },
      {.uid = 65534});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, kHeader + "✗ Claude Code: failed to write " + path + ": open " + path +
                             ": permission denied\n" + kIncomplete);
  EXPECT_EQ(e2e::readFile(path), text);
}

}  // namespace
}  // namespace lanternfall

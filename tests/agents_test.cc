#include "agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "codex.h"
#include "cursor.h"
#include "e2e.h"

namespace lanternfall {
namespace {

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

TEST(AgentsFindTest, DirOrBinaryExists) {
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

TEST(AgentsTableTest, RowsAndTheirFiles) {
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  buildCursorEventMap();
  const std::vector<AgentCli> clis = agentClis();
  std::vector<std::string_view> names;
  for (const AgentCli& cli : clis) names.push_back(cli.displayName);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Claude Code", "Codex", "Gemini CLI", "Cursor",
                                                  "droid"}));
  EXPECT_EQ(agentCliList(), "Claude Code, Codex, Gemini CLI, Cursor, or droid");
  EXPECT_EQ(commandFor(clis[0], "X=h /bin/lh"), "X=h /bin/lh");
  EXPECT_EQ(commandFor(clis[4], "/bin/lh --host d"), "/bin/lh --host d --source droid");

  // Cursor gets every event the relay knows how to reshape, and nothing else.
  const AgentCli& cursor = clis[3];
  ASSERT_EQ(cursor.events.size(), 18u);
  for (const HookEvent& event : cursor.events) {
    EXPECT_NE(lookupCursorEvent(event.name), nullptr) << event.name;
  }

  // droid: its hooks.json when the user keeps one (even as a link not yet made), else the hooks
  // in its settings.json.
  const AgentCli& droid = clis[4];
  e2e::TempDir home;
  EXPECT_EQ(settingsFileToWrite(droid, home.path()).name, "settings.json");
  home.write(".factory/settings.json", "{}");
  EXPECT_EQ(settingsFileToWrite(droid, home.path()).name, "settings.json");
  ASSERT_EQ(::symlink("../dotfiles/droid.json", (home.path() + "/.factory/hooks.json").c_str()), 0);
  EXPECT_EQ(settingsFileToWrite(droid, home.path()).shape, HookShape::kTopLevel);
  EXPECT_EQ(settingsPath(droid, settingsFileToWrite(droid, home.path()), home.path()),
            home.path() + "/.factory/hooks.json");
}

}  // namespace
}  // namespace lanternfall

// Setup run from npx's cache: the copy in ~/.local/bin that the hooks name instead, made safely,
// replaced only when its bytes differ, and left in place by uninstall.
#include "self_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::statOf;
using State = CopyOutcome::State;

TEST(SelfInstallTest, KnowsNpxsCacheByADirectoryNamedSo) {
  const struct {
    const char* path;
    bool inCache;
  } cases[] = {
      {"/root/.npm/_npx/bce20a6a8f25b001/node_modules/lanternfall-hook-linux-x64/bin/"
       "lanternfall-hook",
       true},
      {"/_npx/lanternfall-hook", true},
      {"/usr/lib/node_modules/lanternfall-hook/node_modules/lanternfall-hook-linux-x64/bin/"
       "lanternfall-hook",
       false},
      {"/home/u/my_npx/lanternfall-hook", false},
      {"/home/u/_npx_old/lanternfall-hook", false},
      {"/home/u/bin/_npx", false},  // a program of that name is no cache
      {"_npx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inNpxCache(c.path), c.inCache) << c.path;
  EXPECT_EQ(localCopyPath("/home/u/"), "/home/u/.local/bin/lanternfall-hook");
}

TEST(SelfInstallTest, FindsTheDirectoryOnThePathByNameOrByIdentity) {
  e2e::TempDir dir;
  dir.write("home/.local/bin/.keep", "");
  const std::string bin = dir.path() + "/home/.local/bin";
  ASSERT_EQ(::symlink(bin.c_str(), (dir.path() + "/linked").c_str()), 0);
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {"/usr/bin:" + bin, true},
      {bin + "/:/usr/bin", true},
      {"/usr/bin:" + dir.path() + "//home/./.local/bin", true},
      {dir.path() + "/linked", true},  // the same directory by another name
      {"/usr/bin:/bin", false},
      {"", false},
      {".local/bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(onSearchPath(bin, c.path), c.found) << c.path;
  // Not even from the home directory, where it leads to the same place now.
  char* here = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir((dir.path() + "/home").c_str()), 0);
  EXPECT_FALSE(onSearchPath(bin, ".local/bin"));
  EXPECT_EQ(::chdir(here), 0);
  ::free(here);
}

// A home directory for the copy, and what ends up in ~/.local/bin.
class SelfInstallCopyTest : public ::testing::Test {
 protected:
  std::string target() const { return localCopyPath(home_.path()); }
  std::string bin() const { return home_.path() + "/.local/bin"; }
  std::vector<std::string> binNames() const { return kit::listDir(bin()); }

  e2e::TempDir home_;
};

TEST_F(SelfInstallCopyTest, CreatesTheDirectoryAndAnExecutableCopyWhateverTheUmask) {
  const kit::Outcome child = kit::inChild(
      [&] {
        const CopyOutcome outcome = installCopy("program bytes", target());
        return outcome.state == State::kInstalled && outcome.reason.empty();
      },
      {.umask = 077});
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(e2e::readFile(target()), "program bytes");
  EXPECT_EQ(statOf(target()).st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISREG(statOf(target()).st_mode));
  // New directories follow the umask, as setup's other directories do.
  EXPECT_EQ(statOf(bin()).st_mode & 07777, 0700u);
  EXPECT_EQ(binNames(), std::vector<std::string>{"lanternfall-hook"});
}

TEST_F(SelfInstallCopyTest, LeavesACopyWithTheseBytesAndReplacesOneWithOthers) {
  ASSERT_EQ(installCopy("version one", target()).state, State::kInstalled);
  const struct stat first = statOf(target());

  EXPECT_EQ(installCopy("version one", target()).state, State::kUpToDate);
  EXPECT_EQ(statOf(target()).st_ino, first.st_ino);
  EXPECT_EQ(statOf(target()).st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(statOf(target()).st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // A hook still running the old copy keeps its file: the new one takes the name by a rename.
  ASSERT_EQ(::link(target().c_str(), (home_.path() + "/running").c_str()), 0);
  EXPECT_EQ(installCopy("version two", target()).state, State::kReplaced);
  EXPECT_EQ(e2e::readFile(target()), "version two");
  EXPECT_EQ(e2e::readFile(home_.path() + "/running"), "version one");
  EXPECT_NE(statOf(target()).st_ino, first.st_ino);

  // The same bytes that no longer run are no copy for a hook.
  ASSERT_EQ(::chmod(target().c_str(), 0644), 0);
  EXPECT_EQ(installCopy("version two", target()).state, State::kReplaced);
  EXPECT_EQ(statOf(target()).st_mode & 07777, 0755u);
  EXPECT_EQ(binNames(), std::vector<std::string>{"lanternfall-hook"});
}

TEST_F(SelfInstallCopyTest, ReplacesAPlantedLinkAndNeverWritesThroughIt) {
  const std::string victim = home_.write("victim", "keep me");
  ::chmod(victim.c_str(), 0755);
  home_.write(".local/bin/.keep", "");
  ASSERT_EQ(::unlink((bin() + "/.keep").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), target().c_str()), 0);

  EXPECT_EQ(installCopy("program bytes", target()).state, State::kReplaced);
  EXPECT_EQ(e2e::readFile(victim), "keep me");
  EXPECT_TRUE(S_ISREG(statOf(target()).st_mode));
  EXPECT_EQ(e2e::readFile(target()), "program bytes");

  // A link to these very bytes runs them: it is left as it is.
  ASSERT_EQ(::unlink(target().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), target().c_str()), 0);
  EXPECT_EQ(installCopy("keep me", target()).state, State::kUpToDate);
  EXPECT_TRUE(S_ISLNK(statOf(target()).st_mode));
}

TEST_F(SelfInstallCopyTest, FailsWithTheReasonAndChangesNothing) {
  {
    // A directory under the program's name.
    home_.write(".local/bin/lanternfall-hook/inside", "x");
    const CopyOutcome outcome = installCopy("program bytes", target());
    EXPECT_EQ(outcome.state, State::kFailed);
    EXPECT_EQ(outcome.reason, "it is a directory");
    EXPECT_EQ(kit::listDir(target()), std::vector<std::string>{"inside"});
    EXPECT_EQ(binNames(), std::vector<std::string>{"lanternfall-hook"});
  }
  {
    // ~/.local is a file, so no directory can be made below it.
    e2e::TempDir other;
    other.write(".local", "not a directory");
    const CopyOutcome outcome = installCopy("program bytes", localCopyPath(other.path()));
    EXPECT_EQ(outcome.state, State::kFailed);
    EXPECT_EQ(outcome.reason, "cannot create " + other.path() + "/.local/bin: not a directory");
    EXPECT_EQ(e2e::readFile(other.path() + "/.local"), "not a directory");
  }
  {
    // A fifo would block a reader; it is no copy and stays.
    e2e::TempDir other;
    other.write(".local/bin/.keep", "");
    ASSERT_EQ(::mkfifo(localCopyPath(other.path()).c_str(), 0644), 0);
    const CopyOutcome outcome = installCopy("program bytes", localCopyPath(other.path()));
    EXPECT_EQ(outcome.state, State::kFailed);
    EXPECT_EQ(outcome.reason, "it is not a regular file");
    EXPECT_TRUE(S_ISFIFO(statOf(localCopyPath(other.path())).st_mode));
  }
}

TEST_F(SelfInstallCopyTest, AReadOnlyDirectoryFailsWithoutATemporaryFileLeft) {
  // As a user of its own: root writes into any directory.
  constexpr uid_t kUser = 65534;
  home_.write(".local/bin/.keep", "");
  const std::string home = home_.path();
  const kit::Outcome child = kit::inChild(
      [&] {
        const CopyOutcome outcome = installCopy("program bytes", target());
        return outcome.state == State::kFailed &&
               outcome.reason == "cannot write in " + bin() + ": permission denied";
      },
      {.uid = ::geteuid() == 0 ? kUser : 0, .prepare = [&] {
         return ::chmod(home.c_str(), 0755) == 0 && ::chmod(bin().c_str(), 0555) == 0;
       }});
  ::chmod(bin().c_str(), 0755);
  ASSERT_NE(child.status, kit::kSkipped);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(binNames(), std::vector<std::string>{".keep"});
}

// The real program run from a directory laid out as npx's cache, with Claude Code installed.
class NpxSetupE2ETest : public ::testing::Test {
 protected:
  NpxSetupE2ETest() {
    home_.mkdir(".claude");
    npx_ = home_.write(
        ".npm/_npx/bce20a6a8f25b001/node_modules/lanternfall-hook-linux-x64/bin/"
        "lanternfall-hook",
        e2e::readFile(LANTERNFALL_STATIC_BIN));
    ::chmod(npx_.c_str(), 0755);
  }

  std::string copy() const { return home_.home(".local/bin/lanternfall-hook"); }

  // Runs the program in npx's cache with `args`; ~/.local/bin on the search path when `onPath`.
  e2e::RunResult run(std::vector<std::string> args, bool onPath = false) const {
    const std::string path = home_.path("bin") + (onPath ? ":" + home_.home(".local/bin") : "");
    return e2e::run({.args = std::move(args),
                     .env = {{"HOME", home_.home()},
                             {"PATH", path},
                             {"LANTERNFALL_SOCKET", socket_},
                             {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}},
                     .program = npx_});
  }

  std::string setupOutput(const std::string& copyLines) const {
    return "Lanternfall SSH Setup\n=====================\n✓ SSH host: devbox\n" + copyLines +
           "✓ Configured 1 CLI(s): Claude Code\n✓ Connected to Lanternfall at " + socket_ +
           "\n\nSetup complete. Start a Claude Code session to test.\n";
  }

  std::string stopCommand() const {
    return kit::firstStopCommand(e2e::readFile(home_.home(".claude/settings.json")));
  }

  kit::PlainHome home_;
  std::string npx_;
  std::string socket_ = home_.path("app.sock");
  e2e::FakeDesktop desktop_{{"--unix", socket_}};
};

TEST_F(NpxSetupE2ETest, InstallsTheCopyTheHooksRunOnceAndSaysWhere) {
  const std::string why = ", which the hooks run: npx's copy goes when npm clears its cache\n";
  const std::string notOnPath =
      "  " + home_.home(".local/bin") +
      " is not on PATH; to run lanternfall-hook yourself, add this line to ~/.profile: export "
      "PATH=\"$HOME/.local/bin:$PATH\"\n";
  e2e::RunResult r = run({"--setup", "--host", "devbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, setupOutput("✓ Installed lanternfall-hook as " + copy() + why + notOnPath));
  EXPECT_EQ(e2e::readFile(copy()), e2e::readFile(LANTERNFALL_STATIC_BIN));
  EXPECT_EQ(statOf(copy()).st_mode & 07777, 0755u);
  EXPECT_EQ(stopCommand(), copy() + " --host devbox");

  // The hook, run as the command says, reaches the app from the copy.
  r = e2e::run({.args = {"--host", "devbox"},
                .stdinData = R"({"hook_event_name":"Stop","session_id":"s1"})",
                .env = {{"HOME", home_.home()}, {"LANTERNFALL_SOCKET", socket_}},
                .program = copy()});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> records = desktop_.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::stringValue(e2e::object(records[0]), "_ssh_host"), "devbox");

  // Again, with ~/.local/bin on the search path: the copy stays as it is, and so do the hooks.
  const struct stat installed = statOf(copy());
  const std::string settings = e2e::readFile(home_.home(".claude/settings.json"));
  r = run({"--setup", "--host", "devbox"}, true);
  EXPECT_EQ(r.out,
            setupOutput("✓ " + copy() + " is this lanternfall-hook already; the hooks run it\n"));
  EXPECT_EQ(statOf(copy()).st_ino, installed.st_ino);
  EXPECT_EQ(e2e::readFile(home_.home(".claude/settings.json")), settings);

  // Another version in the cache replaces it.
  home_.write(".local/bin/lanternfall-hook", "#!/bin/sh\n");
  r = run({"--setup", "--host", "devbox"}, true);
  EXPECT_EQ(r.out, setupOutput("✓ Updated " + copy() + why));
  EXPECT_EQ(e2e::readFile(copy()), e2e::readFile(LANTERNFALL_STATIC_BIN));

  // Uninstall takes the hooks and leaves the program, saying where it is.
  r = e2e::run({.args = {"--uninstall"}, .env = {{"HOME", home_.home()}}, .program = copy()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✓ Kept " + copy() +
                       " (setup's copy for npx): remove it yourself when you no longer need it\n"
                       "\nUninstall complete."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::readFile(copy()), e2e::readFile(LANTERNFALL_STATIC_BIN));
  r = e2e::run({.args = {"--uninstall"}, .env = {{"HOME", home_.home()}}, .program = copy()});
  EXPECT_NE(r.out.find("✓ Kept " + copy()), std::string::npos) << r.out;
}

TEST_F(NpxSetupE2ETest, WithoutACopyTheHooksNameNpxsProgramAndSetupSaysSo) {
  home_.write(".local/bin/lanternfall-hook/inside", "x");
  const e2e::RunResult r = run({"--setup", "--host", "devbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            setupOutput("✗ Cannot install lanternfall-hook as " + copy() +
                        ": it is a directory\n⚠ The hooks run npx's copy instead, which goes when "
                        "npm clears its cache: " +
                        npx_ +
                        "\n  Mend the above and run setup again, or install it for good: npm "
                        "install -g lanternfall-hook\n"));
  EXPECT_EQ(stopCommand(), npx_ + " --host devbox");
  // Uninstall has no copy to speak of.
  const e2e::RunResult u =
      e2e::run({.args = {"--uninstall"}, .env = {{"HOME", home_.home()}}, .program = npx_});
  EXPECT_EQ(u.out.find("Kept"), std::string::npos) << u.out;
}

TEST(SelfInstallE2ETest, OutsideNpxsCacheTheHooksNameTheProgramItself) {
  kit::PlainHome h;
  h.mkdir(".claude");
  const e2e::RunResult r = h.run({"--setup", "--host", "devbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(".local/bin"), std::string::npos) << r.out;
  EXPECT_TRUE(kit::listDir(h.home()) == std::vector<std::string>{".claude"}) << h.home();
}

}  // namespace
}  // namespace lanternfall

// The Dev Container Feature: what its tarball holds, install.sh in roots like the images it is
// built into, and its start-up command as the remote user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "setup_kit.h"
#include "version.h"

namespace lanternfall {
namespace {

using kit::ImageRoot;
using kit::statOf;

constexpr char kInstalled[] = "usr/local/bin/lanternfall-hook";

json::Object featureMetadata(const std::string& dir) {
  return e2e::object(e2e::readFile(dir + "/devcontainer-feature.json"));
}

// clang-format off
#define REQUIRE_BUSYBOX_FOR(arch)                                                  \
  REQUIRE_CHROOT();                                                                \
  if (kit::busyboxFor(arch).empty())                                               \
    GTEST_SKIP() << "needs a static busybox for " << (arch)                        \
                 << " (/bin/busybox, or for aarch64 tools/install-deps.sh arm64)"
// clang-format on

TEST(FeatureTarballTest, HoldsTheFeatureWithTheBinaryUnchanged) {
  const std::string arch = LANTERNFALL_BIN_ARCH;
  EXPECT_EQ(kit::featureEntries(),
            (std::vector<std::string>{"./", "./bin/", "./bin/lanternfall-hook-" + arch,
                                      "./devcontainer-feature.json", "./install.sh"}));
  e2e::TempDir dir;
  ASSERT_TRUE(kit::extractFeature(dir.path() + "/f"));
  const std::string f = dir.path() + "/f/";
  EXPECT_EQ(e2e::readFile(f + "bin/lanternfall-hook-" + arch),
            e2e::readFile(LANTERNFALL_STATIC_BIN));
  EXPECT_EQ(statOf(f + "install.sh").st_mode & 07777, 0755u);

  const json::Object meta = featureMetadata(f);
  EXPECT_EQ(json::stringValue(meta, "id"), "lanternfall-hook");
  // The Feature carries its binaries, so it is as new as they are.
  EXPECT_EQ(json::stringValue(meta, "version"), kVersion);
  EXPECT_EQ(json::stringValue(meta, "postStartCommand"),
            "/usr/local/share/lanternfall-hook/post-start");
  const json::Object* options = json::objectOrNone(meta, "options");
  ASSERT_NE(options, nullptr);
  const json::Object* setup = json::objectOrNone(*options, "setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(json::stringValue(*setup, "type"), "boolean");
  ASSERT_NE(setup->find("default"), nullptr);
  EXPECT_TRUE(setup->find("default")->isBool() && setup->find("default")->asBool());
}

// ---- install.sh, as root, as an image build runs it ----

TEST(FeatureInstallTest, InstallsTheRelayForTheMachineTwiceOver) {
  const std::string arch = LANTERNFALL_BIN_ARCH;
  REQUIRE_BUSYBOX_FOR(arch);
  // A busybox image, and a root with nothing but a static busybox as /bin/sh.
  for (const bool applets : {true, false}) {
    SCOPED_TRACE(applets ? "busybox root" : "root with only sh");
    ImageRoot root(arch, applets);
    for (int run = 0; run < 2; ++run) {
      const e2e::RunResult r = root.install();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "lanternfall-hook Feature: installed /usr/local/bin/lanternfall-hook for " +
                           arch + "\n");
      EXPECT_EQ(r.err, "");
      const struct stat st = statOf(root.path(kInstalled));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(e2e::readFile(root.path(kInstalled)), e2e::readFile(LANTERNFALL_STATIC_BIN));
      e2e::RunResult v = e2e::run(
          {.args = {"-v"}, .program = "/usr/local/bin/lanternfall-hook", .root = root.dir()});
      EXPECT_EQ(v.out, std::string("lanternfall-hook ") + kVersion + "\n");
      EXPECT_EQ(statOf(root.path("usr/local/share/lanternfall-hook/post-start")).st_mode & 07777,
                0755u);
      // Nothing left behind beside what it installs.
      EXPECT_EQ(kit::listDir(root.path("usr/local/bin")),
                std::vector<std::string>{"lanternfall-hook"});
      EXPECT_EQ(kit::listDir(root.path("usr/local/share/lanternfall-hook")),
                std::vector<std::string>{"post-start"});
    }
  }
}

TEST(FeatureInstallTest, FailsWithTheReasonAndInstallsNothing) {
  REQUIRE_BUSYBOX_FOR(std::string("x86_64"));
  const struct {
    const char* name;
    bool linux32;
    kit::Env env;
    std::string message;
  } cases[] = {
      {"unknown setup value",
       false,
       {{"SETUP", "yes"}},
       "lanternfall-hook Feature: the option \"setup\" is true or false, not \"yes\"\n"},
      {"unsupported machine",
       true,
       {},
       "lanternfall-hook Feature: no binary for this container's machine, i686; the binaries are "
       "for x86_64 and aarch64\n"},
      {"no binary for this machine",
       false,
       {},
       "lanternfall-hook Feature: this copy of the Feature holds no binary for x86_64 "
       "(/tmp/dev-container-features/lanternfall-hook_0/bin/lanternfall-hook-x86_64)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host's busybox: its uname names x86_64, or i686 in the 32-bit personality; and a copy
    // of the Feature without the x86-64 binary (as test-arm64 packs it).
    ImageRoot root("x86_64", true);
    ::unlink(
        root.path(std::string(kit::kFeatureDirInImage) + "/bin/lanternfall-hook-x86_64").c_str());
    const e2e::RunResult r = root.install(c.env, c.linux32);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(::access(root.path("usr/local").c_str(), F_OK), 0) << "installed something";
  }
}

// ---- The start-up command, as the remote user ----

class FeatureStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BUSYBOX_FOR(std::string(LANTERNFALL_BIN_ARCH));
    // The start-up command starts the relay from a shell, which the kernel must then run
    // under the emulator.
    if (e2e::emulated()) {
      binfmt_.emplace();
      if (!binfmt_->failure().empty()) GTEST_SKIP() << binfmt_->failure();
    }
    root_.emplace(LANTERNFALL_BIN_ARCH, true);
    root_->write(".dockerenv", "");
    root_->write("etc/nsswitch.conf", "hosts: files\n");
    root_->write("etc/hosts", "127.0.0.1 localhost\n127.0.0.1 host.docker.internal\n");
    command_ = json::stringValue(featureMetadata(root_->path(kit::kFeatureDirInImage)),
                                 "postStartCommand");
  }

  // Installs with `env`, then runs the start-up command with the app's port, in the container's
  // environment `containerEnv`.
  e2e::RunResult start(int port, kit::Env env = {}, kit::Env containerEnv = {}) {
    if (!installed_) {
      const e2e::RunResult r = root_->install(std::move(env));
      EXPECT_EQ(r.status, 0) << r.err;
      installed_ = true;
    }
    containerEnv.emplace("LANTERNFALL_PORT", std::to_string(port));
    return root_->asRemoteUser(command_, std::move(containerEnv));
  }

  std::optional<kit::Aarch64Binfmt> binfmt_;
  std::optional<ImageRoot> root_;
  std::string command_;
  bool installed_ = false;
};

TEST_F(FeatureStartTest, WithNoAgentCliAndNoAppItSaysSoAndSucceeds) {
  const int port = e2e::refusedPort();
  const e2e::RunResult r = start(port);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✓ Docker host: host.docker.internal\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✗ No supported CLI tools found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(kit::listDir(root_->path("home/dev")), std::vector<std::string>{});
}

TEST_F(FeatureStartTest, ConfiguresClaudeCodeOnceAndLeavesItAtTheNextStart) {
  root_->userDir("home/dev/.claude");
  std::optional<e2e::FakeDesktop> app;
  app.emplace(std::vector<std::string>{"--tcp", "0"});
  const int port = app->ports().at(0);
  const std::string address = "host.docker.internal:" + std::to_string(port);

  e2e::RunResult r = start(port);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✓ Configured 1 CLI(s): Claude Code\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Connected to Lanternfall at " + address), std::string::npos) << r.out;
  const std::string settingsPath = root_->path("home/dev/.claude/settings.json");
  const std::string settings = e2e::readFile(settingsPath);
  EXPECT_EQ(kit::firstStopCommand(settings),
            "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook");
  const struct stat before = statOf(settingsPath);
  EXPECT_EQ(before.st_uid, kit::kRemoteUid);

  // The next start finds everything in place and writes nothing; with the app gone it says so.
  app.reset();
  r = start(port);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("⚠ Cannot reach Lanternfall at " + address), std::string::npos) << r.out;
  const struct stat after = statOf(settingsPath);
  EXPECT_EQ(e2e::readFile(settingsPath), settings);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(FeatureStartTest, InACodespaceItTakesTheTunnelRoadWithNoOption) {
  root_->userDir("home/dev/.claude");
  // Codespaces sets these in the container's environment, which lifecycle commands inherit.
  const kit::Env codespace = {{"CODESPACES", "true"}, {"CODESPACE_NAME", "fluffy-space-r4x9"}};
  e2e::FakeDesktop tunnelEnd({"--tcp", "0"});
  const std::string port = std::to_string(tunnelEnd.ports().at(0));
  const e2e::RunResult r = start(tunnelEnd.ports().at(0), {}, codespace);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("✓ GitHub Codespaces workspace: fluffy-space-r4x9\n✓ SSH host: "
                       "fluffy-space-r4x9\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ Connected to Lanternfall at 127.0.0.1:" + port +
                       "\n  Tunnel from your Mac: gh codespace ssh -c fluffy-space-r4x9 -- -R " +
                       port + ":localhost:" + port + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(root_->path("home/dev/.claude/settings.json"))),
            "/usr/local/bin/lanternfall-hook --host fluffy-space-r4x9");
  EXPECT_TRUE(tunnelEnd.records(1, 0.2).empty());
}

TEST_F(FeatureStartTest, TheSetupOptionOffDoesNothing) {
  root_->userDir("home/dev/.claude");
  const e2e::RunResult r = start(e2e::refusedPort(), {{"SETUP", "false"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(kit::listDir(root_->path("home/dev/.claude")), std::vector<std::string>{});
}

}  // namespace
}  // namespace lanternfall

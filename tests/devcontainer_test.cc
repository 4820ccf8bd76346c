// The Feature the way users run it: the Dev Containers CLI builds and starts a container from a
// devcontainer.json that names a local base image and the Feature (a folder beside it, or its
// reference in a registry on loopback), on a Docker Engine of the test's own (x86-64 in the test
// preset, aarch64 through qemu in test-arm64).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "setup_kit.h"
#include "version.h"

namespace lanternfall {
namespace {

// The Dev Containers CLI, kept off the network: no BuildKit (which would look up its front end),
// and the control manifest it fetches on every run unless a fresh copy is cached (this is its
// built-in default). `env` is added to its environment (a CA to trust, say).
class DevcontainerCli {
 public:
  DevcontainerCli(const kit::DockerEngine& engine, std::string workspace, kit::Env env = {})
      : engine_(engine), workspace_(std::move(workspace)), env_(std::move(env)) {}

  /// Runs a command on the workspace and the engine (`up`, `exec`).
  e2e::RunResult operator()(std::vector<std::string> args) const {
    args.insert(args.begin() + 1,
                {"--workspace-folder", workspace_, "--docker-path", "/usr/bin/docker"});
    return run(std::move(args));
  }

  /// Runs any command as it stands (`features publish`).
  e2e::RunResult run(std::vector<std::string> args) const {
    // Written before every run, so it is never older than the CLI's five minutes.
    const std::string cache = engine_.scratch("tmp/devcontainercli-root");
    kit::tool("/bin/mkdir", {"-p", cache, engine_.scratch("home")});
    std::ofstream(cache + "/control-manifest.json")
        << R"({"disallowedFeatures":[],"featureAdvisories":[]})";
    kit::Env env = env_;
    env.insert({{"DOCKER_HOST", engine_.host()},
                {"DOCKER_BUILDKIT", "0"},
                {"DOCKER_CONFIG", engine_.scratch("docker-config")},
                {"TMPDIR", engine_.scratch("tmp")},
                {"HOME", engine_.scratch("home")}});
    return kit::tool(DEVCONTAINER_CLI, std::move(args), std::move(env), 150);
  }

 private:
  const kit::DockerEngine& engine_;
  std::string workspace_;
  kit::Env env_;
};

// The object `devcontainer up` prints last on stdout.
json::Object outcome(const e2e::RunResult& r) {
  const size_t start = r.out.rfind("\n{");
  return e2e::object(start == std::string::npos ? r.out : r.out.substr(start + 1));
}

// A Docker Engine of the test's own with a base image of the machine under test whose remote
// user has run Claude Code (~/.claude), and the stand-in app on the host side of its bridge.
class DevcontainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a Docker daemon";
    if (::access(DEVCONTAINER_CLI, X_OK) != 0) {
      GTEST_SKIP() << "needs the Dev Containers CLI at " DEVCONTAINER_CLI
                      " (tools/install-deps.sh installs it)";
    }
    if (kit::busyboxFor(arch_).empty()) GTEST_SKIP() << "needs a static busybox for " << arch_;
    if (arch_ == "aarch64") {
      binfmt_.emplace();
      if (!binfmt_->failure().empty()) GTEST_SKIP() << binfmt_->failure();
    }
    engine_.emplace();
    if (!engine_->failure().empty()) GTEST_SKIP() << engine_->failure();
    {
      kit::ImageRoot root(arch_, true);
      root.userDir("home/dev/.claude");
      ASSERT_EQ(engine_->importImage(root, "lanternfall-test/base:" + arch_), "");
    }
    app_.emplace(std::vector<std::string>{"--tcp", "0", "--host", engine_->bridgeAddress()});
    port_ = std::to_string(app_->ports().at(0));
  }

  // A devcontainer.json naming the Feature `feature` (a folder beside it, or a reference).
  void configure(const std::string& feature) const {
    workspace_.write(".devcontainer/devcontainer.json", R"({
  "image": "lanternfall-test/base:)" + arch_ + R"(",
  "remoteUser": "dev",
  "runArgs": ["--add-host=host.docker.internal:host-gateway", "--pull=never"],
  "containerEnv": {"LANTERNFALL_PORT": ")" + port_ + R"("},
  "features": {")" + feature + R"(": {}}
}
)");
  }

  std::string connected() const {
    return "✓ Connected to Lanternfall at host.docker.internal:" + port_;
  }

  // `devcontainer up`, which must build and start the container with the relay set up; the
  // container's id.
  std::string up(const DevcontainerCli& devcontainer) const {
    const auto started = std::chrono::steady_clock::now();
    const e2e::RunResult up = devcontainer({"up", "--buildkit", "never"});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    const json::Object result = outcome(up);
    EXPECT_EQ(json::stringValue(result, "outcome"), "success") << up.out;
    EXPECT_NE(up.err.find("✓ Configured 1 CLI(s): Claude Code"), std::string::npos) << up.err;
    EXPECT_NE(up.err.find(connected()), std::string::npos) << up.err;
    std::cout << "devcontainer up (" << arch_ << "): "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    return json::stringValue(result, "containerId");
  }

  e2e::RunResult inContainer(const std::string& id, std::vector<std::string> command) const {
    command.insert(command.begin(), {"exec", "-u", "dev", id});
    return engine_->docker(std::move(command));
  }

  // The relay of the machine is installed, setup wrote Claude Code's hook, and the hook command
  // as Claude Code runs it reaches the app across the bridge. The settings' text.
  std::string checkRelay(const DevcontainerCli& devcontainer, const std::string& id) const {
    EXPECT_EQ(inContainer(id, {"uname", "-m"}).out, arch_ + "\n");
    EXPECT_EQ(inContainer(id, {"lanternfall-hook", "-v"}).out,
              std::string("lanternfall-hook ") + kVersion + "\n");
    const std::string settings = inContainer(id, {"cat", kSettings}).out;
    const std::string command = kit::firstStopCommand(settings);
    EXPECT_EQ(command, "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook");
    const e2e::RunResult hook = devcontainer(
        {"exec", "sh", "-c",
         "printf '%s' '{\"hook_event_name\":\"Stop\",\"session_id\":\"dc\"}' | " + command});
    EXPECT_EQ(hook.status, 0) << hook.err;
    const std::vector<std::string> records = app_->records(1, 10);
    EXPECT_EQ(records.size(), 1u);
    if (!records.empty()) {
      const json::Object record = e2e::object(records[0]);
      EXPECT_EQ(json::stringValue(record, "hook_event_name"), "Stop");
      EXPECT_EQ(json::stringValue(record, "_hook_version"), kVersion);
    }
    return settings;
  }

  static constexpr char kSettings[] = "/home/dev/.claude/settings.json";
  const std::string arch_ = LANTERNFALL_BIN_ARCH;
  std::optional<kit::Aarch64Binfmt> binfmt_;
  std::optional<kit::DockerEngine> engine_;
  std::optional<e2e::FakeDesktop> app_;
  std::string port_;
  e2e::TempDir workspace_;
};

TEST_F(DevcontainerTest, UpInstallsTheRelayAndSetsUpTheAgentClisAtEachStart) {
  ASSERT_TRUE(kit::extractFeature(workspace_.path() + "/.devcontainer/lanternfall-hook"));
  configure("./lanternfall-hook");
  const DevcontainerCli devcontainer(*engine_, workspace_.path());
  const std::string id = up(devcontainer);
  ASSERT_FALSE(id.empty());
  const std::string settings = checkRelay(devcontainer, id);
  const std::string stamp = inContainer(id, {"stat", "-c", "%y %s %i", kSettings}).out;

  // A restart runs setup again, which finds everything in place and writes nothing.
  ASSERT_EQ(engine_->docker({"stop", "-t", "1", id}).status, 0);
  const e2e::RunResult again = devcontainer({"up", "--buildkit", "never"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(json::stringValue(outcome(again), "containerId"), id);
  EXPECT_NE(again.err.find(connected()), std::string::npos) << again.err;
  EXPECT_EQ(inContainer(id, {"stat", "-c", "%y %s %i", kSettings}).out, stamp);
  EXPECT_EQ(inContainer(id, {"cat", kSettings}).out, settings);
}

// The Feature as a registry serves it: `devcontainer features publish` pushes the release's
// Feature folder, with the binaries at hand, to a registry on loopback (over TLS: the CLI speaks
// https to every registry but localhost), and devcontainer.json names it by its reference.
TEST_F(DevcontainerTest, UpInstallsTheFeatureNamedByItsRegistryReference) {
  kit::Registry registry(true);
  if (!registry.failure().empty()) GTEST_SKIP() << registry.failure();
  const DevcontainerCli devcontainer(*engine_, workspace_.path(),
                                     {{"NODE_EXTRA_CA_CERTS", registry.caFile()}});
  // The folder as the README unpacks the release's Feature tarball, with the other machine's
  // binary too where it is built.
  e2e::TempDir source;
  const std::string folder = source.path() + "/lanternfall-hook";
  ASSERT_TRUE(kit::extractFeature(folder));
  for (const kit::RelayBinary& b : kit::relayBinaries()) {
    ASSERT_EQ(kit::tool("/usr/bin/install",
                        {"-m", "0755", b.path, folder + "/bin/lanternfall-hook-" + b.arch})
                  .status,
              0);
  }
  const std::string namespace_ = "lanternfall-test/features";
  const e2e::RunResult published = devcontainer.run(
      {"features", "publish", folder, "--registry", registry.address(), "--namespace", namespace_});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  const json::Object result = outcome(published);
  const json::Object* feature = json::objectOrNone(result, "lanternfall-hook");
  ASSERT_NE(feature, nullptr) << published.out;
  EXPECT_EQ(json::stringValue(*feature, "version"), kVersion);
  const json::Value* tags = feature->find("publishedTags");
  ASSERT_NE(tags, nullptr) << published.out;
  EXPECT_EQ(*tags, json::Value(json::List{"1", "1.4", std::string(kVersion), "latest"}));

  const std::string reference = registry.address() + "/" + namespace_ + "/lanternfall-hook:1";
  configure(reference);
  const std::string id = up(devcontainer);
  ASSERT_FALSE(id.empty());
  checkRelay(devcontainer, id);
}

}  // namespace
}  // namespace lanternfall

// The Feature the way users run it: the Dev Containers CLI builds and starts a container from a
// devcontainer.json that names a local base image and the Feature, on a Docker Engine of the
// test's own (x86-64 in the test preset, aarch64 through qemu in test-arm64).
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
#include "version.h"

namespace lanternfall {
namespace {

// The Dev Containers CLI, kept off the network: no BuildKit (which would look up its front end),
// and the control manifest it fetches on every run unless a fresh copy is cached (this is its
// built-in default).
class DevcontainerCli {
 public:
  DevcontainerCli(const kit::DockerEngine& engine, std::string workspace)
      : engine_(engine), workspace_(std::move(workspace)) {}

  e2e::RunResult operator()(std::vector<std::string> args) const {
    // Written before every run, so it is never older than the CLI's five minutes.
    const std::string cache = engine_.scratch("tmp/devcontainercli-root");
    kit::tool("/bin/mkdir", {"-p", cache, engine_.scratch("home")});
    std::ofstream(cache + "/control-manifest.json")
        << R"({"disallowedFeatures":[],"featureAdvisories":[]})";
    args.insert(args.begin() + 1,
                {"--workspace-folder", workspace_, "--docker-path", "/usr/bin/docker"});
    return kit::tool(DEVCONTAINER_CLI, std::move(args),
                     {{"DOCKER_HOST", engine_.host()},
                      {"DOCKER_BUILDKIT", "0"},
                      {"DOCKER_CONFIG", engine_.scratch("docker-config")},
                      {"TMPDIR", engine_.scratch("tmp")},
                      {"HOME", engine_.scratch("home")}},
                     150);
  }

 private:
  const kit::DockerEngine& engine_;
  std::string workspace_;
};

// The object `devcontainer up` prints last on stdout.
json::Object outcome(const e2e::RunResult& r) {
  const size_t start = r.out.rfind("\n{");
  return e2e::object(start == std::string::npos ? r.out : r.out.substr(start + 1));
}

TEST(DevcontainerTest, UpInstallsTheRelayAndSetsUpTheAgentClisAtEachStart) {
  const std::string arch = LANTERNFALL_BIN_ARCH;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a Docker daemon";
  if (::access(DEVCONTAINER_CLI, X_OK) != 0) {
    GTEST_SKIP() << "needs the Dev Containers CLI at " DEVCONTAINER_CLI
                    " (tools/install-deps.sh installs it)";
  }
  if (kit::busyboxFor(arch).empty()) GTEST_SKIP() << "needs a static busybox for " << arch;
  std::optional<kit::Aarch64Binfmt> binfmt;
  if (arch == "aarch64") {
    binfmt.emplace();
    if (!binfmt->failure().empty()) GTEST_SKIP() << binfmt->failure();
  }
  kit::DockerEngine engine;
  if (!engine.failure().empty()) GTEST_SKIP() << engine.failure();

  // The base image: a busybox root whose remote user has run Claude Code (~/.claude).
  {
    kit::ImageRoot root(arch, true);
    root.userDir("home/dev/.claude");
    ASSERT_EQ(engine.importImage(root, "lanternfall-test/base:" + arch), "");
  }
  // The stand-in app on the host side of the bridge.
  e2e::FakeDesktop app({"--tcp", "0", "--host", engine.bridgeAddress()});
  const std::string port = std::to_string(app.ports().at(0));

  e2e::TempDir workspace;
  ASSERT_TRUE(kit::extractFeature(workspace.path() + "/.devcontainer/lanternfall-hook"));
  workspace.write(".devcontainer/devcontainer.json", R"({
  "image": "lanternfall-test/base:)" + arch + R"(",
  "remoteUser": "dev",
  "runArgs": ["--add-host=host.docker.internal:host-gateway", "--pull=never"],
  "containerEnv": {"LANTERNFALL_PORT": ")" + port + R"("},
  "features": {"./lanternfall-hook": {}}
}
)");
  const DevcontainerCli devcontainer(engine, workspace.path());

  const auto started = std::chrono::steady_clock::now();
  e2e::RunResult up = devcontainer({"up", "--buildkit", "never"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const json::Object result = outcome(up);
  ASSERT_EQ(json::stringValue(result, "outcome"), "success") << up.out;
  const std::string id = json::stringValue(result, "containerId");
  const std::string connected = "✓ Connected to Lanternfall at host.docker.internal:" + port;
  EXPECT_NE(up.err.find("✓ Configured 1 CLI(s): Claude Code"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find(connected), std::string::npos) << up.err;
  std::cout << "devcontainer up (" << arch << "): "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s\n";

  auto inContainer = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"exec", "-u", "dev", id});
    return engine.docker(std::move(command));
  };
  EXPECT_EQ(inContainer({"uname", "-m"}).out, arch + "\n");
  EXPECT_EQ(inContainer({"lanternfall-hook", "-v"}).out,
            std::string("lanternfall-hook ") + kVersion + "\n");
  const std::string settingsPath = "/home/dev/.claude/settings.json";
  const std::string settings = inContainer({"cat", settingsPath}).out;
  const std::string command = kit::firstStopCommand(settings);
  EXPECT_EQ(command, "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook");
  const std::string stamp = inContainer({"stat", "-c", "%y %s %i", settingsPath}).out;

  // The hook command as Claude Code runs it reaches the app across the bridge.
  const e2e::RunResult hook = devcontainer(
      {"exec", "sh", "-c",
       "printf '%s' '{\"hook_event_name\":\"Stop\",\"session_id\":\"dc\"}' | " + command});
  EXPECT_EQ(hook.status, 0) << hook.err;
  const std::vector<std::string> records = app.records(1, 10);
  ASSERT_EQ(records.size(), 1u);
  const json::Object record = e2e::object(records[0]);
  EXPECT_EQ(json::stringValue(record, "hook_event_name"), "Stop");
  EXPECT_EQ(json::stringValue(record, "_hook_version"), kVersion);

  // A restart runs setup again, which finds everything in place and writes nothing.
  ASSERT_EQ(engine.docker({"stop", "-t", "1", id}).status, 0);
  up = devcontainer({"up", "--buildkit", "never"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_EQ(json::stringValue(outcome(up), "containerId"), id);
  EXPECT_NE(up.err.find(connected), std::string::npos) << up.err;
  EXPECT_EQ(inContainer({"stat", "-c", "%y %s %i", settingsPath}).out, stamp);
  EXPECT_EQ(inContainer({"cat", settingsPath}).out, settings);
}

}  // namespace
}  // namespace lanternfall

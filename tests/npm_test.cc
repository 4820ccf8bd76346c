// The npm channel: the packages as tools/pack-npm.sh packs them for the release, and the real npm
// installing them from a private registry on loopback (verdaccio from build/npm, with no
// uplinks), globally, by another machine's cpu, and through npx.
//
// This build packs the launcher package and the platform package of the binary under test:
// lanternfall-hook-linux-x64 in the test preset, lanternfall-hook-linux-arm64 in test-arm64,
// which packs lanternfall-hook-linux-x64 too, from the host's own build beside it (NPM_X64_BIN,
// NPM_ARM64_BIN; empty for a package not packed). The launcher runs in node, which picks the
// package of node's own machine; another machine's binary is run from where npm put it, under
// the emulator when it is built for another machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "feature_kit.h"
#include "net.h"
#include "setup_kit.h"
#include "shell.h"
#include "version.h"

namespace lanternfall {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using kit::statOf;

// The executable `name` on this process's search path; empty when there is none.
std::string onPath(const std::string& name) {
  const std::string path = envOrEmpty("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    start = end + 1;
    if (candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string out = resolved != nullptr ? resolved : path;
  ::free(resolved);
  return out;
}

std::string packageName(const std::string& cpu) { return "lanternfall-hook-linux-" + cpu; }

std::string tarball(const std::string& package) {
  return std::string(NPM_PACKAGES_DIR) + "/" + package + "-" + kVersion + ".tgz";
}

// A platform package this build packed: node's name of its cpu, and the binary it holds.
struct Platform {
  std::string cpu;
  std::string binary;
};

std::vector<Platform> packedPlatforms() {
  std::vector<Platform> packed;
  if (NPM_X64_BIN[0] != '\0') packed.push_back({"x64", NPM_X64_BIN});
  if (NPM_ARM64_BIN[0] != '\0') packed.push_back({"arm64", NPM_ARM64_BIN});
  return packed;
}

std::optional<Platform> packed(const std::string& cpu) {
  for (const Platform& p : packedPlatforms()) {
    if (p.cpu == cpu) return p;
  }
  return std::nullopt;
}

std::string compactValue(const json::Value* value) {
  return value != nullptr ? json::writeCompact(*value).value_or("") : "(none)";
}

// The names in a tarball, sorted.
std::vector<std::string> entries(const std::string& tgz) {
  const e2e::RunResult r = kit::tool("/bin/tar", {"-tzf", tgz});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    names.push_back(r.out.substr(start, end - start));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unpacks a package's tarball into `dir`, modes as they are in it; its folder, dir/package.
std::string unpack(const std::string& tgz, const std::string& dir) {
  const e2e::RunResult r = kit::tool("/bin/tar", {"-xzpf", tgz, "-C", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir + "/package";
}

// clang-format off
#define REQUIRE_NODE_AND_NPM()                                      \
  if (onPath("node").empty() || onPath("npm").empty())              \
    GTEST_SKIP() << "needs node and npm on PATH (tools/install-deps.sh installs them)"
// clang-format on

// A search path of its own holding node and sh, which npm and the launcher need, and nothing an
// agent CLI could be found by.
class ToolPath {
 public:
  ToolPath() {
    for (const char* tool : {"node", "sh"}) {
      const std::string found = onPath(tool);
      if (!found.empty()) ::symlink(found.c_str(), (dir_.path() + "/" + tool).c_str());
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  e2e::TempDir dir_;
};

// ---- The packages, as packed ----

TEST(NpmPackageTest, EachHoldsItsFilesTheVersionAndNoInstallScript) {
  REQUIRE_NODE_AND_NPM();
  const std::string version = kVersion;
  e2e::TempDir dir;
  {
    EXPECT_EQ(entries(tarball("lanternfall-hook")),
              (std::vector<std::string>{"package/README.md", "package/bin/lanternfall-hook.js",
                                        "package/package.json"}));
    const std::string p = unpack(tarball("lanternfall-hook"), dir.path());
    EXPECT_EQ(statOf(p + "/bin/lanternfall-hook.js").st_mode & 07777, 0755u);
    const json::Object meta = e2e::object(e2e::readFile(p + "/package.json"));
    EXPECT_EQ(json::stringValue(meta, "name"), "lanternfall-hook");
    EXPECT_EQ(json::stringValue(meta, "version"), version);
    EXPECT_EQ(compactValue(meta.find("bin")), R"({"lanternfall-hook":"bin/lanternfall-hook.js"})");
    // Both pinned to this very version, so the launcher never starts another one's binary.
    EXPECT_EQ(compactValue(meta.find("optionalDependencies")),
              R"({"lanternfall-hook-linux-arm64":")" + version +
                  R"(","lanternfall-hook-linux-x64":")" + version + R"("})");
    // Installs everywhere, so that other machines hear why it does not run there.
    for (const char* key : {"scripts", "os", "cpu", "libc", "dependencies"}) {
      EXPECT_EQ(meta.find(key), nullptr) << key;
    }
  }
  ASSERT_FALSE(packedPlatforms().empty());
  for (const Platform& platform : packedPlatforms()) {
    SCOPED_TRACE(platform.cpu);
    const std::string tgz = tarball(packageName(platform.cpu));
    EXPECT_EQ(entries(tgz),
              (std::vector<std::string>{"package/README.md", "package/bin/lanternfall-hook",
                                        "package/package.json"}));
    e2e::TempDir unpacked;
    const std::string p = unpack(tgz, unpacked.path());
    EXPECT_EQ(e2e::readFile(p + "/bin/lanternfall-hook"), e2e::readFile(platform.binary));
    EXPECT_EQ(statOf(p + "/bin/lanternfall-hook").st_mode & 07777, 0755u);
    const json::Object meta = e2e::object(e2e::readFile(p + "/package.json"));
    EXPECT_EQ(json::stringValue(meta, "name"), packageName(platform.cpu));
    EXPECT_EQ(json::stringValue(meta, "version"), version);
    EXPECT_EQ(compactValue(meta.find("os")), R"(["linux"])");
    EXPECT_EQ(compactValue(meta.find("cpu")), "[\"" + platform.cpu + "\"]");
    // Static: musl systems get it as well as glibc ones.
    for (const char* key : {"scripts", "libc", "bin", "dependencies"}) {
      EXPECT_EQ(meta.find(key), nullptr) << key;
    }
  }
}

TEST(NpmPackageTest, AnotherCheckoutUnderAnotherUmaskPacksTheSameBytes) {
  REQUIRE_NODE_AND_NPM();
  // The files the packing reads, copied as a checkout made under umask 077 has them.
  e2e::TempDir clone;
  for (const char* rel : {"tools", "src"}) ::mkdir((clone.path() + "/" + rel).c_str(), 0700);
  for (const char* rel : {"tools/pack-npm.sh", "src/version.h"}) {
    EXPECT_EQ(kit::tool("/bin/cp", {std::string(SOURCE_DIR) + "/" + rel, clone.path() + "/" + rel})
                  .status,
              0);
  }
  EXPECT_EQ(kit::tool("/bin/cp", {"-R", std::string(SOURCE_DIR) + "/npm", clone.path()}).status, 0);
  EXPECT_EQ(kit::tool("/bin/chmod", {"-R", "go-rwx", clone.path()}).status, 0);
  std::vector<std::string> args = {"-c", "umask 077 && exec \"$0\" \"$@\"",
                                   clone.path() + "/tools/pack-npm.sh", clone.path() + "/out"};
  for (const Platform& p : packedPlatforms()) {
    args.push_back((p.cpu == "x64" ? "x86_64=" : "aarch64=") + p.binary);
  }
  const e2e::RunResult r = kit::tool("/bin/sh", args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names = {"lanternfall-hook"};
  for (const Platform& p : packedPlatforms()) names.push_back(packageName(p.cpu));
  for (const std::string& name : names) {
    const std::string again = clone.path() + "/out/" + name + "-" + kVersion + ".tgz";
    EXPECT_EQ(e2e::readFile(again), e2e::readFile(tarball(name))) << name;
    EXPECT_EQ(statOf(again).st_mode & 07777, 0644u) << name;
  }
}

// ---- The launcher's platform check, on node's names of other machines ----

TEST(NpmLauncherTest, OnAnyOtherPlatformItSaysWhichTwoItRunsOnAndExitsOne) {
  REQUIRE_NODE_AND_NPM();
  e2e::TempDir dir;
  const std::string launcher =
      unpack(tarball("lanternfall-hook"), dir.path()) + "/bin/lanternfall-hook.js";
  auto runAs = [&](const std::string& platform, const std::string& arch) {
    return kit::tool(onPath("node"),
                     {"-e", "require(process.argv[1]).main(process.argv[2], process.argv[3], [])",
                      launcher, platform, arch},
                     {{"HOME", dir.path()}});
  };
  const struct {
    const char* platform;
    const char* arch;
  } others[] = {{"darwin", "arm64"},  {"darwin", "x64"},  {"win32", "x64"},
                {"win32", "arm64"},   {"linux", "arm"},   {"linux", "ia32"},
                {"linux", "riscv64"}, {"freebsd", "x64"}, {"android", "arm64"}};
  for (const auto& other : others) {
    const e2e::RunResult r = runAs(other.platform, other.arch);
    EXPECT_EQ(r.status, 1) << other.platform << " " << other.arch;
    EXPECT_EQ(r.err, "lanternfall-hook runs on Linux x64 and Linux arm64 only, not on " +
                         std::string(other.platform) + " " + other.arch + "\n");
    EXPECT_EQ(r.out, "");
  }
  const e2e::RunResult names =
      kit::tool(onPath("node"),
                {"-p",
                 "const {packageFor} = require(process.argv[1]);"
                 "[packageFor('linux', 'x64'), packageFor('linux', 'arm64'), packageFor('linux', "
                 "'constructor')].join(' ')",
                 launcher});
  EXPECT_EQ(names.out, "lanternfall-hook-linux-x64 lanternfall-hook-linux-arm64 \n");

  // Installed without its optional dependencies, it says what is missing and how to mend it.
  const e2e::RunResult missing = runAs("linux", "x64");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "lanternfall-hook: lanternfall-hook-linux-x64 is not installed; install "
            "lanternfall-hook again without --omit=optional\n");
}

// ---- From a private registry ----

// verdaccio on a loopback port of its own, with its own storage and configuration, no uplinks
// (nothing is fetched from or published to anywhere else), and one user whose token npm uses.
// Stopped, and its files removed, when destroyed.
class Registry {
 public:
  Registry() {
    dir_.write("config.yaml", kConfig);
    dir_.write("npmrc.global", "");
    ::mkdir(path("home").c_str(), 0755);
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) start();
    if (ready_) addUser();
  }
  ~Registry() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Empty when it serves; else why it could not start.
  const std::string& failure() const { return failure_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  const std::string& toolPath() const { return tools_.path(); }

  /// Runs npm (or npx, as `program`) against this registry alone: an explicit registry, the
  /// private user configuration, an empty global one and a cache here. HOME is the registry's
  /// own unless `env` says, PATH holds node and sh alone.
  e2e::RunResult npm(std::vector<std::string> args, Env env = {}, std::string cwd = "",
                     const std::string& program = "npm") const {
    std::vector<std::string> all = {"--registry=" + url(),
                                    "--userconfig=" + path("npmrc"),
                                    "--globalconfig=" + path("npmrc.global"),
                                    "--cache=" + path("cache"),
                                    "--no-update-notifier",
                                    "--no-audit",
                                    "--no-fund",
                                    "--loglevel=error"};
    all.insert(all.end(), args.begin(), args.end());
    env.emplace("HOME", path("home"));
    env.emplace("PATH", tools_.path());
    return e2e::run({.args = std::move(all),
                     .closeStdin = true,
                     .env = std::move(env),
                     .timeoutSeconds = 120,
                     .program = onPath(program),
                     .cwd = cwd.empty() ? path("home") : std::move(cwd)});
  }

 private:
  static constexpr char kConfig[] =
      "storage: ./storage\n"
      "auth:\n  htpasswd:\n    file: ./htpasswd\n    max_users: 1\n"
      "uplinks: {}\n"
      "packages:\n  '**':\n    access: $all\n    publish: $authenticated\n"
      "web:\n  enable: false\n"
      "log: { type: stdout, format: pretty, level: warn }\n";

  void start() {
    port_ = e2e::refusedPort();
    const std::string log = path("verdaccio.log");
    std::vector<std::string> args = {VERDACCIO, "--config", path("config.yaml"), "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    // A group of its own, so that stopping it reaches whatever it starts.
    pid_ =
        e2e::spawnLogged(std::move(args), log,
                         std::vector<std::string>{"PATH=" + tools_.path(), "HOME=" + path("home")},
                         /*ownGroup=*/true);
    if (pid_ < 0) {
      failure_ = "cannot start verdaccio (" + std::string(VERDACCIO) + "): " + strerror(errno);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = "verdaccio did not listen on 127.0.0.1:" + std::to_string(port_) + ":\n" +
                   e2e::readFile(log);
        return;
      }
      if (connectTcp("127.0.0.1", port_, std::chrono::milliseconds(200))) {
        ready_ = true;
        failure_.clear();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "verdaccio did not listen within 30 s:\n" + e2e::readFile(log);
  }

  // A user made through the registry's own API, whose token goes into the user configuration.
  void addUser() {
    const e2e::RunResult r = kit::tool(
        onPath("node"),
        {"-e",
         "const [url, name, password] = process.argv.slice(1);"
         "fetch(url + '-/user/org.couchdb.user:' + name, {method: 'PUT',"
         "  headers: {'content-type': 'application/json'}, body: JSON.stringify({name, password})})"
         "  .then((r) => r.json()).then((j) => {"
         "    if (!j.token) throw new Error(JSON.stringify(j)); process.stdout.write(j.token); })"
         "  .catch((e) => { process.stderr.write(String(e)); process.exit(1); });",
         url(), "lanternfall", "test-only-password"});
    if (r.status != 0 || r.out.empty()) {
      failure_ = "cannot add a user to verdaccio: " + r.err;
      return;
    }
    dir_.write("npmrc", "registry=" + url() + "\n//127.0.0.1:" + std::to_string(port_) +
                            "/:_authToken=" + r.out + "\n");
  }

  e2e::TempDir dir_;
  ToolPath tools_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string failure_;
};

// A registry holding the packages this build packed.
class NpmRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NODE_AND_NPM();
    registry_.emplace();
    if (!registry_->failure().empty()) GTEST_SKIP() << registry_->failure();
    std::vector<std::string> packages;
    for (const Platform& p : packedPlatforms()) packages.push_back(packageName(p.cpu));
    packages.push_back("lanternfall-hook");
    for (const std::string& package : packages) {
      const e2e::RunResult r = registry_->npm({"publish", tarball(package)});
      ASSERT_EQ(r.status, 0) << package << ": " << r.err;
    }
  }

  // Node's name of its own machine, whose package the launcher starts.
  std::string nodeCpu() const {
    std::string cpu = kit::tool(onPath("node"), {"-p", "process.arch"}).out;
    if (!cpu.empty() && cpu.back() == '\n') cpu.pop_back();
    return cpu;
  }

  // Runs setup as on an SSH host named devbox in `h`, through `program`, the app at `socket`.
  e2e::RunResult sshSetup(const kit::PlainHome& h, const std::string& program,
                          const std::string& socket) const {
    return e2e::run({.args = {"--setup", "--host", "devbox"},
                     .env = {{"HOME", h.home()},
                             {"PATH", registry_->toolPath()},
                             {"LANTERNFALL_SOCKET", socket},
                             {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}},
                     .program = program});
  }

  // Runs Claude Code's Stop hook of `h` as its command says; the record the app received.
  std::string runStopHook(const kit::PlainHome& h, const e2e::FakeDesktop& desktop,
                          const std::string& socket) const {
    const std::optional<ShellCommand> command =
        parseShellCommand(kit::firstStopCommand(e2e::readFile(h.home(".claude/settings.json"))));
    EXPECT_TRUE(command && !command->words.empty());
    if (!command || command->words.empty()) return "";
    const e2e::RunResult r = e2e::run(
        {.args = std::vector<std::string>(command->words.begin() + 1, command->words.end()),
         .stdinData = R"({"hook_event_name":"Stop","session_id":"npm-1"})",
         .env = {{"HOME", h.home()}, {"LANTERNFALL_SOCKET", socket}},
         .program = command->words[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> records = desktop.records(1);
    return records.empty() ? "" : records.back();
  }

  std::optional<Registry> registry_;
};

TEST_F(NpmRegistryTest, PublishesThePackagesAndNothingElseIsThere) {
  const e2e::RunResult main = registry_->npm({"view", "lanternfall-hook", "--json"});
  ASSERT_EQ(main.status, 0) << main.err;
  const json::Object meta = e2e::object(main.out);
  EXPECT_EQ(json::stringValue(meta, "version"), kVersion);
  EXPECT_NE(compactValue(meta.find("optionalDependencies")).find("lanternfall-hook-linux-x64"),
            std::string::npos);
  for (const std::string cpu : {"x64", "arm64"}) {
    const e2e::RunResult r = registry_->npm({"view", packageName(cpu), "--json"});
    if (!packed(cpu)) {
      EXPECT_NE(r.status, 0) << cpu << " is not packed here";
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const json::Object platform = e2e::object(r.out);
    EXPECT_EQ(json::stringValue(platform, "version"), kVersion);
    EXPECT_EQ(compactValue(platform.find("os")), R"(["linux"])");
    EXPECT_EQ(compactValue(platform.find("cpu")), "[\"" + cpu + "\"]");
  }
  // No uplinks: what was not published here is not found, not fetched from the public registry.
  const e2e::RunResult elsewhere = registry_->npm({"view", "left-pad", "--json"});
  EXPECT_NE(elsewhere.status, 0);
  EXPECT_NE(elsewhere.out.find("E404"), std::string::npos) << elsewhere.out << elsewhere.err;
}

TEST_F(NpmRegistryTest, GlobalInstallRunsThisMachinesBinaryThroughTheLauncher) {
  const std::string cpu = nodeCpu();
  const std::optional<Platform> own = packed(cpu);
  if (!own) GTEST_SKIP() << "this build packs no package for node's machine, " << cpu;
  const std::string prefix = registry_->path("prefix");
  const e2e::RunResult install =
      registry_->npm({"install", "-g", "--prefix", prefix, "lanternfall-hook"});
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string modules = prefix + "/lib/node_modules/lanternfall-hook/node_modules/";
  const std::string binary = modules + packageName(cpu) + "/bin/lanternfall-hook";
  EXPECT_EQ(e2e::readFile(binary), e2e::readFile(own->binary));
  for (const std::string other : {"x64", "arm64"}) {
    if (other != cpu) {
      EXPECT_NE(::access((modules + packageName(other)).c_str(), F_OK), 0);
    }
  }
  const std::string launcher = prefix + "/bin/lanternfall-hook";
  EXPECT_EQ(realPath(launcher),
            realPath(prefix + "/lib/node_modules/lanternfall-hook/bin/lanternfall-hook.js"));
  const Env path = {{"PATH", registry_->toolPath()}};

  e2e::RunResult r = e2e::run({.args = {"-v"}, .env = path, .program = launcher});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("lanternfall-hook ") + kVersion + "\n");

  // Setup through the launcher writes the binary's own path: a hook never starts node.
  kit::PlainHome h;
  h.mkdir(".claude");
  const std::string socket = h.path("app.sock");
  e2e::FakeDesktop desktop({"--unix", socket, "--reply", "{\"decision\":\"allow\"}\n"});
  r = sshSetup(h, launcher, socket);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(h.home(".claude/settings.json"))),
            realPath(binary) + " --host devbox");
  EXPECT_EQ(json::stringValue(e2e::object(runStopHook(h, desktop, socket)), "session_id"), "npm-1");

  // Standard input in, the app's reply out byte for byte, through the launcher.
  r = e2e::run({.stdinData = R"({"hook_event_name":"PermissionRequest","session_id":"npm-2"})",
                .env = {{"PATH", registry_->toolPath()}, {"LANTERNFALL_SOCKET", socket}},
                .program = launcher});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"decision\":\"allow\"}\n");
  ASSERT_EQ(desktop.records(2).size(), 2u);
  EXPECT_EQ(json::stringValue(e2e::object(desktop.records(2).back()), "session_id"), "npm-2");

  // And the exit status: setup with no agent CLI ends with 1.
  kit::PlainHome empty;
  r = sshSetup(empty, launcher, socket);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ No supported CLI tools found"), std::string::npos) << r.out;
}

// Whether any process runs the executable at `path`.
bool running(const std::string& path) {
  for (const std::string& entry : kit::listDir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readLink("/proc/" + entry + "/exe").value_or("") == path) return true;
  }
  return false;
}

TEST_F(NpmRegistryTest, TheLauncherPassesSigintAndSigtermOnAndEndsByThem) {
  const std::string cpu = nodeCpu();
  if (!packed(cpu)) GTEST_SKIP() << "this build packs no package for node's machine, " << cpu;
  const std::string prefix = registry_->path("prefix");
  ASSERT_EQ(registry_->npm({"install", "-g", "--prefix", prefix, "lanternfall-hook"}).status, 0);
  const std::string binary = realPath(prefix + "/lib/node_modules/lanternfall-hook/node_modules/" +
                                      packageName(cpu) + "/bin/lanternfall-hook");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    // A permission request the app never answers: the relay waits until the signal comes.
    const std::string socket = registry_->path("app.sock");
    e2e::FakeDesktop desktop({"--unix", socket, "--behavior", "silent"});
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    std::string launcher = prefix + "/bin/lanternfall-hook";
    std::vector<std::string> envStrings = {"PATH=" + registry_->toolPath(),
                                           "LANTERNFALL_SOCKET=" + socket};
    char* argv[] = {launcher.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    const std::string payload = R"({"hook_event_name":"PermissionRequest","session_id":"sig"})";
    EXPECT_TRUE(writeAll(input[1], payload));
    ::close(input[1]);
    EXPECT_EQ(desktop.records(1, 20).size(), 1u);

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the launcher did not end within 10 s";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status))
                                : "exited with " + std::to_string(WEXITSTATUS(status)));
    // The relay got the signal too: nothing is left running it.
    for (int i = 0; i < 100 && running(binary); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running(binary));
  }
}

class NpmCpuTest : public NpmRegistryTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!packed(GetParam())) {
      GTEST_SKIP() << "this build has no " << (GetParam() == "x64" ? "x86-64" : "aarch64")
                   << " relay to pack as " << packageName(GetParam())
                   << " (the test-arm64 preset packs the arm64 package with the binary it tests)";
    }
    NpmRegistryTest::SetUp();
  }
};

TEST_P(NpmCpuTest, InstallForACpuGivesItsPackageWhoseBinaryRunsAndReachesTheApp) {
  const std::string cpu = GetParam();
  const std::optional<Platform> platform = packed(cpu);
  ASSERT_TRUE(platform);
  const std::string prefix = registry_->path("project");
  ::mkdir(prefix.c_str(), 0755);
  const e2e::RunResult install = registry_->npm(
      {"install", "--prefix", prefix, "--os", "linux", "--cpu", cpu, "lanternfall-hook"});
  ASSERT_EQ(install.status, 0) << install.err;
  const std::string binary = prefix + "/node_modules/" + packageName(cpu) + "/bin/lanternfall-hook";
  EXPECT_EQ(e2e::readFile(binary), e2e::readFile(platform->binary));
  for (const std::string other : {"x64", "arm64"}) {
    if (other != cpu) {
      EXPECT_NE(::access((prefix + "/node_modules/" + packageName(other)).c_str(), F_OK), 0);
    }
  }

  // Run where npm put it, under the emulator when built for another machine.
  e2e::RunResult r = e2e::run({.args = {"-v"}, .program = binary});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("lanternfall-hook ") + kVersion + "\n");
  kit::PlainHome h;
  h.mkdir(".claude");
  const std::string socket = h.path("app.sock");
  e2e::FakeDesktop desktop({"--unix", socket});
  r = sshSetup(h, binary, socket);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(h.home(".claude/settings.json"))),
            realPath(binary) + " --host devbox");
  const json::Object record = e2e::object(runStopHook(h, desktop, socket));
  EXPECT_EQ(json::stringValue(record, "_ssh_host"), "devbox");
  EXPECT_EQ(json::stringValue(record, "_hook_version"), kVersion);
}

INSTANTIATE_TEST_SUITE_P(EachCpu, NpmCpuTest, ::testing::Values("x64", "arm64"));

TEST_F(NpmRegistryTest, NpxSetupLeavesTheHooksNamingACopyInLocalBin) {
  const std::string cpu = nodeCpu();
  const std::optional<Platform> own = packed(cpu);
  if (!own) GTEST_SKIP() << "this build packs no package for node's machine, " << cpu;
  kit::PlainHome h;
  h.mkdir(".claude");
  const std::string socket = h.path("app.sock");
  e2e::FakeDesktop desktop({"--unix", socket});
  const std::string copy = h.home(".local/bin/lanternfall-hook");
  const Env env = {{"HOME", h.home()}, {"LANTERNFALL_SOCKET", socket}};
  auto setupSays = [&](const std::string& copyLine) {
    return "Lanternfall SSH Setup\n=====================\n✓ SSH host: devbox\n" + copyLine + "  " +
           h.home(".local/bin") +
           " is not on PATH; to run lanternfall-hook yourself, add this line to ~/.profile: "
           "export PATH=\"$HOME/.local/bin:$PATH\"\n"
           "✓ Configured 1 CLI(s): Claude Code\n✓ Connected to Lanternfall at " +
           socket + "\n\nSetup complete. Start a Claude Code session to test.\n";
  };

  e2e::RunResult r = registry_->npm({"--yes", "lanternfall-hook", "--setup", "--host", "devbox"},
                                    env, h.home(), "npx");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, setupSays("✓ Installed lanternfall-hook as " + copy +
                             ", which the hooks run: npx's copy goes when npm clears its cache\n"));
  EXPECT_EQ(e2e::readFile(copy), e2e::readFile(own->binary));
  EXPECT_EQ(statOf(copy).st_mode & 07777, 0755u);
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(h.home(".claude/settings.json"))),
            copy + " --host devbox");
  EXPECT_EQ(json::stringValue(e2e::object(runStopHook(h, desktop, socket)), "_ssh_host"), "devbox");

  // A second run finds the copy as it would write it.
  const ino_t inode = statOf(copy).st_ino;
  r = registry_->npm({"--yes", "lanternfall-hook", "--setup", "--host", "devbox"}, env, h.home(),
                     "npx");
  EXPECT_EQ(r.out,
            setupSays("✓ " + copy + " is this lanternfall-hook already; the hooks run it\n"));
  EXPECT_EQ(statOf(copy).st_ino, inode);
}

}  // namespace
}  // namespace lanternfall

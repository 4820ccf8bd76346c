#include "feature_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kit {

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr char kImagePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool copyExecutable(const std::string& from, const std::string& to) {
  const std::string data = e2e::readFile(from);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  if (fd >= 0) ::close(fd);
  return ok && !data.empty();
}

std::string hostMachine() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

// The tail of a log, for a reason to skip.
std::string tail(const std::string& text, size_t lineCount = 5) {
  const std::vector<std::string> all = lines(text);
  std::string out;
  for (size_t i = all.size() > lineCount ? all.size() - lineCount : 0; i < all.size(); ++i) {
    out += all[i] + "\n";
  }
  return out;
}

// Ends a daemon started by e2e::spawnLogged: SIGTERM, then SIGKILL after `graceSeconds`.
void stopDaemon(pid_t pid, int graceSeconds) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool writeProcFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

std::string firstStopCommand(const std::string& settings) {
  const lanternfall::json::Object document = e2e::object(settings);
  const lanternfall::json::Object* hooks = lanternfall::json::objectOrNone(document, "hooks");
  const lanternfall::json::List* stop =
      hooks != nullptr ? lanternfall::json::listOrNone(*hooks, "Stop") : nullptr;
  const lanternfall::json::List* entries =
      stop != nullptr && !stop->empty() && stop->at(0).isObject()
          ? lanternfall::json::listOrNone(stop->at(0).asObject(), "hooks")
          : nullptr;
  if (entries == nullptr || entries->empty() || !entries->at(0).isObject()) {
    ADD_FAILURE() << "no Stop handler in " << settings;
    return "";
  }
  return lanternfall::json::stringValue(entries->at(0).asObject(), "command");
}

e2e::RunResult tool(const std::string& program, std::vector<std::string> args, Env env,
                    double timeoutSeconds) {
  e2e::RunOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = std::move(env);
  options.timeoutSeconds = timeoutSeconds;
  options.closeStdin = true;
  return e2e::run(options);
}

bool extractFeature(const std::string& dir) {
  const e2e::RunResult mk = tool("/bin/mkdir", {"-p", dir});
  const e2e::RunResult r = tool("/bin/tar", {"-xzf", FEATURE_TGZ, "-C", dir});
  EXPECT_EQ(mk.status, 0) << mk.err;
  EXPECT_EQ(r.status, 0) << r.err;
  return mk.status == 0 && r.status == 0;
}

std::vector<std::string> featureEntries() {
  const e2e::RunResult r = tool("/bin/tar", {"-tzf", FEATURE_TGZ});
  EXPECT_EQ(r.status, 0) << r.err;
  return lines(r.out);
}

std::vector<RelayBinary> relayBinaries() {
  std::vector<RelayBinary> binaries;
  for (const auto& [arch, release] :
       {std::pair<std::string, std::string>{"x86_64", SOURCE_DIR "/build/release/lanternfall-hook"},
        {"aarch64", SOURCE_DIR "/build/release-arm64/lanternfall-hook"}}) {
    if (arch == LANTERNFALL_BIN_ARCH) {
      binaries.push_back({arch, LANTERNFALL_STATIC_BIN});
    } else if (::access(release.c_str(), R_OK) == 0) {
      binaries.push_back({arch, release});
    }
  }
  return binaries;
}

std::string busyboxFor(const std::string& arch) {
  std::string path;
  if (arch == hostMachine()) {
    path = "/bin/busybox";
  } else if (arch == "aarch64") {
    path = AARCH64_BUSYBOX;
  }
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : "";
}

ImageRoot::ImageRoot(const std::string& arch, bool applets) {
  const std::string busybox = busyboxFor(arch);
  EXPECT_FALSE(busybox.empty()) << "no static busybox for " << arch;
  // The remote user walks through it as through any image's root.
  ::chmod(dir().c_str(), 0755);
  ::mkdir(path("bin").c_str(), 0755);
  ::mkdir(path("tmp").c_str(), 01777);
  ::chmod(path("tmp").c_str(), 01777);
  if (!applets) {
    EXPECT_TRUE(copyExecutable(busybox, path("bin/sh")));
  } else {
    EXPECT_TRUE(copyExecutable(busybox, path("bin/busybox")));
    // The applets are the same in both machines' builds of one Debian busybox-static.
    const e2e::RunResult list = tool("/bin/busybox", {"--list"});
    EXPECT_EQ(list.status, 0) << "needs the host's static /bin/busybox to list the applets";
    for (const std::string& applet : lines(list.out)) {
      if (applet != "busybox") ::symlink("busybox", path("bin/" + applet).c_str());
    }
    write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\ndev:x:1000:1000:dev:/home/dev:/bin/sh\n");
    write("etc/group", "root:x:0:\ndev:x:1000:\n");
    write("etc/os-release", "ID=busybox\nVERSION_ID=1\n");
    ::mkdir(path("root").c_str(), 0700);
    ::mkdir(path("home").c_str(), 0755);
    userDir("home/dev");
  }
  extractFeature(path(kFeatureDirInImage));
}

void ImageRoot::userDir(const std::string& rel) const {
  ::mkdir(path(rel).c_str(), 0755);
  EXPECT_EQ(::chown(path(rel).c_str(), kRemoteUid, kRemoteUid), 0) << rel;
}

e2e::RunResult ImageRoot::install(Env env, bool linux32) const {
  env.emplace("_REMOTE_USER", kRemoteUser);
  env.emplace("_REMOTE_USER_HOME", kRemoteHome);
  env.emplace("_CONTAINER_USER", "root");
  env.emplace("_CONTAINER_USER_HOME", "/root");
  env.emplace("PATH", kImagePath);
  e2e::RunOptions options;
  options.program = "/bin/sh";
  options.args = {std::string(kFeatureDirInImage) + "/install.sh"};
  options.env = std::move(env);
  options.root = dir();
  options.linux32 = linux32;
  options.closeStdin = true;
  return e2e::run(options);
}

e2e::RunResult ImageRoot::asRemoteUser(const std::string& command, Env env) const {
  env.emplace("HOME", kRemoteHome);
  env.emplace("USER", kRemoteUser);
  env.emplace("PATH", kImagePath);
  e2e::RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.env = std::move(env);
  options.root = dir();
  options.uid = kRemoteUid;
  options.closeStdin = true;
  return e2e::run(options);
}

Aarch64Binfmt::Aarch64Binfmt() : name_("lanternfall-aarch64-" + std::to_string(::getpid())) {
  const std::string dir = "/proc/sys/fs/binfmt_misc";
  if (::access((dir + "/register").c_str(), W_OK) != 0) {
    if (::mount("binfmt_misc", dir.c_str(), "binfmt_misc", 0, nullptr) != 0) {
      failure_ = "cannot mount binfmt_misc: " + std::string(strerror(errno));
      return;
    }
  }
  const std::string emulator =
      LANTERNFALL_EMULATOR[0] != '\0' ? LANTERNFALL_EMULATOR : "/usr/bin/qemu-aarch64-static";
  // An aarch64 ELF executable's header, and the bytes of it that must match. F: the emulator is
  // opened now, so it runs inside containers too, which do not have it. P: the program keeps its
  // argv[0] (qemu learns so from the kernel), which busybox needs to know which applet it is.
  const std::string registration =
      ":" + name_ +
      R"(:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00)"
      R"(:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:)" +
      emulator + ":FP";
  registered_ = writeProcFile(dir + "/register", registration);
  if (!registered_) failure_ = "cannot register " + emulator + " with binfmt_misc";
}

// binfmt_misc stays mounted: another test may have registered an entry there meanwhile.
Aarch64Binfmt::~Aarch64Binfmt() {
  if (registered_) writeProcFile("/proc/sys/fs/binfmt_misc/" + name_, "-1");
}

DockerEngine::DockerEngine(std::vector<std::string> daemonArgs) {
  if (::geteuid() != 0) {
    failure_ = "needs root to start a Docker daemon";
    return;
  }
  for (const char* program : {"/usr/sbin/dockerd", "/usr/bin/docker", "/usr/sbin/iptables"}) {
    if (::access(program, X_OK) != 0) {
      failure_ = std::string("needs ") + program + " (tools/install-deps.sh installs docker.io)";
      return;
    }
  }
  ::mkdir(scratch("").c_str(), 0755);

  // A bridge of our own, on a /24 no route of this machine covers yet.
  const std::string bridge = "lfh" + std::to_string(::getpid() % 100000);
  for (int i = 0; i < 50 && address_.empty(); ++i) {
    const std::string candidate = "10.213." + std::to_string((::getpid() + i) % 250 + 1) + ".1";
    const e2e::RunResult routes =
        tool("/sbin/ip", {"-4", "route", "show", "to", "match", candidate});
    bool taken = routes.status != 0;
    for (const std::string& line : lines(routes.out)) taken = taken || !line.starts_with("default");
    if (!taken) address_ = candidate;
  }
  if (address_.empty()) {
    failure_ = "found no free 10.213.N.0/24 for a bridge";
    return;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", bridge, "type", "bridge"},
        {"addr", "add", address_ + "/24", "dev", bridge},
        {"link", "set", bridge, "up"}}) {
    const e2e::RunResult r = tool("/sbin/ip", args);
    if (r.status != 0) {
      failure_ = "cannot make the bridge " + bridge + ": " + r.err;
      stop();
      return;
    }
    bridge_ = bridge;
  }
  // Nothing from the containers goes past this machine: the kernel forwards nothing in or out
  // of the bridge (the host's own address on it still answers).
  for (const char* direction : {"-i", "-o"}) {
    std::vector<std::string> rule = {"FORWARD", direction, bridge_, "-j", "DROP"};
    std::vector<std::string> args = {"-w", "-I"};
    args.insert(args.end(), rule.begin(), rule.end());
    const e2e::RunResult r = tool("/usr/sbin/iptables", args);
    if (r.status != 0) {
      failure_ = "cannot add an iptables rule: " + r.err;
      stop();
      return;
    }
    rules_.push_back(rule);
  }

  const std::string d = dir_.path();
  // Its own socket, data and state; our bridge, and no changes to iptables or forwarding. Where
  // a containerd of the machine's runs, dockerd uses it rather than start its own: under names of
  // its own, then.
  std::vector<std::string> args = {"/usr/sbin/dockerd", "-H", host(), "--pidfile",
                                   d + "/docker.pid"};
  args.insert(args.end(), {"--data-root", d + "/data", "--exec-root", d + "/exec",
                           "--storage-driver", "overlay2"});
  args.insert(args.end(), {"--bridge", bridge_, "--iptables=false", "--ip-forward=false",
                           "--ip-masq=false", "--dns", "127.0.0.1"});
  args.insert(args.end(), {"--containerd-namespace", bridge_, "--containerd-plugins-namespace",
                           bridge_ + "-plugins"});
  args.insert(args.end(), daemonArgs.begin(), daemonArgs.end());
  const std::string log = d + "/dockerd.log";
  pid_ = e2e::spawnLogged(std::move(args), log);
  if (pid_ < 0) {
    failure_ = "cannot start dockerd";
    stop();
    return;
  }
  // Up to a minute for the daemon to answer; it normally takes a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (docker({"version"}, 10).status == 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "dockerd ended at start:\n" + tail(e2e::readFile(log));
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "dockerd did not answer within a minute:\n" + tail(e2e::readFile(log));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop();
}

DockerEngine::~DockerEngine() { stop(); }

e2e::RunResult DockerEngine::docker(std::vector<std::string> args, double timeoutSeconds,
                                    Env env) const {
  args.insert(args.begin(), {"-H", host()});
  env.emplace("DOCKER_CONFIG", scratch("docker-config"));
  return tool("/usr/bin/docker", std::move(args), std::move(env), timeoutSeconds);
}

std::string DockerEngine::importImage(const ImageRoot& root, const std::string& name,
                                      const std::string& platform) const {
  const std::string context = scratch("import");
  const std::string archive = context + "/root.tar";
  ::mkdir(context.c_str(), 0755);
  const e2e::RunResult tar =
      tool("/bin/tar", {"--numeric-owner", "-cf", archive, "-C", root.dir(), "."});
  if (tar.status != 0) return "tar: " + tar.err;
  e2e::RunResult imported;
  if (platform.empty()) {
    imported = docker({"import", archive, name});
  } else {
    // The classic builder unpacks a local tarball that ADD names.
    std::ofstream(context + "/Dockerfile") << "FROM scratch\nADD root.tar /\n";
    imported = docker({"build", "-q", "--platform", platform, "-t", name, context}, 120,
                      {{"DOCKER_BUILDKIT", "0"}});
  }
  tool("/bin/rm", {"-rf", context});
  return imported.status == 0 ? "" : "docker: " + imported.err;
}

void DockerEngine::stop() {
  if (pid_ > 0) {
    const e2e::RunResult ids = docker({"ps", "-aq"}, 30);
    for (const std::string& id : lines(ids.out)) docker({"rm", "-f", id}, 60);
    stopDaemon(pid_, 30);
    pid_ = -1;
    // The containerd that dockerd started ends with it, unless dockerd had to be killed.
    const std::string containerd = e2e::readFile(dir_.path() + "/exec/containerd/containerd.pid");
    if (const int pid = std::atoi(containerd.c_str()); pid > 0) ::kill(pid, SIGKILL);
  }
  // Whatever the daemon left mounted under its directories, innermost first, before they go.
  std::vector<std::string> mounts;
  for (const std::string& line : lines(e2e::readFile("/proc/self/mountinfo"))) {
    std::istringstream fields(line);
    std::string id, parent, devno, rootField, point;
    fields >> id >> parent >> devno >> rootField >> point;
    if (point.starts_with(dir_.path() + "/")) mounts.push_back(point);
  }
  std::sort(mounts.rbegin(), mounts.rend());
  for (const std::string& point : mounts) ::umount2(point.c_str(), MNT_DETACH);
  for (const std::vector<std::string>& rule : rules_) {
    std::vector<std::string> args = {"-w", "-D"};
    args.insert(args.end(), rule.begin(), rule.end());
    tool("/usr/sbin/iptables", args);
  }
  rules_.clear();
  if (!bridge_.empty()) tool("/sbin/ip", {"link", "del", bridge_});
  bridge_.clear();
}

Registry::Registry(bool tls) {
  if (::access("/usr/bin/docker-registry", X_OK) != 0) {
    failure_ = "needs /usr/bin/docker-registry (tools/install-deps.sh installs docker-registry)";
    return;
  }
  if (tls && !makeCertificate()) return;
  const std::string d = dir_.path();
  // An ephemeral port that was free a moment ago; another process may take it first, so a
  // registry that cannot listen is started again on another.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    const int port = e2e::refusedPort();
    address_ = "127.0.0.1:" + std::to_string(port);
    std::string config = "version: 0.1\nlog:\n  level: warn\n  accesslog:\n    disabled: true\n";
    config += "storage:\n  filesystem:\n    rootdirectory: " + d + "/data\n";
    config += "http:\n  addr: " + address_ + "\n";
    if (tls)
      config +=
          "  tls:\n    certificate: " + d + "/registry.crt\n    key: " + d + "/registry.key\n";
    dir_.write("config.yml", config);
    pid_ = e2e::spawnLogged({"/usr/bin/docker-registry", "serve", d + "/config.yml"},
                            d + "/registry.log");
    if (pid_ < 0) {
      failure_ = "cannot start docker-registry";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listens(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
          std::chrono::steady_clock::now() > deadline) {
        if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        failure_ = "docker-registry did not listen on " + address_ + ":\n" +
                   tail(e2e::readFile(d + "/registry.log"));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (pid_ > 0) failure_.clear();
}

Registry::~Registry() {
  if (pid_ > 0) stopDaemon(pid_, 10);
}

bool Registry::makeCertificate() {
  const std::string d = dir_.path() + "/";
  dir_.write(
      "registry.ext",
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  std::vector<std::string> ca = {
      "req",     "-x509",      "-days", "2",         "-subj", "/CN=lanternfall test CA",
      "-keyout", d + "ca.key", "-out",  d + "ca.crt"};
  std::vector<std::string> request = {
      "req", "-subj", "/CN=127.0.0.1", "-keyout", d + "registry.key", "-out", d + "registry.csr"};
  ca.insert(ca.end(), key.begin(), key.end());
  request.insert(request.end(), key.begin(), key.end());
  for (const std::vector<std::string>& args :
       {ca,
        request,
        {"x509", "-req", "-days", "2", "-in", d + "registry.csr", "-CA", d + "ca.crt", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-extfile", d + "registry.ext", "-out",
         d + "registry.crt"}}) {
    const e2e::RunResult r = tool("/usr/bin/openssl", args);
    if (r.status != 0) {
      failure_ = "openssl " + args[0] + ": " + tail(r.err);
      return false;
    }
  }
  return true;
}

}  // namespace kit

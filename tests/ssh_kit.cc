#include "ssh_kit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "feature_kit.h"

extern char** environ;

namespace kit {

namespace {

using Clock = std::chrono::steady_clock;

// Every name this kit gives starts so, followed by the pid of the run that made it.
constexpr char kPrefix[] = "lfht";

std::string ownTag() { return kPrefix + std::to_string(::getpid()); }

std::string lastLines(const std::string& text, size_t count = 6) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

// Runs a program of this machine; its stderr when it fails, else empty.
std::string must(const std::string& program, std::vector<std::string> args) {
  const e2e::RunResult r = tool(program, std::move(args), {}, 30);
  return r.status == 0 ? "" : program + " failed: " + r.err + r.out;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks `pid` to end, then makes it end, and reaps it.
void stopProcess(pid_t& pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!exited(pid)) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

// The run that made `name` (kPrefix, its pid, a tag) is gone.
bool leftOver(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return false;
  const long pid = std::atol(name.c_str() + std::strlen(kPrefix));
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// What a run that was killed left: its users and its namespace (its veth goes with it).
void removeLeftovers() {
  static bool done = false;
  if (std::exchange(done, true)) return;
  std::istringstream passwd(e2e::readFile("/etc/passwd"));
  for (std::string line; std::getline(passwd, line);) {
    const std::string name = line.substr(0, line.find(':'));
    if (leftOver(name)) tool("/usr/sbin/userdel", {"-f", name});
  }
  if (DIR* d = ::opendir("/run/netns")) {
    while (const dirent* entry = ::readdir(d)) {
      if (leftOver(entry->d_name)) tool("/usr/sbin/ip", {"netns", "del", entry->d_name});
    }
    ::closedir(d);
  }
}

bool writeOwned(const std::string& path, const std::string& content, mode_t mode, uid_t uid,
                gid_t gid) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size()) &&
                  ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

bool tcpAnswers(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// 10.214.A.B: the /30 of index `i` in 10.214.0.0/16, `host` its address number (1 or 2).
std::string subnetAddress(unsigned i, unsigned host) {
  const unsigned value = (i % 16384) * 4 + host;
  return "10.214." + std::to_string(value >> 8) + "." + std::to_string(value & 255);
}

}  // namespace

// ---- Users ----

TestUser::TestUser(const std::string& dir, char tag, const std::string& authorizedKey)
    : name_(ownTag() + tag), home_(dir + "/home-" + tag) {
  removeLeftovers();
  // A '*' password is no password at all, yet not a locked account, which sshd without PAM
  // would turn away.
  failure_ = must("/usr/sbin/useradd", {"-M", "-d", home_, "-s", "/bin/sh", "-p", "*", name_});
  if (!failure_.empty()) return;
  made_ = true;
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    failure_ = "useradd made no " + name_;
    return;
  }
  uid_ = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // sshd's StrictModes: the home and ~/.ssh writable by the user alone, the key file too.
  const std::string ssh = home_ + "/.ssh";
  if (::mkdir(home_.c_str(), 0755) != 0 || ::chown(home_.c_str(), uid_, gid) != 0 ||
      ::mkdir(ssh.c_str(), 0700) != 0 || ::chown(ssh.c_str(), uid_, gid) != 0 ||
      !writeOwned(ssh + "/authorized_keys", authorizedKey, 0600, uid_, gid)) {
    failure_ = "cannot make the home of " + name_ + ": " + std::strerror(errno);
  }
}

TestUser::~TestUser() {
  if (made_) tool("/usr/sbin/userdel", {"-f", name_});
}

void TestUser::mkdir(const std::string& rel) const {
  std::string path = home_;
  std::istringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) {
    path += "/" + part;
    ::mkdir(path.c_str(), 0755);
    EXPECT_EQ(::chown(path.c_str(), uid_, static_cast<gid_t>(-1)), 0) << path;
  }
}

// ---- The remote host ----

SshHost::SshHost() : netns_(ownTag()), hostVeth_(ownTag() + "a") {
  if (::geteuid() != 0) {
    failure_ = "needs root to make users, a network namespace and an sshd";
    return;
  }
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen",
                              "/usr/sbin/ip", "/usr/sbin/useradd", "/usr/sbin/userdel"}) {
    if (::access(program, X_OK) != 0) {
      failure_ = std::string("needs ") + program +
                 " (tools/install-deps.sh installs openssh-server, openssh-client and iproute2)";
      return;
    }
  }
  removeLeftovers();
  // The users' homes are under it, and sshd walks to them as each user.
  ::chmod(dir().c_str(), 0755);
  if (std::string failed = must("/usr/sbin/ip", {"netns", "add", netns_}); !failed.empty()) {
    failure_ = "cannot make a network namespace: " + failed;
    netns_.clear();
    return;
  }
  // A /30 that no route of this machine covers yet.
  std::string hostAddress;
  for (unsigned i = 0; i < 64 && address_.empty(); ++i) {
    const unsigned index = static_cast<unsigned>(::getpid()) + i * 97;
    const e2e::RunResult routes =
        tool("/usr/sbin/ip", {"-4", "route", "show", "to", "match", subnetAddress(index, 1)});
    bool taken = routes.status != 0;
    std::istringstream lines(routes.out);
    for (std::string line; std::getline(lines, line);) {
      taken = taken || (!line.empty() && !line.starts_with("default"));
    }
    if (!taken) {
      hostAddress = subnetAddress(index, 1);
      address_ = subnetAddress(index, 2);
    }
  }
  if (address_.empty()) {
    failure_ = "found no free /30 in 10.214.0.0/16 for the veth pair";
    return;
  }
  const std::string peer = ownTag() + "b";
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", hostVeth_, "type", "veth", "peer", "name", peer},
      {"link", "set", peer, "netns", netns_},
      {"addr", "add", hostAddress + "/30", "dev", hostVeth_},
      {"link", "set", hostVeth_, "up"},
      {"netns", "exec", netns_, "/usr/sbin/ip", "addr", "add", address_ + "/30", "dev", peer},
      {"netns", "exec", netns_, "/usr/sbin/ip", "link", "set", peer, "up"},
      {"netns", "exec", netns_, "/usr/sbin/ip", "link", "set", "lo", "up"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (std::string failed = must("/usr/sbin/ip", step); !failed.empty()) {
      failure_ = "cannot join the namespaces: " + failed;
      return;
    }
  }
  for (const char* key : {"host_key", "client_key"}) {
    const std::string path = dir() + "/" + key;
    if (std::string failed =
            must("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
        !failed.empty()) {
      failure_ = failed;
      return;
    }
  }
  clientPublicKey_ = e2e::readFile(dir() + "/client_key.pub");
  const std::string hostKey = e2e::readFile(dir() + "/host_key.pub");
  dir_.write("known_hosts", address_ + " " + hostKey.substr(0, hostKey.rfind(' ')) + "\n");
}

SshHost::~SshHost() { stop(); }

bool SshHost::start(const std::vector<const TestUser*>& users) {
  if (!failure_.empty()) return false;
  std::string allow;
  for (const TestUser* user : users) allow += " " + user->name();
  // Keys only, no PAM; StrictModes stays on, which the homes are made for. Reverse forwards of
  // both kinds, a stale socket file replaced (StreamLocalBindUnlink), and the forwards bound on
  // loopback alone (GatewayPorts no), as a stock sshd does.
  const std::string config =
      dir_.write("sshd_config", "ListenAddress " + address_ + ":22\n" + "HostKey " + dir() +
                                    "/host_key\n"
                                    "PidFile none\n"
                                    "UsePAM no\n"
                                    "StrictModes yes\n"
                                    "PermitRootLogin no\n"
                                    "AllowUsers" +
                                    allow +
                                    "\n"
                                    "AuthenticationMethods publickey\n"
                                    "PubkeyAuthentication yes\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "AuthorizedKeysFile .ssh/authorized_keys\n"
                                    "AllowTcpForwarding remote\n"
                                    "AllowStreamLocalForwarding remote\n"
                                    "StreamLocalBindUnlink yes\n"
                                    "GatewayPorts no\n"
                                    "AllowAgentForwarding no\n"
                                    "X11Forwarding no\n"
                                    "PermitTTY no\n"
                                    "PrintMotd no\n"
                                    "UseDNS no\n"
                                    "LogLevel VERBOSE\n");
  const std::string log = dir() + "/sshd.log";
  // sshd's unprivileged half runs chrooted into /run/sshd, which the package's service makes at
  // boot: here it is made in a /run of sshd's own, in a mount namespace of its own, so nothing
  // of this machine's changes. Each step executes the next in its place: the pid stays sshd's.
  sshd_ = e2e::spawnLogged({"/usr/sbin/ip", "netns", "exec", netns_, "/usr/bin/unshare", "--mount",
                            "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && "
                            "exec /usr/sbin/sshd -D -e -f \"$0\"",
                            config},
                           log);
  if (sshd_ < 0) {
    failure_ = "cannot start sshd";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!tcpAnswers(address_, 22)) {
    if (exited(sshd_)) {
      sshd_ = -1;
      failure_ = "sshd ended at start:\n" + lastLines(e2e::readFile(log));
      return false;
    }
    if (Clock::now() > deadline) {
      failure_ = "sshd did not answer within 10 s:\n" + lastLines(e2e::readFile(log));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> SshHost::sshCommand(const TestUser& user,
                                             const std::vector<std::string>& options) const {
  // Nothing of this machine's or root's own SSH setup: this key, this host's key, this host.
  std::vector<std::string> args = {
      "/usr/bin/ssh", "-v", "-N", "-n", "-T", "-F", "/dev/null", "-i", dir() + "/client_key"};
  const std::vector<std::string> fixed = {
      "IdentitiesOnly=yes",
      "IdentityAgent=none",
      "BatchMode=yes",
      "UserKnownHostsFile=" + dir() + "/known_hosts",
      "GlobalKnownHostsFile=/dev/null",
      "StrictHostKeyChecking=yes",
      "UpdateHostKeys=no",
      "ExitOnForwardFailure=yes",
      "ConnectTimeout=10",
  };
  for (const std::string& option : fixed) args.insert(args.end(), {"-o", option});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(user.name() + "@" + address_);
  return args;
}

void SshHost::stop() {
  stopProcess(sshd_);
  if (!hostVeth_.empty()) tool("/usr/sbin/ip", {"link", "del", hostVeth_});
  if (!netns_.empty()) tool("/usr/sbin/ip", {"netns", "del", netns_});
  netns_.clear();
}

// ---- Tunnels ----

Tunnel::Tunnel(const SshHost& host, const TestUser& user,
               const std::vector<std::string>& forwards) {
  std::vector<std::string> options;
  for (const std::string& forward : forwards) options.insert(options.end(), {"-R", forward});
  const std::string log = dir_.path() + "/ssh.log";
  pid_ = e2e::spawnLogged(host.sshCommand(user, options), log);
  if (pid_ < 0) {
    failure_ = "cannot start ssh";
    return;
  }
  // ssh -v says so for each forward that sshd took.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    const std::string text = e2e::readFile(log);
    size_t confirmed = 0;
    for (size_t at = 0; (at = text.find("remote forward success for:", at)) != std::string::npos;
         ++at) {
      ++confirmed;
    }
    if (confirmed >= forwards.size()) return;
    if (exited(pid_)) {
      pid_ = -1;
      failure_ = "ssh ended:\n" + lastLines(text);
      return;
    }
    if (Clock::now() > deadline) {
      failure_ = "the forwards were not confirmed within 15 s:\n" + lastLines(text);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Tunnel::~Tunnel() { stopProcess(pid_); }

void Tunnel::drop() { stopProcess(pid_, SIGKILL); }

}  // namespace kit

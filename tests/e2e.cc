#include "e2e.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The ELF machine (EM_*) `path` is built for; 0 when it is no ELF file. Only async-signal-safe
// calls, so a forked child can ask it inside its root.
unsigned elfMachine(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char header[EI_NIDENT + 4];
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != sizeof header || memcmp(header, ELFMAG, SELFMAG) != 0) return 0;
  const unsigned char* machine = header + EI_NIDENT + 2;  // after e_type, same in both classes
  return header[EI_DATA] == ELFDATA2MSB ? (machine[0] << 8) | machine[1]
                                        : machine[0] | (machine[1] << 8);
}

unsigned ownMachine() {
  static const unsigned machine = elfMachine("/proc/self/exe");
  return machine;
}

// Writes `text` to stderr from a forked child, which must not allocate.
void childError(const char* text) {
  if (::write(STDERR_FILENO, text, strlen(text)) < 0) {
    // Nothing more a failing child can do.
  }
}

}  // namespace

bool emulated() {
  return LANTERNFALL_EMULATOR[0] != '\0' && elfMachine(LANTERNFALL_BIN) != ownMachine();
}

std::string withoutSlowNotes(const std::string& err) {
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    if (!(line.starts_with("lanternfall: codex ") &&
          line.find(" tail slow elapsed=") != std::string_view::npos)) {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/lanternfall-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  const std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
    // Best effort: a leftover temp directory does not fail a test.
  }
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::string full = path_ + "/" + relative;
  mkdirs(full.substr(0, full.rfind('/')));
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + full);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return full;
}

std::string readFile(const std::string& path) {
  std::string data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return data;
}

lanternfall::json::Object object(std::string_view text) {
  std::optional<lanternfall::json::Value> v = lanternfall::json::parse(text);
  EXPECT_TRUE(v && v->isObject()) << text;
  return v && v->isObject() ? v->asObject() : lanternfall::json::Object();
}

std::string compact(const lanternfall::json::Object& o) {
  return lanternfall::json::writeCompact(lanternfall::json::Value(o)).value_or("");
}

pid_t spawnLogged(std::vector<std::string> args, const std::string& log,
                  const std::optional<std::vector<std::string>>& env, bool ownGroup) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded process, up to the exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        (ownGroup && ::setpgid(0, 0) != 0) || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        ::getppid() != parent) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), env ? envp.data() : environ);
    ::_exit(127);
  }
  if (pid > 0 && ownGroup) ::setpgid(pid, pid);  // before the caller may signal the group
  return pid;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nestedLists(size_t depth) { return repeat("[", depth) + repeat("]", depth); }

std::string nestedObjects(size_t depth) {
  return repeat("{\"a\":", depth - 1) + "{}" + repeat("}", depth - 1);
}

std::string withoutClientContext(const std::string& record) {
  lanternfall::json::Object o = object(record);
  for (const char* key : {"_env", "_ppid", "_tty"}) EXPECT_TRUE(o.erase(key)) << key;
  return compact(o);
}

std::string fixture(const std::string& relative) {
  return readFile(std::string(FIXTURES_DIR) + "/" + relative);
}

RunResult run(const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> envStrings;
  if (const char* path = std::getenv("PATH"); path && !options.env.count("PATH")) {
    envStrings.push_back(std::string("PATH=") + path);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envStrings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = options.program.empty() ? LANTERNFALL_BIN : options.program;
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A program built for another machine runs under the emulator. Which program it is shows only
  // inside the root, so the child chooses; everything it may need is made here, as a child of a
  // threaded process must not allocate. The emulator is opened here, so a root needs no copy.
  const unsigned hostMachine = ownMachine();
  int emulatorFd = -1;
  std::string emulatorName = LANTERNFALL_EMULATOR;
  std::vector<char*> emulatedArgv;
  if (!emulatorName.empty()) {
    emulatorFd = ::open(emulatorName.c_str(), O_RDONLY | O_CLOEXEC);
    if (emulatorFd < 0) throw std::runtime_error("open " + emulatorName);
    emulatedArgv.push_back(emulatorName.data());
    emulatedArgv.insert(emulatedArgv.end(), argv.begin(), argv.end());
  }
  const std::string procDir = options.root + "/proc";
  int netnsFd = -1;
  if (!options.netns.empty()) {
    netnsFd = ::open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (netnsFd < 0) throw std::runtime_error("open the network namespace " + options.netns);
  }

  if (options.closeStdout) ::close(outPipe[0]);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    if (options.closeStdin) ::close(0);
    if (options.nonBlockingStdin) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) {
      childError("cannot enter the network namespace\n");
      ::_exit(kCannotPrepare);
    }
    if (options.mountProc && (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              ::mount("proc", procDir.c_str(), "proc", 0, nullptr) != 0)) {
      childError("cannot mount /proc in the root\n");
      ::_exit(kCannotPrepare);
    }
    if (!options.root.empty() && (::chroot(options.root.c_str()) != 0 || ::chdir("/") != 0)) {
      childError("cannot chroot\n");
      ::_exit(kCannotPrepare);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      childError("cannot enter the working directory\n");
      ::_exit(kCannotPrepare);
    }
    if (options.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 ||
                             ::setuid(options.uid) != 0)) {
      childError("cannot become the user\n");
      ::_exit(kCannotPrepare);
    }
    if (options.linux32 && ::personality(PER_LINUX32) == -1) {
      childError("cannot take the 32-bit personality\n");
      ::_exit(kCannotPrepare);
    }
    const unsigned machine = emulatorFd >= 0 ? elfMachine(argv[0]) : 0;
    if (machine != 0 && machine != hostMachine) {
      ::execveat(emulatorFd, "", emulatedArgv.data(), envp.data(), AT_EMPTY_PATH);
    } else {
      ::execve(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
  }
  if (emulatorFd >= 0) ::close(emulatorFd);
  if (netnsFd >= 0) ::close(netnsFd);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult result;
  // Feed stdin from a thread so a large input cannot deadlock against the output pipes.
  std::thread feeder([fd = inPipe[1], &options] {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.stdinDelayMs));
    size_t off = 0;
    while (off < options.stdinData.size()) {
      ssize_t n = ::write(fd, options.stdinData.data() + off, options.stdinData.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ::signal(SIGPIPE, SIG_IGN);
  int outFd = options.closeStdout ? -1 : outPipe[0];
  int errFd = errPipe[0];
  if (outFd >= 0) setNonBlocking(outFd);
  setNonBlocking(errFd);
  const auto deadline = start + std::chrono::duration<double>(options.timeoutSeconds);
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::poll(fds, n, static_cast<int>(left.count()));
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        if (fds[i].fd == outFd) {
          ::close(outFd);
          outFd = -1;
        } else {
          ::close(errFd);
          errFd = -1;
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeder.join();
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (killed) {
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

FakeDesktop::FakeDesktop(std::vector<std::string> args, const std::string& netns) {
  outPath_ = dir_.path() + "/records";
  args.insert(args.begin(), {FAKE_DESKTOP_BIN, "--out", outPath_});
  // `ip netns exec` enters the namespace and executes the program in its own place, so the
  // process to stop later is still the one spawned.
  if (!netns.empty()) args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("spawn fake-desktop");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  std::string banner;
  char buf[4096];
  while (banner.find("ready\n") == std::string::npos) {
    pollfd p{outPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    banner.append(buf, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  if (banner.find("ready\n") == std::string::npos)
    throw std::runtime_error("fake-desktop not ready");
  size_t pos = 0;
  while ((pos = banner.find("tcp ", pos)) != std::string::npos) {
    ports_.push_back(std::atoi(banner.c_str() + pos + 4));
    pos += 4;
  }
}

FakeDesktop::~FakeDesktop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> FakeDesktop::records(size_t atLeast, double waitSeconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  std::chrono::milliseconds pause(10);
  for (;;) {
    std::vector<std::string> lines;
    const std::string data = readFile(outPath_);
    size_t start = 0, nl;
    while ((nl = data.find('\n', start)) != std::string::npos) {
      lines.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return lines;
    // Back off: a record can be tens of MiB, and rereading it every few ms would starve the run.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

bool chrootWorks() {
  static const bool works = [] {
    if (::geteuid() != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::chroot("/") == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return works;
}

int refusedPort() {
  // Bind an ephemeral port, then close it: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

HungPort::HungPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 0);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Fill the accept queue (never accepted) until a further connect no longer completes.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    const bool connected = ::poll(&p, 1, 100) > 0;
    fillers_.push_back(fd);
    if (!connected) break;
  }
}

HungPort::~HungPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

void onSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace e2e

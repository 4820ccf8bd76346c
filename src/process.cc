#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

extern char** environ;

namespace lanternfall {

namespace {

// How long a helper whose stdin was closed may take to end by itself before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

// A descriptor the child keeps as it is, rather than one set to /dev/null.
constexpr int kInherit = -2;

// Starts `program` with its stdin on `input` and stdout on `output` (/dev/null where either is
// -1; ours with kInherit), stderr on /dev/null (ours with `ownStderr`); in a process group of
// its own with `ownGroup`. None when it cannot start.
std::optional<pid_t> spawnHelper(const std::string& program, std::vector<std::string>& args,
                                 int input, int output, bool ownGroup, bool ownStderr = false) {
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  const std::pair<int, int> wiring[] = {
      {input, STDIN_FILENO}, {output, STDOUT_FILENO}, {ownStderr ? kInherit : -1, STDERR_FILENO}};
  for (const auto& [from, to] : wiring) {
    if (from == kInherit) continue;
    if (from >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions, from, to);
    } else if (devNull) {
      ::posix_spawn_file_actions_adddup2(&actions, devNull.get(), to);
    } else {
      ::posix_spawn_file_actions_addclose(&actions, to);
    }
  }
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  // This process ignores SIGPIPE; a helper (a user's shell pipeline above all) must not.
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  ::posix_spawnattr_setflags(&attributes, flags);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::string> captureOutput(const std::string& program, std::vector<std::string> args,
                                         std::chrono::nanoseconds limit, size_t maxOutput) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const std::optional<pid_t> pid = spawnHelper(program, args, -1, writeEnd.get(), false);
  writeEnd.close();  // so the end of the child's output shows
  if (!pid) return std::nullopt;

  std::string out;
  const auto deadline = deadlineAfter(limit);
  bool finished = false;
  while (Clock::now() < deadline && out.size() < maxOutput) {
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  if (!finished) ::kill(*pid, SIGKILL);
  const int status = reap(*pid);
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<FedProcess> startFed(const std::string& program, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd childInput(fds[0]);
  Fd input(fds[1]);
  const std::optional<pid_t> pid =
      spawnHelper(program, args, childInput.get(), kInherit, false, true);
  if (!pid) return std::nullopt;
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  return FedProcess{*pid, std::move(input)};
}

int waitExitStatus(pid_t pid) {
  const int status = reap(pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::optional<HelperChannel> HelperChannel::start(const std::string& program,
                                                  std::vector<std::string> args,
                                                  Clock::time_point deadline) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
  Fd childInput(toChild[0]);
  Fd input(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return std::nullopt;
  Fd output(fromChild[0]);
  Fd childOutput(fromChild[1]);
  const std::optional<pid_t> pid =
      spawnHelper(program, args, childInput.get(), childOutput.get(), true);
  if (!pid) return std::nullopt;
  // Our ends wait in poll, never in a read or write, so the deadline holds.
  for (const Fd& fd : {std::cref(input), std::cref(output)}) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  }
  return HelperChannel(*pid, std::move(input), std::move(output), deadline);
}

HelperChannel::HelperChannel(HelperChannel&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      deadline_(other.deadline_),
      pending_(std::move(other.pending_)),
      timedOut_(other.timedOut_) {}

HelperChannel::~HelperChannel() {
  if (pid_ < 0) return;
  // Most helpers end by themselves once their input ends; whatever is left is killed. The helper
  // is reaped only after its group is killed, so the group's id cannot have been reused.
  input_.close();
  output_.close();
  const auto graceEnd = std::min(Clock::now() + kExitGrace, std::max(deadline_, Clock::now()));
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid != 0 || Clock::now() >= graceEnd) break;
    ::poll(nullptr, 0, 5);
  }
  ::kill(-pid_, SIGKILL);
  reap(pid_);
}

bool HelperChannel::sendLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(input_.get(), rest.data(), rest.size());
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{input_.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, pollTimeout(deadline_));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || Clock::now() >= deadline_) return false;
  }
  return true;
}

std::optional<std::string> HelperChannel::readLine() {
  timedOut_ = false;
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (pending_.size() > kMaxLine) return std::nullopt;
    pollfd p{output_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, pollTimeout(deadline_));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 || Clock::now() >= deadline_) {
      timedOut_ = true;
      return std::nullopt;
    }
    if (ready < 0) return std::nullopt;
    char buffer[16 * 1024];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace lanternfall

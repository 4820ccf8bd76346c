#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd.h"
#include "net.h"

extern char** environ;

namespace lanternfall {

namespace {

// Starts `program` with its stdout on `output`; none when it cannot start.
std::optional<pid_t> spawnWithOutput(const std::string& program, std::vector<std::string>& args,
                                     int output) {
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (devNull) {
      ::posix_spawn_file_actions_adddup2(&actions, devNull.get(), fd);
    } else {
      ::posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> captureOutput(const std::string& program, std::vector<std::string> args,
                                         std::chrono::nanoseconds limit, size_t maxOutput) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const std::optional<pid_t> pid = spawnWithOutput(program, args, writeEnd.get());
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
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace lanternfall

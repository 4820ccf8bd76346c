#include "statusline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <optional>

#include "args.h"
#include "desktop.h"
#include "fd.h"
#include "forward.h"
#include "process.h"

namespace lanternfall {

namespace {

void relayStatusline(std::string_view input, const std::vector<std::string>& args) {
  if (input.empty()) return;
  std::optional<json::Value> parsed = json::parseAsObject(input);
  if (!parsed || !parsed->isObject()) return;
  const json::Object& in = parsed->asObject();
  const json::Value* rateLimits = in.find("rate_limits");
  if (rateLimits == nullptr || rateLimits->isNull()) return;

  const std::string host = flagValue(args, "--host");
  const std::string source = flagValue(args, "--source");
  std::string sessionId = json::stringValue(in, "session_id");
  if (sessionId.empty()) {
    sessionId = host.empty() ? "remote-statusline" : "remote-statusline-" + host;
  }

  json::Object record;
  record.set("hook_event_name", json::Value("_RemoteUsageRateLimits"));
  record.set("session_id", json::Value(std::move(sessionId)));
  record.set("_source", json::Value(source.empty() ? std::string("claude") : source));
  record.set("rate_limits", *rateLimits);
  if (!host.empty()) record.set("_ssh_host", json::Value(host));
  if (std::string cwd = statuslineCWD(in); !cwd.empty()) record.set("cwd", json::Value(cwd));
  addClientContext(record);

  std::optional<std::string> encoded = json::writeCompact(json::Value(std::move(record)));
  if (!encoded) return;
  // Awaits no reply and has no source, so nothing is ever printed.
  deliverRecord(*encoded, false, kStatuslineTimeout, "");
}

// Reads all of stdin, passing each piece on to `child` as it comes; a child that stops reading
// (it ended, or closed its input) gets no more. Its input is closed at the end.
std::string teeInput(Fd& child) {
  std::string input;
  size_t sent = 0;
  bool reading = true;
  for (;;) {
    const bool writing = child && sent < input.size();
    if (!reading && !writing) break;
    pollfd fds[2];
    nfds_t count = 0;
    if (reading) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    if (writing) fds[count++] = {child.get(), POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (reading && fds[0].revents != 0) {
      char buffer[16 * 1024];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) {
        input.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading = false;
      }
    }
    if (writing && fds[count - 1].revents != 0) {
      const ssize_t n = ::write(child.get(), input.data() + sent, input.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        child.close();
      }
    }
  }
  child.close();
  return input;
}

// The user's command runs first, straight on our stdout and stderr, so its output is never held
// up; the relay runs in a process of its own that nothing waits for, so neither is its end.
int runWrapped(const std::string& command, const std::vector<std::string>& args) {
  std::optional<FedProcess> child = startFed("/bin/sh", {"sh", "-c", command});
  const int startError = errno;
  Fd none;
  const std::string input = teeInput(child ? child->input : none);

  const pid_t relay = ::fork();
  if (relay == 0) {
    ::setsid();  // outside the group the agent CLI may end with the status line
    const int devNull = ::open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(devNull, fd);
    relayStatusline(input, args);
    ::_exit(0);
  }
  if (relay < 0) relayStatusline(input, args);  // no process to spare: relay here, bounded

  if (!child) {
    writeAll(STDERR_FILENO, std::string("lanternfall-hook: cannot run the status line command: ") +
                                ::strerror(startError) + "\n");
    return 127;
  }
  return waitExitStatus(child->pid);
}

}  // namespace

std::string statuslineCWD(const json::Object& input) {
  for (const char* key : {"cwd", "current_dir", "workspace_current_dir"}) {
    if (const std::string& dir = json::stringValue(input, key); !dir.empty()) return dir;
  }
  if (const json::Object* workspace = json::objectOrNone(input, "workspace")) {
    for (const char* key : {"current_dir", "cwd"}) {
      if (const std::string& dir = json::stringValue(*workspace, key); !dir.empty()) return dir;
    }
  }
  return "";
}

int runStatusline(const std::vector<std::string>& args) {
  try {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == kWrapFlag) return runWrapped(args[i + 1], args);
    }
    const std::optional<std::string> input = readToEnd(STDIN_FILENO);
    if (input) relayStatusline(*input, args);
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace lanternfall

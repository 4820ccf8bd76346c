#include "net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lanternfall {

namespace {

// Milliseconds left until `deadline` for poll(), rounded up so a short wait is not spun.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Nanos::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`; false on timeout or error. The remaining time is
// recomputed from the fixed deadline after every interruption.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, pollTimeout(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

Clock::time_point deadlineAfter(Nanos timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

std::optional<Connection> connectAddress(const sockaddr* addr, socklen_t len, int family,
                                         Clock::time_point deadline) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    if (!waitReady(fd.get(), POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return std::nullopt;
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return std::nullopt;
    if (err != 0) {
      errno = err;  // so a caller that reports the failure can say why
      return std::nullopt;
    }
  }
  return Connection(std::move(fd));
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The system resolver has no timeout of its own, so a name lookup runs on a helper thread that
// is abandoned when the deadline passes first.
AddrInfoPtr resolve(const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) == 0)
    return AddrInfoPtr(result);

  struct Lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    addrinfo* result = nullptr;
    bool abandoned = false;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      addrinfo h{};
      h.ai_socktype = SOCK_STREAM;
      h.ai_flags = AI_NUMERICSERV;
      addrinfo* r = nullptr;
      if (::getaddrinfo(host.c_str(), service.c_str(), &h, &r) != 0) r = nullptr;
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) {
        if (r) ::freeaddrinfo(r);
        return;
      }
      lookup->result = r;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    return nullptr;
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    return nullptr;
  }
  return AddrInfoPtr(std::exchange(lookup->result, nullptr));
}

}  // namespace

bool Connection::write(std::string_view data) {
  while (!data.empty()) {
    if (Clock::now() >= deadline_) return false;
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitReady(fd_.get(), POLLOUT, deadline_)) return false;
  }
  return true;
}

ssize_t Connection::readOnce(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (Clock::now() >= deadline_) return -1;
    if (!waitReady(fd_.get(), POLLIN, deadline_)) return -1;
  }
}

std::optional<Connection> connectUnix(const std::string& path, Nanos timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  memcpy(addr.sun_path, path.data(), path.size());
  return connectAddress(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, AF_UNIX,
                        deadlineAfter(timeout));
}

std::optional<Connection> connectTcp(const std::string& host, int port, Nanos timeout) {
  // A host with brackets of its own cannot form a valid address.
  if (host.find_first_of("[]") != std::string::npos || port < 0 || port > 65535) {
    return std::nullopt;
  }
  const auto deadline = deadlineAfter(timeout);
  AddrInfoPtr addrs = resolve(host, port, deadline);
  for (addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) break;
    auto conn = connectAddress(ai->ai_addr, ai->ai_addrlen, ai->ai_family, deadline);
    if (conn) return conn;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> resolveAddresses(const std::string& host, Nanos timeout) {
  if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  AddrInfoPtr addrs = resolve(host, 0, deadlineAfter(timeout));
  if (!addrs) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

std::string tcpAddress(const std::string& host, long long port) {
  const std::string portText = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
  return host + ":" + portText;
}

}  // namespace lanternfall

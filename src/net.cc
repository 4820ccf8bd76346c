#include "net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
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

// Connects, waiting at most `timeout` (counted from the wait: a Unix socket connects at once or
// fails, and never reads the clock).
std::optional<Connection> connectAddress(const SocketAddress& address, Nanos timeout) {
  StartedConnect started = startConnect(address);
  if (!started.fd) return std::nullopt;
  if (!started.done) {
    if (!waitReady(started.fd.get(), POLLOUT, deadlineAfter(timeout))) {
      errno = ETIMEDOUT;
      return std::nullopt;
    }
    if (!connectSucceeded(started.fd.get())) return std::nullopt;
  }
  return Connection(std::move(started.fd));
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

int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Nanos::zero()) return 0;
  // Rounded up so that a short wait is not spun.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Clock::time_point deadlineAfter(Nanos timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

void SocketAddress::setPort(int port) {
  const uint16_t value = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(storage).sin_port = value;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_port = value;
}

StartedConnect startConnect(const SocketAddress& address) {
  StartedConnect started{
      Fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))};
  if (!started.fd) return started;
  if (::connect(started.fd.get(), address.get(), address.length) == 0) {
    started.done = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    started.fd.close();
  }
  return started;
}

bool connectSucceeded(int fd) {
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return false;
  if (err == 0) return true;
  errno = err;  // so a caller that reports the failure can say why
  return false;
}

bool Connection::wait(short events) {
  if (!deadline_) deadline_ = deadlineAfter(timeout_);
  return Clock::now() < *deadline_ && waitReady(fd_.get(), events, *deadline_);
}

bool Connection::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait(POLLOUT)) return false;
  }
  return true;
}

ssize_t Connection::readOnce(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait(POLLIN)) return -1;
  }
}

std::optional<Connection> connectUnix(const std::string& path, Nanos timeout) {
  SocketAddress address;
  auto& un = reinterpret_cast<sockaddr_un&>(address.storage);
  un.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof un.sun_path) return std::nullopt;
  memcpy(un.sun_path, path.data(), path.size());
  address.length = sizeof un;
  return connectAddress(address, timeout);
}

std::optional<std::vector<SocketAddress>> resolveTcp(const std::string& host, int port,
                                                     Nanos timeout) {
  // A host with brackets of its own cannot form a valid address.
  if (host.find_first_of("[]") != std::string::npos || port < 0 || port > 65535) {
    return std::nullopt;
  }
  AddrInfoPtr addrs = resolve(host, port, deadlineAfter(timeout));
  if (!addrs) return std::nullopt;
  std::vector<SocketAddress> out;
  for (addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress& address = out.emplace_back();
    memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
  }
  return out;
}

std::vector<SocketAddress> loopbackAddresses() {
  std::vector<SocketAddress> out(2);
  auto& in = reinterpret_cast<sockaddr_in&>(out[0].storage);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out[0].length = sizeof in;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out[1].storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  out[1].length = sizeof in6;
  return out;
}

std::optional<Connection> connectTcp(const std::string& host, int port, Nanos timeout) {
  const auto deadline = deadlineAfter(timeout);
  auto addresses = resolveTcp(host, port, timeout);
  if (!addresses) return std::nullopt;
  for (const SocketAddress& address : *addresses) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto conn = connectAddress(address, deadline - now);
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

// Stream connections (Unix-domain and TCP) bounded by a connect timeout and an exchange deadline.
#ifndef LANTERNFALL_NET_H_
#define LANTERNFALL_NET_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace lanternfall {

using Nanos = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

/// A connected stream socket. After setTimeout, reads and writes wait at most that long in all,
/// counted from the first time one of them has to wait: an exchange that never waits never reads
/// the clock, whose first reading maps pages of its own (on some virtual machines that costs more
/// than a small exchange). Closed when destroyed. Used by one thread at a time.
class Connection {
 public:
  explicit Connection(Fd fd) : fd_(std::move(fd)) {}

  void setTimeout(Nanos timeout) { timeout_ = timeout; }
  /// Writes all of `data` (one logical write); false on an error or when the time runs out.
  bool write(std::string_view data);
  /// One read of at most `size` bytes; the count read, 0 at end of stream, -1 on an error or
  /// when the time runs out.
  ssize_t readOnce(char* buffer, size_t size);
  void close() { fd_.close(); }
  int fd() const { return fd_.get(); }

 private:
  // Waits until the socket is ready for `events`; false when the time has run out.
  bool wait(short events);

  Fd fd_;
  Nanos timeout_ = Nanos::max();
  std::optional<Clock::time_point> deadline_;  // set at the first wait
};

/// Milliseconds left until `deadline` for poll(), rounded up; -1 for no deadline.
int pollTimeout(Clock::time_point deadline);
/// Now plus `timeout`, or no deadline (time_point::max) when that would overflow.
Clock::time_point deadlineAfter(Nanos timeout);

/// One address a stream socket can connect to.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  /// Sets the TCP port of an IPv4 or IPv6 address.
  void setPort(int port);
};

/// A connect under way on a non-blocking stream socket.
struct StartedConnect {
  Fd fd;              // empty when the connect failed at once (errno says why)
  bool done = false;  // connected at once (a Unix socket); else wait for POLLOUT, then ask
                      // connectSucceeded
};
StartedConnect startConnect(const SocketAddress& address);
/// Whether a started connect has succeeded; errno says why not.
bool connectSucceeded(int fd);

/// Connects to the Unix-domain stream socket at `path`; none on failure or after `timeout`
/// (errno then says why: ETIMEDOUT for the timeout).
std::optional<Connection> connectUnix(const std::string& path, Nanos timeout);
/// Resolves `host` (an address or a name; no brackets) and connects over TCP; none on any
/// failure or after `timeout`, which also bounds name resolution (errno then says why the last
/// address failed: ECONNREFUSED when nothing listens there).
std::optional<Connection> connectTcp(const std::string& host, int port, Nanos timeout);
/// The addresses `host` (an address or a name; no brackets) resolves to for TCP to `port`, in
/// the resolver's order; none when the lookup fails or `timeout` passes first.
std::optional<std::vector<SocketAddress>> resolveTcp(const std::string& host, int port,
                                                     Nanos timeout);
/// 127.0.0.1 and [::1], in that order, with port 0.
std::vector<SocketAddress> loopbackAddresses();
/// The numeric addresses `host` resolves to for TCP, in the resolver's order; none when the
/// lookup fails or `timeout` passes first.
std::optional<std::vector<std::string>> resolveAddresses(const std::string& host, Nanos timeout);
/// "host:port", with an IPv6 host (one holding a colon) in square brackets.
std::string tcpAddress(const std::string& host, long long port);

}  // namespace lanternfall

#endif  // LANTERNFALL_NET_H_

#include "desktop.h"

#include <errno.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "fd.h"
#include "json.h"
#include "peer.h"

namespace lanternfall {

namespace {

constexpr int kDefaultPort = 17891;
constexpr char kSocketSuffix[] = "/.lanternfall/run/lanternfall.sock";

// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
std::optional<long long> parseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::function<std::optional<Connection>(Nanos)> socketDialer = dialSocket;
std::function<std::optional<Connection>(int, Nanos)> tcpDialer = dialTCPSingle;

std::vector<int> parsePorts() {
  std::vector<int> ports;
  const std::string list = envOrEmpty("LANTERNFALL_PORTS");
  if (!list.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      std::string_view entry = std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      entry = json::trimSpace(entry);
      auto port = parseDecimal(entry);
      if (!entry.empty() && port && *port >= 1 && *port <= 65535 &&
          std::find(ports.begin(), ports.end(), static_cast<int>(*port)) == ports.end()) {
        ports.push_back(static_cast<int>(*port));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!ports.empty()) return ports;
  auto single = parseDecimal(envOrEmpty("LANTERNFALL_PORT"));
  if (single && *single >= 1 && *single <= 65535) return {static_cast<int>(*single)};
  return {kDefaultPort};
}

Nanos dialTimeout(Nanos exchangeTimeout) {
  if (exchangeTimeout > Nanos::zero() && exchangeTimeout <= kEventTimeout) return exchangeTimeout;
  return kEventTimeout;
}

Nanos fanOutWaitLimit(Nanos exchangeTimeout) {
  constexpr Nanos kLimit{500'000'000};
  if (exchangeTimeout > Nanos::zero() && exchangeTimeout < kLimit) return exchangeTimeout;
  return kLimit;
}

std::string desktopSocketPath() {
  std::string path = envOrEmpty("LANTERNFALL_SOCKET");
  if (path.empty()) {
    const std::string home = envOrEmpty("HOME");
    if (!home.empty()) path = home + kSocketSuffix;
  }
  return path;
}

std::optional<Connection> dialSocket(Nanos exchangeTimeout) {
  const std::string path = desktopSocketPath();
  if (path.empty()) return std::nullopt;
  auto conn = connectUnix(path, dialTimeout(exchangeTimeout));
  if (!conn || !peerTrusted(unixPeerOwner(conn->fd()))) return std::nullopt;
  conn->setTimeout(exchangeTimeout);
  return conn;
}

std::string desktopHost() {
  std::string host = envOrEmpty("LANTERNFALL_HOST");
  if (host.empty()) host = "127.0.0.1";
  return host;
}

namespace {

// A connection to `host`:`port` whose listener may have records. `refusedOrForeign`, when
// given, tells whether nothing listens there or another local user does: where the user's own
// tunnel may stand on the other loopback address instead.
std::optional<Connection> dialTrusted(const std::string& host, int port, Nanos exchangeTimeout,
                                      bool* refusedOrForeign) {
  errno = 0;
  std::optional<Connection> conn = connectTcp(host, port, dialTimeout(exchangeTimeout));
  if (!conn) {
    if (refusedOrForeign != nullptr) *refusedOrForeign = errno == ECONNREFUSED;
    return std::nullopt;
  }
  if (!peerTrusted(peerOwner(conn->fd()))) {
    if (refusedOrForeign != nullptr) *refusedOrForeign = true;
    return std::nullopt;
  }
  conn->setTimeout(exchangeTimeout);
  return conn;
}

}  // namespace

std::optional<Connection> dialTCPSingle(int port, Nanos exchangeTimeout) {
  const std::string host = envOrEmpty("LANTERNFALL_HOST");
  if (!host.empty()) return dialTrusted(host, port, exchangeTimeout, nullptr);
  return dialLoopback(port, exchangeTimeout);
}

std::optional<Connection> dialLoopback(int port, Nanos exchangeTimeout,
                                       std::string_view* answered) {
  bool tryIpv6 = false;
  std::optional<Connection> conn =
      dialTrusted(std::string(kLoopbackIpv4), port, exchangeTimeout, &tryIpv6);
  if (conn) {
    if (answered != nullptr) *answered = kLoopbackIpv4;
    return conn;
  }
  // Only a refused or foreign IPv4 port costs this second try; a timeout does not (it would
  // double the wait).
  if (!tryIpv6) return std::nullopt;
  conn = dialTrusted(std::string(kLoopbackIpv6), port, exchangeTimeout, nullptr);
  if (conn && answered != nullptr) *answered = kLoopbackIpv6;
  return conn;
}

}  // namespace lanternfall

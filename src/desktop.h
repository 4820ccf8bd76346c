// Where the desktop app listens and how long it is given: its ports, socket and host, the
// exchange timeouts, and the dialers every delivery goes through.
#ifndef LANTERNFALL_DESKTOP_H_
#define LANTERNFALL_DESKTOP_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.h"

namespace lanternfall {

inline constexpr Nanos kEventTimeout{5'000'000'000LL};
inline constexpr Nanos kPermissionTimeout{7'200'000'000'000LL};
inline constexpr Nanos kStatuslineTimeout{300'000'000LL};
/// A reply is read once, at most this many bytes.
inline constexpr size_t kReplyBufferSize = 4096;

/// Desktop app ports from LANTERNFALL_PORTS / LANTERNFALL_PORT; never empty, no duplicates.
std::vector<int> parsePorts();
/// The connect timeout for an exchange timeout: the exchange timeout, capped at five seconds.
Nanos dialTimeout(Nanos exchangeTimeout);
/// How long fan-out waits for ordinary deliveries: the exchange timeout, capped at half a second.
Nanos fanOutWaitLimit(Nanos exchangeTimeout);

/// The desktop app's socket: LANTERNFALL_SOCKET, else under HOME; empty when neither is set.
std::string desktopSocketPath();
/// Connects to the desktop app's Unix socket; none when there is no path, no connection, or the
/// listener belongs to another local user (neither this user nor root).
std::optional<Connection> dialSocket(Nanos exchangeTimeout);
/// The desktop app's TCP host: LANTERNFALL_HOST, else 127.0.0.1.
std::string desktopHost();
/// Connects to `port` on LANTERNFALL_HOST, else through dialLoopback; none on failure, and none
/// when a loopback listener belongs to another local user.
std::optional<Connection> dialTCPSingle(int port, Nanos exchangeTimeout);
/// The loopback addresses dialLoopback tries, in its order.
inline constexpr std::string_view kLoopbackIpv4 = "127.0.0.1";
inline constexpr std::string_view kLoopbackIpv6 = "::1";
/// Connects to `port` on 127.0.0.1 and, when that is refused or held by another local user, on
/// [::1]: sshd puts the user's own -R forward there alone when 127.0.0.1 is taken. Either
/// listener must pass the owner check. `answered`, when given, is set to the address used.
std::optional<Connection> dialLoopback(int port, Nanos exchangeTimeout,
                                       std::string_view* answered = nullptr);

/// Replaceable dialer entries; every delivery to one endpoint dials through these (tests and
/// fuzzers swap them). Fan-out to several ports connects on its own.
extern std::function<std::optional<Connection>(Nanos)> socketDialer;
extern std::function<std::optional<Connection>(int, Nanos)> tcpDialer;

}  // namespace lanternfall

#endif  // LANTERNFALL_DESKTOP_H_

// The forwarding road: one hook event (or status-line input) in, one record to the desktop app.
#ifndef LANTERNFALL_FORWARD_H_
#define LANTERNFALL_FORWARD_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "net.h"

namespace lanternfall {

inline constexpr Nanos kEventTimeout{5'000'000'000LL};
inline constexpr Nanos kPermissionTimeout{7'200'000'000'000LL};
inline constexpr Nanos kStatuslineTimeout{300'000'000LL};
/// A reply is read once, at most this many bytes.
inline constexpr size_t kReplyBufferSize = 4096;

/// Handles one hook event read from stdin; always returns 0.
int runForward(const std::vector<std::string>& args);
/// runForward on a payload already read (for in-process drivers such as the fuzzer).
int forwardPayload(std::string_view payload, const std::vector<std::string>& args);
/// Relays the usage data of one status-line input; always returns 0, prints nothing.
int runStatusline(const std::vector<std::string>& args);
/// The working directory named by a status-line input; empty when none.
std::string statuslineCWD(const json::Object& input);

/// The fixed answer an agent CLI expects when no reply is relayed (nothing for most sources).
void printCLIResponse(std::string_view source);
/// False only for a Codex event that awaits a reply.
bool shouldPrintCLIResponse(std::string_view source, bool awaitsReply);
void printCLIFallback(std::string_view source, bool awaitsReply);

/// The `_env` object: seven terminal variables, null when unset (TERM_PROGRAM: "").
json::Object collectEnv();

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
/// Connects to `port` on LANTERNFALL_HOST (default 127.0.0.1); none on failure, and none when a
/// loopback listener belongs to another local user.
std::optional<Connection> dialTCPSingle(int port, Nanos exchangeTimeout);

/// Replaceable dialer entries; every delivery to one endpoint dials through these (tests and
/// fuzzers swap them). Fan-out to several ports connects on its own.
extern std::function<std::optional<Connection>(Nanos)> socketDialer;
extern std::function<std::optional<Connection>(int, Nanos)> tcpDialer;

/// Performs the exchange on an open connection and writes stdout; returns 0.
int forwardSingleConn(Connection conn, std::string_view record, bool awaitsReply,
                      std::string_view source);

}  // namespace lanternfall

#endif  // LANTERNFALL_FORWARD_H_

// The forwarding road: one hook event in, one record to the desktop app.
#ifndef LANTERNFALL_FORWARD_H_
#define LANTERNFALL_FORWARD_H_

#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "net.h"

namespace lanternfall {

/// Handles one hook event read from stdin; always returns 0.
int runForward(const std::vector<std::string>& args);
/// runForward on a payload already read (for in-process drivers such as the fuzzer).
int forwardPayload(std::string_view payload, const std::vector<std::string>& args);
/// The `_env` object: seven terminal variables, null when unset (TERM_PROGRAM: "").
json::Object collectEnv();
/// Adds what every record carries about where it comes from: `_env`, `_ppid`, `_tty` and
/// `_hook_version`.
void addClientContext(json::Object& record);

/// Delivers an encoded record by the endpoint rules (one port: the socket, then TCP; several:
/// every port over TCP), relays a reply to stdout or prints `source`'s fallback; returns 0.
int deliverRecord(std::string_view encoded, bool awaitsReply, Nanos exchangeTimeout,
                  std::string_view source);

/// Performs the exchange on an open connection and writes stdout; returns 0.
int forwardSingleConn(Connection conn, std::string_view record, bool awaitsReply,
                      std::string_view source);

}  // namespace lanternfall

#endif  // LANTERNFALL_FORWARD_H_

// The forwarding road: one hook event (or status-line input) in, one record to the desktop app.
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
/// Relays the usage data of one status-line input; always returns 0, prints nothing.
int runStatusline(const std::vector<std::string>& args);
/// The working directory named by a status-line input; empty when none.
std::string statuslineCWD(const json::Object& input);

/// The `_env` object: seven terminal variables, null when unset (TERM_PROGRAM: "").
json::Object collectEnv();

/// Performs the exchange on an open connection and writes stdout; returns 0.
int forwardSingleConn(Connection conn, std::string_view record, bool awaitsReply,
                      std::string_view source);

}  // namespace lanternfall

#endif  // LANTERNFALL_FORWARD_H_

// What an agent CLI reads on stdout when the desktop app's reply is not relayed.
#ifndef LANTERNFALL_CLI_RESPONSE_H_
#define LANTERNFALL_CLI_RESPONSE_H_

#include <string_view>

namespace lanternfall {

/// The fixed answer an agent CLI expects when no reply is relayed (nothing for most sources).
void printCLIResponse(std::string_view source);
/// False only for a Codex event that awaits a reply.
bool shouldPrintCLIResponse(std::string_view source, bool awaitsReply);
void printCLIFallback(std::string_view source, bool awaitsReply);

}  // namespace lanternfall

#endif  // LANTERNFALL_CLI_RESPONSE_H_

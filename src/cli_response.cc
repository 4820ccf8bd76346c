#include "cli_response.h"

#include <unistd.h>

#include "fd.h"

namespace lanternfall {

void printCLIResponse(std::string_view source) {
  if (source == "codex" || source == "gemini") {
    writeAll(STDOUT_FILENO, "{\"continue\":true}\n");
  } else if (source == "cursor" || source == "droid") {
    writeAll(STDOUT_FILENO, "{}\n");
  }
}

bool shouldPrintCLIResponse(std::string_view source, bool awaitsReply) {
  return !(source == "codex" && awaitsReply);
}

void printCLIFallback(std::string_view source, bool awaitsReply) {
  if (shouldPrintCLIResponse(source, awaitsReply)) printCLIResponse(source);
}

}  // namespace lanternfall

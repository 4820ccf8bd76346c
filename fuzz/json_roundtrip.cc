// Reads arbitrary bytes as JSON. Whatever parses must write to a text that reads back to the same
// value and writes to the very same text again, in both forms; the error locator must refuse
// exactly what the reader refuses, at a place inside the text. The record decoders and the
// object reader run on the same bytes and must simply not crash.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codex.h"
#include "json.h"

namespace {

namespace json = lanternfall::json;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_roundtrip: %s\n", what);
  std::abort();
}

void roundTrip(const json::Value& value, std::optional<std::string> (*write)(const json::Value&),
               const char* form) {
  std::optional<std::string> first = write(value);
  check(first.has_value(), form);  // parsed values are always finite
  std::optional<json::Value> again = json::parse(*first);
  check(again.has_value(), "written text does not parse");
  check(*again == value, "written text reads back to another value");
  std::optional<std::string> second = write(*again);
  check(second.has_value() && *second == *first, "second writing differs from the first");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<size_t> refused = json::refusedAt(text);
  check(!refused || *refused <= text.size(), "refused past the end of the text");
  if (std::optional<json::Value> value = json::parse(text)) {
    check(!refused, "the locator refuses what the reader takes");
    roundTrip(*value, json::writeCompact, "compact writing failed");
    roundTrip(*value, json::writeIndented, "indented writing failed");
    std::optional<json::Value> object = json::parseAsObject(text);
    check(object.has_value() == (value->isObject() || value->isNull()),
          "parse as object disagrees with parse");
  } else {
    check(refused.has_value(), "the locator takes what the reader refuses");
    check(!json::parseAsObject(text), "parse as object accepts what parse rejects");
  }

  lanternfall::SessionIndexLine indexLine;
  lanternfall::decodeSessionIndexLine(text, indexLine);
  lanternfall::TranscriptLine transcriptLine;
  lanternfall::decodeTranscriptLine(text, transcriptLine);
  std::vector<lanternfall::codexHookSpec> entries;
  lanternfall::decodeCodexHookSpecs(text, entries);
  json::trimSpace(text);
  return 0;
}

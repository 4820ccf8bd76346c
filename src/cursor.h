// Cursor's hook events in the canonical vocabulary, and the last answer from its transcript.
#ifndef LANTERNFALL_CURSOR_H_
#define LANTERNFALL_CURSOR_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_document.h"

namespace lanternfall {

struct CursorEvent {
  std::string canonicalName;
  std::string toolName;  // empty for most events
};

/// Makes the read-only Cursor event table now; lookups otherwise make it on first use.
void buildCursorEventMap();
/// The table row for a Cursor event name; none when the name is not in the table.
const CursorEvent* lookupCursorEvent(std::string_view cursorName);
/// Every Cursor event name of the table, in table order.
std::vector<std::string_view> cursorEventNames();

/// Rewrites a Cursor payload in place; false (record untouched) without a usable conversation id.
bool normalizeCursorPayload(json::Object& record);
bool normalizeCursorPayload(json::Document& record);
/// The text of the last assistant message of the conversation's transcript; empty when none.
std::string readCursorTranscript(const json::Object& record);
/// The transcript path built from `session_id`, `cwd` and HOME; empty when it cannot be built.
std::string buildCursorTranscriptPath(const json::Object& record);

/// Hands the lines of the first `size` bytes of `fd` (split at every line feed, untrimmed) to
/// `visit`, last line first, reading backwards in chunks of about `chunk` bytes so only the lines
/// visited are ever in memory. Stops when `visit` returns false. False on a read error or when
/// the file turns out shorter than `size`.
bool walkLinesFromEnd(int fd, int64_t size, const std::function<bool(std::string_view)>& visit,
                      size_t chunk = size_t{64} << 10);

}  // namespace lanternfall

#endif  // LANTERNFALL_CURSOR_H_

// What reading learns about a string's text, which the scanners find and a tape's nodes keep, so
// that writing can copy the text instead of decoding it. Internal to the json unit.
#ifndef LANTERNFALL_JSON_FLAGS_H_
#define LANTERNFALL_JSON_FLAGS_H_

#include <cstdint>

namespace lanternfall::json {

// String flags (and kVerbatim for spans).
inline constexpr uint8_t kPlain = 1;        // the text is the decoded string
inline constexpr uint8_t kVerbatim = 2;     // the text is the written form
inline constexpr uint8_t kSameEscapes = 4;  // every escape is written as it stands (no \/, \u)
inline constexpr uint8_t kCleanUtf8 = 8;    // valid UTF-8 without U+2028 and U+2029
inline constexpr uint8_t kValidUtf8 = 16;   // valid UTF-8

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_FLAGS_H_

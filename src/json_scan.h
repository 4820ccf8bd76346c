// Finding the bytes that matter in JSON text: sixteen bytes at a time with SSE2, eight at a time
// in plain integers elsewhere. Internal to the json unit.
#ifndef LANTERNFALL_JSON_SCAN_H_
#define LANTERNFALL_JSON_SCAN_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

// SSE2 is part of x86-64; elsewhere (aarch64) the scans take eight bytes at a time in plain
// integers. LANTERNFALL_PORTABLE_SCAN forces that path, so that it can be tested on x86-64 too.
#if defined(__SSE2__) && !defined(LANTERNFALL_PORTABLE_SCAN)
#define LANTERNFALL_SSE2 1
#include <emmintrin.h>
#endif

namespace lanternfall::json::text {

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte there starts none.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether the valid three-byte sequence at `p` is U+2028 or U+2029, which are written escaped.
inline bool isLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Which bytes a scan of string bytes stops at.
enum class Stops {
  kRead,    // the quotation mark, the backslash, control bytes and non-ASCII bytes
  kWrite,   // those, and < > & which are escaped so that the text is safe inside HTML
  kHtml,    // < > & alone, for text known to need nothing else
  kEscape,  // the backslash alone, for text known to be valid UTF-8
};

constexpr std::array<bool, 256> stopTable(Stops stops) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool html = c == '<' || c == '>' || c == '&';
    const bool read = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    if (stops == Stops::kEscape) {
      table[c] = c == '\\';
    } else {
      table[c] = stops == Stops::kHtml ? html : read || (stops == Stops::kWrite && html);
    }
  }
  return table;
}
template <Stops kStops>
inline constexpr std::array<bool, 256> kStopTable = stopTable(kStops);

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of `x` that equals `b` (exact as to whether any does).
constexpr uint64_t bytesEqual(uint64_t x, unsigned char b) {
  const uint64_t t = x ^ (kOnes * b);
  return (t - kOnes) & ~t & kHighBits;
}

// High bits of the bytes of `x` that a scan stops at, eight at a time. A borrow can flag bytes
// after a special one, never before, so the first flag is exact.
template <Stops kStops>
constexpr uint64_t stopBits(uint64_t x) {
  if constexpr (kStops == Stops::kEscape) return bytesEqual(x, '\\');
  const uint64_t html = bytesEqual(x, '<') | bytesEqual(x, '>') | bytesEqual(x, '&');
  if constexpr (kStops == Stops::kHtml) return html;
  uint64_t stop = (x | ((x - kOnes * 0x20) & ~x)) & kHighBits;  // non-ASCII or control
  stop |= bytesEqual(x, '"') | bytesEqual(x, '\\');
  if constexpr (kStops == Stops::kWrite) stop |= html;
  return stop;
}

// The index of the first byte flagged in `bits` (high bits of eight bytes).
inline size_t firstFlagged(uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(bits)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(bits)) / 8;
  }
}

#if defined(LANTERNFALL_SSE2)
inline unsigned htmlMask(__m128i x) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))),
      _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
}

// One bit for each of the sixteen bytes of `x` that the scan stops at. A signed compare below
// 0x20 finds control and non-ASCII bytes at once.
template <Stops kStops>
inline unsigned specialMask(__m128i x) {
  if constexpr (kStops == Stops::kHtml) return htmlMask(x);
  if constexpr (kStops == Stops::kEscape) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  }
  const __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  if constexpr (kStops == Stops::kWrite) return mask | htmlMask(x);
  return mask;
}
#endif

// The first byte at or after `p` that the scan stops at, or `end`. Looks at sixteen or eight
// bytes at a time while none of them is special.
template <Stops kStops>
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(LANTERNFALL_SSE2)
  while (end - p >= 16) {
    const unsigned mask = specialMask<kStops>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if (const uint64_t stop = stopBits<kStops>(x); stop != 0) return p + firstFlagged(stop);
    p += 8;
  }
  while (p < end && !kStopTable<kStops>[*p]) ++p;
  return p;
}

// The number of bits set in a sixteen-bit mask (a table: x86-64 without POPCNT has no
// instruction for it).
inline constexpr auto kBitCounts = [] {
  std::array<uint8_t, 256> counts{};
  for (int i = 0; i < 256; ++i) counts[i] = static_cast<uint8_t>(std::popcount(unsigned(i)));
  return counts;
}();
inline size_t bitCount16(unsigned mask) { return kBitCounts[mask & 0xFF] + kBitCounts[mask >> 8]; }

// The bytes that, after a backslash, make an escape written as it stands: " \ b f n r t.
inline constexpr std::array<bool, 256> kSameEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) table[c] = true;
  return table;
}();

#if defined(LANTERNFALL_SSE2)
// For the block at `p` whose backslashes are `backslashes` (its first byte not escaped): the
// bytes that escapes take, and in `stop` the backslash of each escape that needs a closer look
// (one not written as it stands, or one whose escaped byte lies beyond the block).
inline unsigned escapedBytes(const unsigned char* p, unsigned backslashes, unsigned& stop) {
  unsigned escaped = 0;
  while (backslashes != 0) {
    const int i = std::countr_zero(backslashes);
    if (i == 15) {
      stop |= 1u << 15;
      break;
    }
    escaped |= 1u << (i + 1);
    if (!kSameEscape[p[i + 1]]) stop |= 1u << i;
    backslashes &= ~((1u << (i + 2)) - 1);  // an escaped backslash starts nothing
  }
  return escaped;
}
#endif

// Scans string bytes as read: returns the first closing quote, control or non-ASCII byte, or
// backslash of an escape other than \" \\ \b \f \n \r \t (or `end`). Counts the < > & passed
// into `html` (at least the number there are, and only when there are any) and notes in
// `escapes` whether an escape was passed. Inlined: it runs once for every character run and
// unusual escape of every string read.
[[gnu::always_inline]] inline const unsigned char* scanString(const unsigned char* p,
                                                              const unsigned char* end,
                                                              size_t& html, bool& escapes) {
#if defined(LANTERNFALL_SSE2)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned backslashes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8('"')))));
    unsigned h = htmlMask(x);
    if (backslashes != 0) {
      const unsigned escaped = escapedBytes(p, backslashes, stop);
      // An escaped quote ends nothing; other escaped bytes stop at their backslash.
      stop &= ~escaped;
      const unsigned passed = stop != 0 ? (1u << std::countr_zero(stop)) - 1 : 0xFFFF;
      escapes |= (escaped & passed) != 0;
    }
    if (stop != 0) {
      const int n = std::countr_zero(stop);
      h &= (1u << n) - 1;
      if (h != 0) html += bitCount16(h);
      return p + n;
    }
    if (h != 0) html += bitCount16(h);
    p += 16;
  }
#else
  (void)escapes;  // eight bytes at a time, the scan stops at every backslash
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const uint64_t stop = stopBits<Stops::kRead>(x);
    uint64_t h = stopBits<Stops::kHtml>(x);
    const size_t n = stop != 0 ? firstFlagged(stop) : 8;
    if (n < 8) {
      h &= std::endian::native == std::endian::little ? (uint64_t{1} << (8 * n)) - 1
                                                      : ~(~uint64_t{0} >> (8 * n));
    }
    html += static_cast<size_t>(((h >> 7) * kOnes) >> 56);  // one high bit per flagged byte
    if (stop != 0) return p + n;
    p += 8;
  }
  for (; p < end && !kStopTable<Stops::kRead>[*p]; ++p) html += kStopTable<Stops::kHtml>[*p];
  return p;
}

// The first byte at or after `p` that is not JSON white space (space, tab, line feed, carriage
// return), or `end`.
inline const unsigned char* skipWhitespace(const unsigned char* p, const unsigned char* end) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
#if defined(LANTERNFALL_SSE2)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFF;
    if (other != 0) return p + std::countr_zero(other);
    p += 16;
  }
#endif
  while (p < end && space(*p)) ++p;
  return p;
}

// The value of four hexadecimal digits at `p` (which must be readable), or -1.
inline int32_t hex4(const unsigned char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    int32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

}  // namespace lanternfall::json::text

#endif  // LANTERNFALL_JSON_SCAN_H_

// Finding the bytes that matter in JSON text: with SSE2 (and AVX2 where the processor has it) on
// x86-64, eight bytes at a time in plain integers elsewhere. Internal to the json unit.
#ifndef LANTERNFALL_JSON_SCAN_H_
#define LANTERNFALL_JSON_SCAN_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json_flags.h"

// SSE2 is part of x86-64; elsewhere (aarch64) the scans take eight bytes at a time in plain
// integers. LANTERNFALL_PORTABLE_SCAN forces that path, so that it can be tested on x86-64 too.
#if defined(__SSE2__) && !defined(LANTERNFALL_PORTABLE_SCAN)
#define LANTERNFALL_SSE2 1
#include <emmintrin.h>
#else
#undef LANTERNFALL_AVX2
#endif

namespace lanternfall::json::text {

// What reading a string found, for writing it back.
struct StringFacts {
  uint8_t flags = kPlain | kSameEscapes | kCleanUtf8 | kValidUtf8;
  size_t html = 0;    // < > &, each written as six bytes
  size_t growth = 0;  // bytes that invalid UTF-8 and U+2028/U+2029 add when written
};

// What the writers may store past the text they write: whole blocks, and an escape's eight bytes.
inline constexpr size_t kWriteSlack = 80;

#if defined(LANTERNFALL_AVX2)
// The string scans of json_scan_avx2.cc, for processors that have AVX2, BMI1 and BMI2 (kAvx2).
extern const bool kAvx2;
const unsigned char* readStringAvx2(const unsigned char* begin, const unsigned char* p,
                                    const unsigned char* end, StringFacts& facts);
char* putHtmlEscapedAvx2(char* w, const unsigned char* p, const unsigned char* end,
                         const unsigned char* limit);

// The bytes the AVX2 scans compare with, each repeated thirty-two times in kAvx2Splats. The table
// is defined in another file (json_text.cc) so that the compiler, not seeing its bytes, compares
// with them in memory: seen, each would be built in a register at every use, three instructions
// and often a spill.
inline constexpr unsigned char kAvx2SplatBytes[] = {'"',  '\\', 0x1F, 0x20, 0xBF, 0xDF, 0xEF,
                                                    0xC0, 0xFE, 0xF5, 0xA0, 0x90, 0xE0, 0xED,
                                                    0xF0, 0xF4, 0xE2, 0x80, 1,    0xA9};
constexpr size_t avx2SplatIndex(unsigned char byte) {
  size_t i = 0;
  while (i < std::size(kAvx2SplatBytes) && kAvx2SplatBytes[i] != byte) ++i;
  return i;
}
struct alignas(32) Splat {
  unsigned char bytes[32];
};
extern const std::array<Splat, std::size(kAvx2SplatBytes)> kAvx2Splats;
// < > & at their low four bits' places, twice (a shuffle looks up each half of a register in its
// own sixteen bytes); 0x80 elsewhere, which no byte looked up (below 0x80) equals.
extern const Splat kAvx2HtmlTable;
// The same for f n r t, escaped letters written as they stand.
extern const Splat kAvx2EscapeLetterTable;
#endif

// json_scan_avx2.cc compiles what follows a second time, for AVX2; the inline namespace keeps the
// two builds of each function apart, so that the linker never takes one for the other.
#if defined(LANTERNFALL_SCAN_FOR_AVX2)
inline namespace avx2 {
#endif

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

// The bytes that, after a backslash, make an escape written as it stands: " \ b f n r t.
inline constexpr std::array<bool, 256> kSameEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) table[c] = true;
  return table;
}();

// Of the bytes `letters` (escaped bytes other than quotes and backslashes, bits of the block whose
// bytes are at `bytes`), those other than b f n r t, looked up one by one.
inline uint64_t unusualEscapes(uint64_t letters, const unsigned char* bytes) {
  uint64_t unusual = 0;
  for (; letters != 0; letters &= letters - 1) {
    const int i = std::countr_zero(letters);
    unusual |= uint64_t{!kSameEscape[bytes[i]]} << i;
  }
  return unusual;
}

// ---- Blocks: a string's bytes classified into bit masks, bit i standing for byte i ----

inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

// The bytes of a block of `kSize` bytes that backslashes escape, other than escaped
// backslashes: the byte after each run of an odd number of backslashes. `carry` is 1 when the
// block's first byte is escaped by a backslash that ended the block before, and is set to whether
// the next block's first byte is. Runs are found by adding their first bit, which carries to one
// past their end; a run that ends past the block carries out of the addition.
template <size_t kSize>
inline uint64_t escapedBytes(uint64_t backslashes, uint64_t& carry) {
  static_assert(kSize <= 64);
  const uint64_t b = backslashes & ~carry;  // an escaped backslash starts no run
  if ((b & (b << 1)) == 0) {  // runs of one, the common case: each escapes the byte after it
    const uint64_t escaped = b << 1 | carry;
    if constexpr (kSize == 64) {
      carry = b >> 63;
      return escaped;
    } else {
      carry = escaped >> kSize;
      return escaped & ((uint64_t{1} << kSize) - 1);
    }
  }
  const uint64_t starts = b & ~(b << 1);
  uint64_t afterEven, afterOdd;
  __builtin_add_overflow(b, starts & kEvenBits, &afterEven);
  const bool oddRunsOut = __builtin_add_overflow(b, starts & ~kEvenBits, &afterOdd);
  const uint64_t escaped = (((afterEven & ~kEvenBits) | (afterOdd & kEvenBits)) & ~b) | carry;
  if constexpr (kSize == 64) {
    carry = oddRunsOut;  // a run from an odd byte to the end is odd
    return escaped;
  } else {
    carry = escaped >> kSize;
    return escaped & ((uint64_t{1} << kSize) - 1);
  }
}

// The number of bits set (x86-64 without POPCNT has no instruction for it).
inline constexpr auto kBitCounts = [] {
  std::array<uint8_t, 256> counts{};
  for (int i = 0; i < 256; ++i) counts[i] = static_cast<uint8_t>(std::popcount(unsigned(i)));
  return counts;
}();
constexpr size_t bitCount64(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Whether every non-ASCII byte of a block of `kSize` bytes (`nonAscii`) belongs to a common
// character, so that none needs a closer look (see utf8Problems): two bytes (`lead2`: C2 to DF),
// or three whose every continuation is well-formed (`lead3`: E1 to EC, EE, EF), and not U+2028 or
// U+2029 (`separators`: the last bytes of E2 80 A8 and E2 80 A9, which are written escaped). Each
// lead claims the continuations (80 to BF) after it; two leads too close leave a claimed byte that
// is no continuation, and a continuation no lead claims is left over, so a match is exact.
// Returns kNotCommon when some byte needs a closer look, else how many bytes of the block after
// the block's last character takes (0 to 2): those the caller checks (commonCharacterAcross).
inline constexpr int kNotCommon = -1;
template <size_t kSize>
constexpr int commonCharacters(uint64_t nonAscii, uint64_t continuations, uint64_t lead2,
                               uint64_t lead3, uint64_t separators) {
  const uint64_t claimed = lead2 << 1 | lead3 << 1 | lead3 << 2;
  if (separators != 0 || claimed != continuations || (lead2 | lead3 | continuations) != nonAscii) {
    return kNotCommon;
  }
  if ((lead3 >> (kSize - 1)) != 0) return 2;
  return static_cast<int>((lead2 >> (kSize - 1)) | ((lead3 >> (kSize - 2)) & 1));
}

// Whether the character that starts in the last bytes before `blockEnd` and goes on for `reach`
// bytes past it (see commonCharacters) is well-formed and written as it stands. Its first bytes
// were checked with the block; the rest are read here, up to `end`.
inline bool commonCharacterAcross(const unsigned char* blockEnd, int reach,
                                  const unsigned char* end) {
  const unsigned char* lead = blockEnd - (reach == 2 || blockEnd[-1] >= 0xC0 ? 1 : 2);
  const size_t n = utf8SequenceLength(lead, end);
  return lead + n == blockEnd + reach && !(n == 3 && isLineSeparator(lead));
}

// Eight bytes in a 64-bit integer, byte i in bits 8i to 8i+7 whatever the machine's byte order.
// Masks are exact: each compare marks the high bit of equal bytes without borrows, and the high
// bits are gathered into the low eight bits with one multiplication.
class WordBlock {
 public:
  static constexpr size_t kSize = 8;
  // The portable reader's first look at a string (blocks of 64 bytes share their masks between
  // strings instead): the index of the first of the kPeek bytes at `p` that a written string
  // stops at (Stops::kWrite), or kPeek.
  static constexpr size_t kPeek = 8;
  static size_t firstStop(const unsigned char* p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const uint64_t stops = stopBits<Stops::kWrite>(x);
    return stops != 0 ? firstFlagged(stops) : kPeek;
  }
  explicit WordBlock(const unsigned char* p) {
    std::memcpy(&x_, p, sizeof x_);
    if constexpr (std::endian::native == std::endian::big) x_ = __builtin_bswap64(x_);
  }
  void store(char* w) const {
    uint64_t x = x_;
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(w, &x, sizeof x);
  }
  // kSize bytes from `p` to `w`.
  static void copy(char* w, const unsigned char* p) { std::memcpy(w, p, kSize); }
  // The bytes from byte `i` on, stored at `w` (kSize bytes are written).
  void storeFrom(size_t i, char* w) const {
    uint64_t x = x_ >> (8 * i);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(w, &x, sizeof x);
  }

  uint64_t quotes() const { return gather(equal('"')); }
  uint64_t backslashes() const { return gather(equal('\\')); }
  bool anyControlOrNonAscii() const {
    return ((x_ | ((x_ - kOnes * 0x20) & ~x_)) & kHighBits) != 0;
  }
  uint64_t controlOrNonAscii() const {
    const uint64_t control = ~((x_ & ~kHighBits) + kOnes * 0x60) & ~x_ & kHighBits;
    return gather((x_ & kHighBits) | control);
  }
  bool anyHtml() const { return stopBits<Stops::kHtml>(x_) != 0; }
  uint64_t html() const { return gather(equal('<') | equal('>') | equal('&')); }
  uint64_t nonAscii() const { return gather(x_ & kHighBits); }
  // Eight bytes leave too little to check characters at once: every byte is a problem, and
  // characters are read one by one.
  int commonUtf8(const unsigned char*) const { return kNotCommon; }
  uint64_t utf8Problems(const unsigned char*) const { return ~uint64_t{0}; }
  uint64_t unusualLetters(uint64_t letters, const unsigned char* bytes) const {
    return unusualEscapes(letters, bytes);
  }
  static size_t count(uint64_t mask) { return kBitCounts[mask]; }

 private:
  uint64_t equal(unsigned char c) const {
    const uint64_t t = x_ ^ (kOnes * c);
    return ~(((t & ~kHighBits) + ~kHighBits) | t) & kHighBits;
  }
  static uint64_t gather(uint64_t highBits) {
    return ((highBits >> 7) * 0x0102040810204080ULL) >> 56;
  }
  uint64_t x_;
};

#if defined(LANTERNFALL_SSE2)
// Sixty-four bytes in four SSE2 registers; masks come from compares and _mm_movemask_epi8.
class Sse2Block {
 public:
  static constexpr size_t kSize = 64;
  explicit Sse2Block(const unsigned char* p)
      : a_(load(p)), b_(load(p + 16)), c_(load(p + 32)), d_(load(p + 48)) {}
  void store(char* w) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a_);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), b_);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 32), c_);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 48), d_);
  }
  // kSize bytes from `p` to `w`.
  static void copy(char* w, const unsigned char* p) { std::memcpy(w, p, kSize); }

  uint64_t quotes() const {
    return bits([](__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('"')); });
  }
  uint64_t backslashes() const {
    return bits([](__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')); });
  }
  // A signed compare below 0x20 finds both.
  bool anyControlOrNonAscii() const { return any(belowSpace); }
  uint64_t controlOrNonAscii() const { return bits(belowSpace); }
  bool anyHtml() const { return any(htmlBytes); }
  uint64_t html() const { return bits(htmlBytes); }
  uint64_t nonAscii() const {
    return bits([](__m128i x) { return x; });
  }
  // See commonCharacters. Bytes compared signed: continuations are below C0, two-byte leads from
  // C2 to DF, three-byte leads from E1 to EF. The block alone tells (no look back).
  int commonUtf8(const unsigned char*) const {
    auto set = [](unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); };
    auto between = [&](__m128i x, unsigned char above, unsigned char below) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, set(above)), _mm_cmpgt_epi8(set(below), x));
    };
    auto equal = [&](unsigned char c) {
      return bits([&](__m128i x) { return _mm_cmpeq_epi8(x, set(c)); });
    };
    const uint64_t continuations = bits([&](__m128i x) { return _mm_cmpgt_epi8(set(0xC0), x); });
    const uint64_t lead2 = bits([&](__m128i x) { return between(x, 0xC1, 0xE0); });
    const uint64_t lead3 = bits([&](__m128i x) { return between(x, 0xE0, 0xF0); }) & ~equal(0xED);
    const uint64_t lineOrParagraph =
        bits([&](__m128i x) { return _mm_cmpeq_epi8(_mm_or_si128(x, set(1)), set(0xA9)); });
    const uint64_t separators = equal(0xE2) << 2 & equal(0x80) << 1 & lineOrParagraph;
    return commonCharacters<kSize>(nonAscii(), continuations, lead2, lead3, separators);
  }
  // See utf8Problems (json_scan.h); `before` holds the three bytes before the block, then it.
  uint64_t utf8Problems(const unsigned char* before) const {
    auto at = [before](std::ptrdiff_t i, std::ptrdiff_t back) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + 3 + 16 * i - back));
    };
    return bits4(utf8Problems(a_, at(0, 1), at(0, 2), at(0, 3)),
                 utf8Problems(b_, at(1, 1), at(1, 2), at(1, 3)),
                 utf8Problems(c_, at(2, 1), at(2, 2), at(2, 3)),
                 utf8Problems(d_, at(3, 1), at(3, 2), at(3, 3)));
  }
  // Of the bytes `letters` (escaped bytes other than quotes and backslashes), those other than
  // b f n r t: one by one, as there are few and SSE2 compares cost as much.
  uint64_t unusualLetters(uint64_t letters, const unsigned char* bytes) const {
    return unusualEscapes(letters, bytes);
  }
  static size_t count(uint64_t mask) { return bitCount64(mask); }

 private:
  template <typename Compare>
  uint64_t bits(Compare compare) const {
    return bits4(compare(a_), compare(b_), compare(c_), compare(d_));
  }
  static uint64_t bits4(__m128i a, __m128i b, __m128i c, __m128i d) {
    auto mask = [](__m128i x) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)));
    };
    return mask(a) | mask(b) << 16 | mask(c) << 32 | mask(d) << 48;
  }
  // The bytes of `x` that break UTF-8, given the bytes one, two and three before each.
  static __m128i utf8Problems(__m128i x, __m128i back1, __m128i back2, __m128i back3) {
    auto set = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
    auto eq = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
    const __m128i zero = _mm_setzero_si128();
    // A continuation byte is due where a lead of two or more bytes stood one back, of three or
    // four two back, or of four three back.
    const __m128i due =
        _mm_or_si128(_mm_or_si128(_mm_subs_epu8(back1, set(0xBF)), _mm_subs_epu8(back2, set(0xDF))),
                     _mm_subs_epu8(back3, set(0xEF)));
    const __m128i continuation = _mm_cmplt_epi8(x, set(0xC0));  // 0x80 to 0xBF, signed
    // Due and not there, or there and not due.
    __m128i bad = eq(eq(due, zero), continuation);
    // Leads that start no character: C0, C1 (overlong), F5 and above (past U+10FFFF).
    bad = _mm_or_si128(bad, eq(_mm_and_si128(x, set(0xFE)), set(0xC0)));
    bad = _mm_or_si128(bad, eq(_mm_max_epu8(x, set(0xF5)), x));
    // Second bytes out of range: after E0 below A0 (overlong), after ED above 9F (surrogates),
    // after F0 below 90 (overlong), after F4 above 8F (past U+10FFFF).
    const __m128i belowA0 = _mm_cmplt_epi8(x, set(0xA0));
    const __m128i below90 = _mm_cmplt_epi8(x, set(0x90));
    bad = _mm_or_si128(bad, _mm_and_si128(eq(back1, set(0xE0)), belowA0));
    bad = _mm_or_si128(bad, _mm_andnot_si128(belowA0, eq(back1, set(0xED))));
    bad = _mm_or_si128(bad, _mm_and_si128(eq(back1, set(0xF0)), below90));
    bad = _mm_or_si128(bad, _mm_andnot_si128(below90, eq(back1, set(0xF4))));
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9), which are written escaped.
    const __m128i separator =
        _mm_and_si128(_mm_and_si128(eq(back2, set(0xE2)), eq(back1, set(0x80))),
                      eq(_mm_or_si128(x, set(1)), set(0xA9)));
    return _mm_or_si128(bad, separator);
  }
  template <typename Compare>
  bool any(Compare compare) const {
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(compare(a_), compare(b_)),
                                          _mm_or_si128(compare(c_), compare(d_)))) != 0;
  }
  static __m128i belowSpace(__m128i x) { return _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x); }
  static __m128i htmlBytes(__m128i x) {
    // < and > differ only in bit 1.
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>')),
                        _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  static __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  __m128i a_, b_, c_, d_;
};
using Block = Sse2Block;
#else
using Block = WordBlock;
#endif

// The non-ASCII characters from `p` up to the next ASCII byte (or `end`); returns where they
// end.
inline const unsigned char* readCharacters(const unsigned char* p, const unsigned char* end,
                                           StringFacts& facts) {
  auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  do {
    // Two-byte characters, and the three-byte ones whose second byte takes any continuation
    // value, cover most text; the rest go through the full check.
    const unsigned char c = *p;
    if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && continues(p[1])) {
      p += 2;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 3 && continues(p[1]) && continues(p[2]) &&
        !(c == 0xE2 && isLineSeparator(p))) {
      p += 3;
      continue;
    }
    const size_t n = utf8SequenceLength(p, end);
    if (n == 0) {  // becomes U+FFFD, three bytes
      facts.flags &= ~(kPlain | kCleanUtf8 | kValidUtf8);
      facts.growth += 2;
      ++p;
      continue;
    }
    if (n == 3 && isLineSeparator(p)) {
      facts.flags &= ~kCleanUtf8;
      facts.growth += 3;
    }
    p += n;
  } while (p < end && *p >= 0x80);
  return p;
}

// An escape at `p` (its backslash) other than " \ b f n r t: \/ and \uXXXX are taken and
// returned past; anything else fails (nullptr).
inline const unsigned char* readUnusualEscape(const unsigned char* p, const unsigned char* end,
                                              StringFacts& facts) {
  if (end - p < 2) return nullptr;
  if (p[1] == '/') {
    facts.flags &= ~kSameEscapes;
    return p + 2;
  }
  if (p[1] != 'u' || end - p < 6 || hex4(p + 2) < 0) return nullptr;
  facts.flags &= ~kSameEscapes;
  return p + 6;
}

// The bytes marked in `look` in the block of `size` bytes at `p` (and from there what they start):
// control bytes fail, escapes that `escaped` marks are read by readUnusualEscape, non-ASCII bytes
// by readCharacters. Returns where the block's remaining bytes are all read (at least p + size),
// or nullptr on failure. Neither characters nor \u escapes hold a quote or a backslash, so the
// masks of the rest of the block stand after them, and one that reaches past the block ends in no
// backslash, so nothing is escaped at its end.
[[gnu::noinline]] inline const unsigned char* readLookedAt(const unsigned char* p,
                                                           const unsigned char* end, size_t size,
                                                           uint64_t look, uint64_t escaped,
                                                           StringFacts& facts) {
  size_t next = 0;
  while (look != 0) {
    const auto i = static_cast<size_t>(std::countr_zero(look));
    const unsigned char* q = p + i;
    if (q >= end) return nullptr;
    if ((escaped >> i & 1) != 0) {
      q = readUnusualEscape(q - 1, end, facts);
      if (q == nullptr) return nullptr;
    } else if (*q < 0x80) {
      return nullptr;  // a control byte
    } else {
      q = readCharacters(q, end, facts);
    }
    next = static_cast<size_t>(q - p);
    if (next >= size) break;
    look &= ~((uint64_t{1} << next) - 1);
  }
  return p + (next > size ? next : size);
}

// The three bytes before the block at `p` (its bytes at `bytes`: the same, or a copy), then its
// bytes, for the checks that look back: in the text where they are there, else copied to `room`.
// Before the string they are its opening quote and the JSON text's syntax, ASCII, and before
// `begin` (the text's first byte) they count as ASCII.
template <size_t kSize>
inline const unsigned char* withBytesBefore(const unsigned char* begin, const unsigned char* p,
                                            const unsigned char* bytes,
                                            unsigned char (&room)[3 + kSize]) {
  if (bytes == p && p - begin >= 3) return p - 3;
  for (std::ptrdiff_t k = 1; k <= 3; ++k) room[3 - k] = p - begin >= k ? p[-k] : 0;
  std::memcpy(room + 3, bytes, kSize);
  return room;
}

// The bytes of the block whose three bytes before it and its bytes are at `before` (see
// withBytesBefore) that are not part of well-formed UTF-8 written as it stands (no U+2028,
// U+2029): see B::utf8Problems. A character that goes on past the block is a problem too (the
// next block's look back could not see what it needs). Apart, and the block loaded again: inline,
// the compiler shares its work with the quick check's and keeps it (spilling registers) for this
// rare case.
template <class B>
[[gnu::noinline]] inline uint64_t utf8Problems(const unsigned char* before) {
  constexpr size_t n = B::kSize;
  const unsigned char* bytes = before + 3;
  const uint64_t crossing = uint64_t{bytes[n - 1] >= 0xC0} << (n - 1) |
                            uint64_t{bytes[n - 2] >= 0xE0} << (n - 2) |
                            uint64_t{bytes[n - 3] >= 0xF0} << (n - 3);
  return crossing | B(bytes).utf8Problems(before);
}

// Of the runs of non-ASCII bytes `nonAscii` (bits of a block), those that hold a byte of
// `problems` or are the last to start before one (a character short of bytes shows where they
// should have been): they are read one by one, from where they start, which is where characters
// start. A run that starts at most two bytes after such a run may have had its bytes taken for the
// rest of that run's characters, so it is read so too. The others are sound.
inline uint64_t runsWithProblems(uint64_t nonAscii, uint64_t problems) {
  const uint64_t starts = nonAscii & ~(nonAscii << 1);
  auto upTo = [](int i) { return i >= 63 ? ~uint64_t{0} : (uint64_t{2} << i) - 1; };
  uint64_t runs = 0;
  while (problems != 0) {
    const int at = std::countr_zero(problems);
    const uint64_t before = starts & upTo(at);
    if (before == 0) {
      problems &= ~upTo(at);  // no run there: only the bytes before the block could have had one
      continue;
    }
    const int start = 63 - std::countl_zero(before);
    const int length = std::countr_one(nonAscii >> start);
    runs |= (length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1) << start;
    const int end = start + length;  // the byte after the run
    problems &= ~upTo(std::max(end, at));
    if (end < 63) problems |= starts & (uint64_t{3} << (end + 1));
  }
  return runs;
}

// Reads the bytes of a string from `p` (past its opening quote) in the JSON text from `begin` to
// `end`: returns its closing quote, or nullptr when the text ends first or holds a control byte or
// a bad escape there. Fills `facts`.
// A block at a time: plain blocks cost a few compares; in others the bytes that need a look are
// found from masks, escapes written as they stand cost nothing each, their letters a table
// look-up, and only the rest (other escapes, non-ASCII characters) are read one by one, out of
// the loop (it then keeps its constants in registers).
template <class B>
[[gnu::always_inline]] inline const unsigned char* readString(const unsigned char* begin,
                                                              const unsigned char* p,
                                                              const unsigned char* end,
                                                              StringFacts& facts) {
  constexpr uint64_t kAll = B::kSize == 64 ? ~uint64_t{0} : (uint64_t{1} << B::kSize) - 1;
  uint64_t carry = 0;       // 1: the block's first byte is escaped
  bool checkedBack = true;  // the three bytes before the block checked out as UTF-8 (or ASCII)
  size_t html = 0;
  uint64_t anyBackslash = 0;
  for (;;) {
    // The last bytes of the text are followed by zero bytes: control bytes, which fail if the
    // string gets there.
    alignas(64) unsigned char last[B::kSize];
    const unsigned char* bytes = p;
    uint64_t quotes = 0, look = 0, escaped = 0;
    size_t overhang = 0;  // bytes of the block after that its last character takes
    for (;;) {
      if (static_cast<size_t>(end - p) < B::kSize) [[unlikely]] {
        std::memset(last, 0, sizeof last);
        std::memcpy(last, p, static_cast<size_t>(end - p));
        bytes = last;
      }
      const B block(bytes);
      const uint64_t backslashes = block.backslashes();
      const uint64_t allQuotes = block.quotes();
      const bool other = block.anyControlOrNonAscii();
      if ((backslashes | allQuotes | carry) == 0 && !other) {
        if (block.anyHtml()) html += B::count(block.html());
        checkedBack = true;
        bytes = p += B::kSize;
        continue;
      }
      escaped = 0;
      if ((backslashes | carry) != 0) escaped = escapedBytes<B::kSize>(backslashes, carry);
      quotes = allQuotes & ~escaped;
      // The bytes of the string in this block: those before its closing quote.
      const uint64_t inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : kAll;
      anyBackslash |= backslashes & inside;
      if (block.anyHtml()) html += B::count(block.html() & inside);
      look = 0;
      if (!other) {
        checkedBack = true;
      } else {
        look = block.controlOrNonAscii() & inside;
        // Characters whose bytes all check out at once need no look one by one: only the runs
        // of non-ASCII bytes with a problem in them (or right after them) are read so. The check
        // looks three bytes back, which only holds after bytes that checked out too: after
        // characters read one by one (some perhaps not UTF-8), the first three bytes are looked
        // at. A character that goes on past the block is checked here when the string does (past
        // its closing quote it is none of the string's), and the block after starts past it.
        if (const uint64_t nonAscii = block.nonAscii() & look; nonAscii != 0) {
          const uint64_t upToQuote = quotes != 0 ? quotes ^ (quotes - 1) : kAll;
          unsigned char room[3 + B::kSize];
          const unsigned char* before = withBytesBefore<B::kSize>(begin, p, bytes, room);
          int reach = block.commonUtf8(before);
          if (reach > 0 && quotes == 0) {
            if (bytes == p && commonCharacterAcross(p + B::kSize, reach, end)) {
              overhang = static_cast<size_t>(reach);
            } else {
              reach = kNotCommon;
            }
          }
          const uint64_t problems =
              ((reach != kNotCommon ? 0 : utf8Problems<B>(before)) | (checkedBack ? 0 : 7)) &
              upToQuote;
          const uint64_t read = problems != 0 ? runsWithProblems(nonAscii, problems) : 0;
          look = (look & ~nonAscii) | read;
          checkedBack = read >> (B::kSize - 3) == 0;
        } else {
          checkedBack = true;
        }
      }
      // Escapes other than \" \\ \b \f \n \r \t need a look.
      if (const uint64_t letters = escaped & inside & ~(allQuotes | backslashes); letters != 0) {
        look |= block.unusualLetters(letters, bytes);
      }
      if (look != 0 || quotes != 0) break;
      bytes = p += B::kSize + overhang;
      overhang = 0;
    }
    const unsigned char* next = p + B::kSize + overhang;
    if (look != 0) {
      const unsigned char* read = readLookedAt(p, end, B::kSize, look, escaped, facts);
      if (read == nullptr) return nullptr;
      next = std::max(next, read);
    }
    if (quotes != 0) {
      facts.html += html;
      if (anyBackslash != 0) facts.flags &= ~kPlain;
      return p + std::countr_zero(quotes);
    }
    p = next;
  }
}

// What a 64-byte block of JSON text tells every string that starts in it (see
// Reader::readWhole): most strings are short, and the next one often starts in the same block.
struct StringMasks {
  uint64_t quotes = 0;  // quotation marks not escaped: where strings close
  uint64_t backslashes = 0;
  // Bytes that a string's quick read leaves to readString: control bytes, escaped letters other
  // than b f n r t, and non-ASCII bytes unless every one belongs to a common character (the last
  // one may end in the block after: see overhang).
  uint64_t stops = 0;
  uint64_t html = 0;   // < > &
  uint64_t carry = 0;  // 1: the first byte of the block after is escaped
  // The bytes of the block after that the block's last character takes: that block starts past
  // them.
  size_t overhang = 0;
};

// The masks of the block at `p` (its bytes at `bytes`: the same, or a copy), whose first byte is
// escaped when `carry` is 1, in a JSON text from `begin` that ends at `end` (or the copy's end).
// Backslashes outside strings break the grammar, and the reader fails where it meets one, so
// escapes found from the block's start hold for every string in it. So do non-ASCII bytes: the
// block starts where a character does, and a string's bytes in it follow its opening quote or
// bytes of the block before that checked out (see SharedBlocks::string), which the check of
// characters looks back at.
template <class B>
[[gnu::always_inline]] inline StringMasks stringMasks(const unsigned char* begin,
                                                      const unsigned char* p,
                                                      const unsigned char* bytes, uint64_t carry,
                                                      const unsigned char* end) {
  const B block(bytes);
  StringMasks masks;
  masks.backslashes = block.backslashes();
  uint64_t escaped = 0;
  if ((masks.backslashes | carry) != 0) escaped = escapedBytes<B::kSize>(masks.backslashes, carry);
  masks.carry = carry;
  const uint64_t quotes = block.quotes();
  masks.quotes = quotes & ~escaped;
  if (block.anyControlOrNonAscii()) {
    masks.stops = block.controlOrNonAscii();
    if (const uint64_t nonAscii = block.nonAscii(); nonAscii != 0) {
      unsigned char room[3 + B::kSize];
      if (const int reach = block.commonUtf8(withBytesBefore<B::kSize>(begin, p, bytes, room));
          reach == 0 || (reach > 0 && commonCharacterAcross(bytes + B::kSize, reach, end))) {
        masks.stops &= ~nonAscii;
        masks.overhang = static_cast<size_t>(reach);
      }
    }
  }
  if (const uint64_t letters = escaped & ~(quotes | masks.backslashes); letters != 0) {
    masks.stops |= block.unusualLetters(letters, bytes);
  }
  if (block.anyHtml()) masks.html = block.html();
  return masks;
}

// Strings read from the masks of 64-byte blocks of a JSON text: the block classified last is kept,
// and the strings that start in it share it. The text's last bytes are classified from a copy
// followed by zero bytes, control bytes that leave a string there to readString.
template <class B>
class SharedBlocks {
 public:
  SharedBlocks(const unsigned char* begin, const unsigned char* end) : begin_(begin), end_(end) {}

  /// The closing quote of the string whose bytes start at `q`, when they all are in the block
  /// classified last or the one after it and need nothing the masks do not tell: `flags` is set,
  /// and `html` to the number of < > &. Else nullptr, and readString reads the string.
  [[gnu::always_inline]] const unsigned char* string(const unsigned char* q, uint8_t& flags,
                                                     size_t& html) {
    size_t offset = static_cast<size_t>(q - begin_) - start_;
    if (offset >= B::kSize) {
      classify(static_cast<size_t>(q - begin_), 0);  // the byte after a quote is not escaped
      offset = 0;
    }
    uint64_t range = ~uint64_t{0} << offset;  // the string's bytes in the block
    uint64_t closing = masks_.quotes & range;
    uint64_t backslashes = 0;
    size_t count = 0;
    if (closing == 0) {
      if ((masks_.stops & range) != 0) return nullptr;
      backslashes = masks_.backslashes & range;
      count = B::count(masks_.html & range);
      classify(start_ + B::kSize + masks_.overhang, masks_.carry);
      closing = masks_.quotes;
      if (closing == 0) return nullptr;
      range = ~uint64_t{0};
    }
    range &= (closing & (0 - closing)) - 1;
    if ((masks_.stops & range) != 0) return nullptr;
    backslashes |= masks_.backslashes & range;
    count += B::count(masks_.html & range);
    html = count;
    flags = (backslashes != 0 ? 0 : kPlain) | (count != 0 ? 0 : kVerbatim) | kSameEscapes |
            kCleanUtf8 | kValidUtf8;
    return begin_ + start_ + static_cast<size_t>(std::countr_zero(closing));
  }

 private:
  // Inline: as a call, saving and restoring registers cost a fifth of it.
  [[gnu::always_inline]] void classify(size_t start, uint64_t carry) {
    start_ = start;
    const unsigned char* bytes = begin_ + start;
    if (static_cast<size_t>(end_ - bytes) < B::kSize) [[unlikely]] {
      masks_ = lastMasks(begin_, bytes, carry, end_);
      return;
    }
    masks_ = stringMasks<B>(begin_, bytes, bytes, carry, end_);
  }
  // Apart, so that the copy's aligned room is no cost to the others; static, so that the object's
  // address stays its own and its masks can stay in registers.
  [[gnu::noinline]] static StringMasks lastMasks(const unsigned char* begin,
                                                 const unsigned char* bytes, uint64_t carry,
                                                 const unsigned char* end) {
    alignas(64) unsigned char last[B::kSize] = {};
    std::memcpy(last, bytes, static_cast<size_t>(end - bytes));
    return stringMasks<B>(begin, bytes, last, carry, last + (end - bytes));
  }

  const unsigned char* begin_;
  const unsigned char* end_;
  // The offset of the block classified last; at first none (every offset from it is kSize or
  // more).
  size_t start_ = ~size_t{0} - B::kSize;
  StringMasks masks_;
};

// Copies `n` bytes from `p` to `w`; returns the end. Whole blocks of the vector unit, then memcpy.
inline char* putBytes(char* w, const char* p, size_t n) {
#if defined(LANTERNFALL_SSE2)
  for (; n >= Sse2Block::kSize; n -= Sse2Block::kSize) {
    Sse2Block(reinterpret_cast<const unsigned char*>(p)).store(w);
    p += Sse2Block::kSize;
    w += Sse2Block::kSize;
  }
#endif
  std::memcpy(w, p, n);
  return w + n;
}

// The written forms of < > &, by byte, as eight bytes to store at once (the last two are stored
// past the escape, and written over next).
inline constexpr auto kHtmlEscapes = [] {
  std::array<std::array<char, 8>, 64> table{};
  for (const unsigned char c : {'<', '>', '&'}) {
    constexpr char kHex[] = "0123456789abcdef";
    table[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0, 0};
  }
  return table;
}();

// Writes the bytes from `p` to `end` at `w` with < > & escaped; returns the end. Bytes up to
// `limit` (at least `end`) may be read. Stores up to kWriteSlack bytes past what it writes. A
// block at a time: a block without < > & is one store; in others each piece between them is one
// (wider) store from the block's bytes. Whole blocks far from `limit` go round a loop of their own;
// the last bytes are read from a copy.
template <class B>
[[gnu::always_inline]] inline char* putHtmlEscaped(char* w, const unsigned char* p,
                                                   const unsigned char* end,
                                                   const unsigned char* limit) {
  // Pieces are stored as whole blocks from where they start, so two blocks are read.
  auto putBlock = [&w](const unsigned char* bytes, size_t n) __attribute__((always_inline)) {
    const B block(bytes);
    uint64_t html = block.anyHtml() ? block.html() : 0;
    if (n < B::kSize) html &= (uint64_t{1} << n) - 1;
    if (html == 0) {
      block.store(w);
    } else {
      size_t from = 0;
      do {
        const auto i = static_cast<size_t>(std::countr_zero(html));
        B::copy(w, bytes + from);
        w += i - from;
        std::memcpy(w, kHtmlEscapes[bytes[i]].data(), 8);
        w += 6;
        from = i + 1;
        html &= html - 1;
      } while (html != 0);
      B::copy(w, bytes + from);
      w -= from;
    }
    w += n;
  };
  if (static_cast<size_t>(limit - p) >= 2 * B::kSize) {
    const unsigned char* const wholeEnd = std::min(end, limit - B::kSize);
    if (static_cast<size_t>(wholeEnd - p) >= B::kSize) {
      // One compare a round: the last block's start is known.
      const unsigned char* const lastWhole = wholeEnd - B::kSize;
      do {
        putBlock(p, B::kSize);
        p += B::kSize;
      } while (p <= lastWhole);
    }
  }
  while (p < end) {
    alignas(64) unsigned char last[2 * B::kSize];
    const unsigned char* bytes = p;
    if (static_cast<size_t>(limit - p) < 2 * B::kSize) [[unlikely]] {
      std::memset(last, 0, sizeof last);
      std::memcpy(last, p, std::min(static_cast<size_t>(limit - p), sizeof last));
      bytes = last;
    }
    const size_t n = std::min(static_cast<size_t>(end - p), B::kSize);
    putBlock(bytes, n);
    p += n;
  }
  return w;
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

#if defined(LANTERNFALL_SCAN_FOR_AVX2)
}  // namespace avx2
#endif

}  // namespace lanternfall::json::text

#endif  // LANTERNFALL_JSON_SCAN_H_

// Byte-level pieces shared by the JSON readers and writers: scanning string bytes, escaping,
// numbers, and the output buffer. Internal to the json unit.
#ifndef LANTERNFALL_JSON_TEXT_H_
#define LANTERNFALL_JSON_TEXT_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lanternfall::json {

class Value;

namespace text {

inline constexpr size_t kMaxDepth = 10000;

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

// Bytes that end a run of string bytes copied as they are: when reading, the quotation mark,
// the backslash, control bytes and non-ASCII bytes (which are checked for valid UTF-8); when
// writing, also the three characters that are escaped so that the text is safe inside HTML.
constexpr std::array<bool, 256> stopTable(bool writing) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  if (writing) table['<'] = table['>'] = table['&'] = true;
  return table;
}
inline constexpr std::array<bool, 256> kReadStop = stopTable(false);
inline constexpr std::array<bool, 256> kWriteStop = stopTable(true);

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of `x` that equals `b` (exact as to whether any does).
constexpr uint64_t bytesEqual(uint64_t x, unsigned char b) {
  const uint64_t t = x ^ (kOnes * b);
  return (t - kOnes) & ~t & kHighBits;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes of `x` that the scanner stops at. A signed compare below
// 0x20 finds control and non-ASCII bytes at once.
template <bool kWriting>
inline unsigned specialMask(__m128i x) {
  __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if constexpr (kWriting) {
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The first byte at or after `p` that `kWriting ? kWriteStop : kReadStop` stops at, or `end`.
// Looks at sixteen or eight bytes at a time while none of them is special.
template <bool kWriting>
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask =
        specialMask<kWriting>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    uint64_t stop = (x | ((x - kOnes * 0x20) & ~x)) & kHighBits;  // non-ASCII or control
    stop |= bytesEqual(x, '"') | bytesEqual(x, '\\');
    if constexpr (kWriting) stop |= bytesEqual(x, '<') | bytesEqual(x, '>') | bytesEqual(x, '&');
    if (stop != 0) {
      // A borrow can flag bytes after a special one, never before: the first flag is exact.
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(stop) / 8;
      } else {
        return p + std::countl_zero(stop) / 8;
      }
    }
    p += 8;
  }
  const std::array<bool, 256>& table = kWriting ? kWriteStop : kReadStop;
  while (p < end && !table[*p]) ++p;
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

void appendUtf8(std::string& out, uint32_t cp);

/// The code point of the \u escape at `p` (pointing at the backslash of a validated escape),
/// pairing a high surrogate with a directly following low-surrogate escape; U+FFFD for a
/// surrogate that pairs with none. Advances `p` past what was used.
uint32_t readUnicodeEscape(const unsigned char*& p, const unsigned char* end);

/// The bytes between the quotes of a string that reading accepted, with escapes and invalid
/// UTF-8 decoded, appended to `out`.
void decodeString(std::string_view raw, std::string& out);

/// The double that a number token (already checked against the grammar) stands for: the
/// nearest one, zero with its sign for magnitudes too small; false for magnitudes too large.
bool readNumber(std::string_view token, double& out);

/// The text being written. Checks room once per piece and copies without std::string's
/// per-call bookkeeping.
class TextBuffer {
 public:
  explicit TextBuffer(size_t initial = 256) { buf_.resize(initial); }
  void put(char c) {
    if (size_ == buf_.size()) grow(1);
    buf_[size_++] = c;
  }
  void put(const char* s, size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    std::memcpy(buf_.data() + size_, s, n);
    size_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  template <size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }
  void putSpaces(size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    std::memset(buf_.data() + size_, ' ', n);
    size_ += n;
  }
  // Room for `n` more bytes to be written at the pointer returned, then handed to commit().
  char* room(size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    return buf_.data() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - buf_.data()); }
  std::string take() {
    buf_.resize(size_);
    return std::move(buf_);
  }

 private:
  void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, size_ + n)); }
  std::string buf_;
  size_t size_ = 0;
};

/// Writes `s` as a quoted JSON string, escaping by the writing rules.
void appendEscaped(TextBuffer& out, std::string_view s);
/// Writes the string whose bytes between the quotes, as read, are `raw` (validated by reading)
/// exactly as appendEscaped writes the decoded string, without decoding it first.
void appendTranscoded(TextBuffer& out, std::string_view raw);
/// Writes a number; false when it is not finite.
bool appendNumber(TextBuffer& out, double d);
/// Writes a value tree in the compact or the indented form; false for a non-finite number.
bool appendValue(TextBuffer& out, const Value& value, bool indented);

// A stack that keeps its first entries inline, so shallow documents need no allocation for it.
template <typename T>
class ShallowStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_[size_ - kInline - 1]; }
  void push(T value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      deep_.push_back(value);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) deep_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 32;
  T inline_[kInline];
  std::vector<T> deep_;
  size_t size_ = 0;
};

}  // namespace text
}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_TEXT_H_

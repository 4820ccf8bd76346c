#include "json_text.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#if defined(LANTERNFALL_AVX2)
// What the C library found out about the processor at start-up (glibc 2.33 and later), read
// through a header written for C: clang's C++ knows no _Bool.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier): the header's own name for it
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#endif

namespace lanternfall::json::text {

#if defined(LANTERNFALL_AVX2)
const bool kAvx2 = CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2);

constexpr std::array<Splat, std::size(kAvx2SplatBytes)> kAvx2Splats = [] {
  std::array<Splat, std::size(kAvx2SplatBytes)> splats{};
  for (size_t i = 0; i < splats.size(); ++i) {
    for (unsigned char& b : splats[i].bytes) b = kAvx2SplatBytes[i];
  }
  return splats;
}();
// Bytes with low four bits of their own, each at that place in both halves; 0x80 elsewhere.
constexpr Splat nibbleTable(std::initializer_list<unsigned char> bytes) {
  Splat table{};
  for (unsigned char& b : table.bytes) b = 0x80;
  for (const unsigned char c : bytes) {
    table.bytes[c & 0x0F] = c;
    table.bytes[16 + (c & 0x0F)] = c;
  }
  return table;
}
constexpr Splat kAvx2HtmlTable = nibbleTable({'<', '>', '&'});
constexpr Splat kAvx2EscapeLetterTable = nibbleTable({'f', 'n', 'r', 't'});
#endif

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// For a well-formed JSON number that does not fit a double: whether it is too close to zero
// (rather than too large), i.e. whether its first significant digit stands below the units.
bool isTooSmall(std::string_view number) {
  size_t i = number[0] == '-' ? 1 : 0;
  int64_t power = 0;  // decimal power of the first significant digit, before the exponent
  bool found = false;
  int64_t intDigits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++intDigits) {
    if (!found && number[i] != '0') {
      found = true;
      power = -intDigits;  // corrected by the digit count below
    }
  }
  if (found) power += intDigits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (int64_t j = 1; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++j) {
      if (!found && number[i] != '0') {
        found = true;
        power = -j;
      }
    }
  }
  if (!found) return true;  // zero never overflows
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      // Saturate: anything beyond a million decimal places is out of range either way.
      if (exponent < 1000000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent < 0;
}

// How each ASCII byte is written inside a string: unchanged (length 0) or as its escape.
struct Escape {
  uint8_t length;
  char text[6];
};
constexpr std::array<Escape, 128> makeEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      table[c] = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
    }
  }
  table['"'] = {2, {'\\', '"'}};
  table['\\'] = {2, {'\\', '\\'}};
  table['\b'] = {2, {'\\', 'b'}};
  table['\f'] = {2, {'\\', 'f'}};
  table['\n'] = {2, {'\\', 'n'}};
  table['\r'] = {2, {'\\', 'r'}};
  table['\t'] = {2, {'\\', 't'}};
  return table;
}
constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// Copies the bytes from `p` up to the first the scan stops at (or `end`) to `w`, and returns
// that position. Whole blocks of sixteen are stored ahead and only the part before a stop is
// kept, so `w` needs sixteen bytes of room beyond the run.
template <Stops kStops>
inline const unsigned char* copyPlain(const unsigned char* p, const unsigned char* end, char*& w) {
#if defined(LANTERNFALL_SSE2)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
    const unsigned mask = specialMask<kStops>(x);
    if (mask != 0) {
      const int plain = std::countr_zero(mask);
      w += plain;
      return p + plain;
    }
    p += 16;
    w += 16;
  }
#endif
  const unsigned char* q = skipPlain<kStops>(p, end);
  std::memcpy(w, p, static_cast<size_t>(q - p));
  w += q - p;
  return q;
}

// Room beyond the bytes still to be copied: one escape or character (at most twelve bytes
// written) and the sixteen bytes stored ahead.
constexpr size_t kSlack = 32;

// A write position in a TextBuffer. Room is asked for what is left to copy, and asked again
// only after an escape made the text grow: asking for six times a long string at once would
// grow (and touch) far more memory than the text needs.
struct Cursor {
  Cursor(TextBuffer& buffer, size_t left)
      : out(buffer), w(buffer.room(left + kSlack)), limit(buffer.limit()) {}
  void ensure(size_t left) {
    if (static_cast<size_t>(limit - w) >= left + kSlack) return;
    out.commit(w);
    w = out.room(left + kSlack);
    limit = out.limit();
  }
  void done() { out.commit(w); }

  TextBuffer& out;
  char* w;
  const char* limit;
};

// Writes the UTF-8 form of `cp` (at most U+10FFFF) at `w`; returns its length.
inline size_t encodeUtf8(uint32_t cp, char* w) {
  if (cp < 0x80) {
    w[0] = static_cast<char>(cp);
    return 1;
  }
  size_t n;
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | (cp >> 6));
    n = 2;
  } else if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (cp >> 12));
    n = 3;
  } else {
    w[0] = static_cast<char>(0xF0 | (cp >> 18));
    n = 4;
  }
  for (size_t i = n - 1; i > 0; --i) {
    w[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  return n;
}

inline char* putEscape(char* w, unsigned char c) {
  const Escape& e = kEscapes[c];
  std::memcpy(w, e.text, sizeof e.text);
  return w + e.length;
}

// The written form of one code point that came from a \u escape.
inline char* putCodePoint(char* w, uint32_t cp) {
  if (cp < 0x80) {
    if (kEscapes[cp].length != 0) return putEscape(w, static_cast<unsigned char>(cp));
    *w++ = static_cast<char>(cp);
    return w;
  }
  if (cp == 0x2028 || cp == 0x2029) return std::copy_n(cp == 0x2028 ? "\\u2028" : "\\u2029", 6, w);
  return w + encodeUtf8(cp, w);
}

}  // namespace

void appendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, encodeUtf8(cp, buf));
}

uint32_t readUnicodeEscape(const unsigned char*& p, const unsigned char* end) {
  const auto cp = static_cast<uint32_t>(hex4(p + 2));
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate pairs only with a directly following low-surrogate escape; otherwise it
    // stands for U+FFFD and what follows is read on its own.
    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const int32_t low = hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p += 6;
        return 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      }
    }
    return 0xFFFD;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) return 0xFFFD;
  return cp;
}

void decodeString(std::string_view raw, std::string& out, bool validUtf8) {
  out.reserve(out.size() + raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  for (;;) {
    const unsigned char* q =
        validUtf8 ? skipPlain<Stops::kEscape>(p, end) : skipPlain<Stops::kRead>(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    p = q;
    if (p == end) return;
    if (*p != '\\') {  // a non-ASCII byte
      const size_t n = utf8SequenceLength(p, end);
      if (n == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    // A backslash escape, valid since reading accepted the text.
    switch (p[1]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        appendUtf8(out, readUnicodeEscape(p, end));
        continue;
      default:  // " \ /
        out += static_cast<char>(p[1]);
        break;
    }
    p += 2;
  }
}

bool readNumber(std::string_view token, double& out) {
  const char* first = token.data();
  const char* last = first + token.size();
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; the decimal exponent of the first
    // significant digit tells them apart (strtod would, but it follows the C locale).
    if (!isTooSmall(token)) return false;
    d = token[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  out = d;
  return true;
}

void appendEscaped(TextBuffer& out, std::string_view s) {
  out.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  Cursor c(out, s.size());
  for (;;) {
    p = copyPlain<Stops::kWrite>(p, end, c.w);
    if (p == end) break;
    if (*p < 0x80) {
      c.w = putEscape(c.w, *p++);
      c.ensure(static_cast<size_t>(end - p));
      continue;
    }
    // A run of characters, checked one after another without going back to the block scan.
    do {
      const size_t n = utf8SequenceLength(p, end);
      if (n == 0) {
        c.w = std::copy_n("\\ufffd", 6, c.w);
        ++p;
      } else if (n == 3 && isLineSeparator(p)) {
        c.w = std::copy_n(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, c.w);
        p += 3;
      } else {
        for (size_t i = 0; i < n; ++i) *c.w++ = static_cast<char>(*p++);
        continue;
      }
      c.ensure(static_cast<size_t>(end - p));
    } while (p < end && *p >= 0x80);
  }
  c.done();
  out.put('"');
}

namespace {

// Apart, so that the choice of build below costs no saving of registers.
[[gnu::noinline]] char* putHtmlEscapedHere(char* w, const unsigned char* p,
                                           const unsigned char* end, const unsigned char* limit) {
  return putHtmlEscaped<Block>(w, p, end, limit);
}

}  // namespace

char* putHtmlEscaped(char* w, std::string_view raw, const char* limit) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  const auto* last = reinterpret_cast<const unsigned char*>(limit);
#if defined(LANTERNFALL_AVX2)
  if (kAvx2) return putHtmlEscapedAvx2(w, p, end, last);
#endif
  return putHtmlEscapedHere(w, p, end, last);
}

char* putTranscoded(char* w, std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  for (;;) {
    p = copyPlain<Stops::kWrite>(p, end, w);
    if (p == end) return w;
    const unsigned char c = *p;
    if (c == '\\') {
      if (p[1] == 'u') {
        w = putCodePoint(w, readUnicodeEscape(p, end));
      } else {
        // \/ is written as the plain solidus; the other escapes stand as they are.
        if (p[1] != '/') *w++ = '\\';
        *w++ = static_cast<char>(p[1]);
        p += 2;
      }
    } else if (c < 0x80) {
      w = putEscape(w, c);
      ++p;
    } else if (const size_t n = utf8SequenceLength(p, end); n == 0) {
      w = std::copy_n(kReplacement, 3, w);  // the U+FFFD that reading made of the byte
      ++p;
    } else if (n == 3 && isLineSeparator(p)) {
      w = std::copy_n(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, w);
      p += 3;
    } else {
      for (size_t i = 0; i < n; ++i) *w++ = static_cast<char>(*p++);
    }
  }
}

namespace {

// The shortest round-trip digits of `d` (not zero) laid out as plain decimal or exponent form,
// written at `w`; returns the end.
char* layOutDigits(char* w, double d) {
  char sci[32];
  const double magnitude = std::fabs(d);
  const char* sciEnd =
      std::to_chars(sci, std::end(sci), magnitude, std::chars_format::scientific).ptr;
  char digits[20];
  size_t digitCount = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[digitCount++] = *q;
  }
  int exponent = 0;
  ++q;
  if (*q == '+') ++q;
  std::from_chars(q, sciEnd, exponent);

  if (d < 0) *w++ = '-';
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int intDigits = exponent + 1;
    if (intDigits <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -intDigits; ++i) *w++ = '0';
      return std::copy(digits, digits + digitCount, w);
    }
    if (static_cast<size_t>(intDigits) >= digitCount) {
      w = std::copy(digits, digits + digitCount, w);
      for (size_t i = digitCount; i < static_cast<size_t>(intDigits); ++i) *w++ = '0';
      return w;
    }
    w = std::copy(digits, digits + intDigits, w);
    *w++ = '.';
    return std::copy(digits + intDigits, digits + digitCount, w);
  }
  *w++ = digits[0];
  if (digitCount > 1) {
    *w++ = '.';
    w = std::copy(digits + 1, digits + digitCount, w);
  }
  *w++ = 'e';
  *w++ = exponent < 0 ? '-' : '+';
  // At least two exponent digits, except that e-0N loses its zero; magnitudes written this way
  // have exponents of 21 and above or -7 and below, so only e-7, e-8 and e-9 are one digit.
  return std::to_chars(w, w + 4, exponent < 0 ? -exponent : exponent).ptr;
}

}  // namespace

char* putNumber(char* w, double d) {
  if (d == 0) {
    if (std::signbit(d)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    // Below 2^53 an integral double's shortest digits are those of the integer itself.
    return std::to_chars(w, w + kLongestNumber, static_cast<int64_t>(d)).ptr;
  }
  return layOutDigits(w, d);
}

bool appendNumber(TextBuffer& out, double d) {
  if (!std::isfinite(d)) return false;
  out.commit(putNumber(out.room(kLongestNumber), d));
  return true;
}

}  // namespace lanternfall::json::text

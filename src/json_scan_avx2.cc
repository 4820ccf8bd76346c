// The string scans with AVX2: sixty-four bytes in two registers, masks from one compare and one
// _mm256_movemask_epi8 each. Built with -mavx2, and only run where kAvx2 says so.
#define LANTERNFALL_SCAN_FOR_AVX2 1
#include <immintrin.h>

#include "json_reader.h"
#include "json_scan.h"

#if defined(LANTERNFALL_AVX2)

namespace lanternfall::json::text {

namespace {

template <unsigned char kByte>
__m256i splat() {
  constexpr size_t i = avx2SplatIndex(kByte);
  static_assert(i < std::size(kAvx2SplatBytes), "add the byte to kAvx2SplatBytes");
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kAvx2Splats[i].bytes));
}

class Avx2Block {
 public:
  static constexpr size_t kSize = 64;
  explicit Avx2Block(const unsigned char* p)
      : lo_(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
        hi_(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))) {}
  void store(char* w) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), lo_);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + 32), hi_);
  }
  // kSize bytes from `p` to `w`, in two moves (memcpy takes four).
  static void copy(char* w, const unsigned char* p) { Avx2Block(p).store(w); }

  uint64_t quotes() const { return bits(equal<'"'>); }
  uint64_t backslashes() const { return bits(equal<'\\'>); }
  // Control and non-ASCII bytes are those not above 0x1F, compared signed.
  bool anyControlOrNonAscii() const {
    const __m256i above = _mm256_and_si256(aboveControl(lo_), aboveControl(hi_));
    return _mm256_testc_si256(above, _mm256_set1_epi8(-1)) == 0;
  }
  uint64_t controlOrNonAscii() const { return ~bits(aboveControl); }
  bool anyHtml() const { return any(htmlBytes); }
  uint64_t html() const { return bits(htmlBytes); }
  uint64_t nonAscii() const {
    return bits([](__m256i x) { return x; });
  }
  // Whether every non-ASCII byte of the block belongs to a common character, as commonCharacters
  // (json_scan.h) says, and how many bytes of the block after its last character takes; `before`
  // holds the three bytes before the block, then it. The bytes one and two back tell where a
  // continuation is due, so one compare finds every misplaced byte; leads other than C2 to DF,
  // E1 to EC, EE and EF from a few more. Nothing leaves the registers but the one test.
  [[gnu::always_inline]] int commonUtf8(const unsigned char* before) const {
    auto at = [before](ptrdiff_t i, ptrdiff_t back) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + 3 + 32 * i - back));
    };
    __m256i uncommon = uncommonBytes(lo_, at(0, 1), at(0, 2));
    // The halves one after the other: interleaved, they spill half the registers.
    asm("" : "+x"(uncommon));
    uncommon = _mm256_or_si256(uncommon, uncommonBytes(hi_, at(1, 1), at(1, 2)));
    if (_mm256_testz_si256(uncommon, uncommon) == 0) return kNotCommon;
    // Four-byte leads are not common: a character that goes on past the block starts in its last
    // two bytes.
    const unsigned char last = before[3 + kSize - 1];
    if (last >= 0xE0) return 2;
    return last >= 0xC0 || before[3 + kSize - 2] >= 0xE0 ? 1 : 0;
  }
  // See utf8Problems (json_scan.h); `before` holds the three bytes before the block, then it.
  uint64_t utf8Problems(const unsigned char* before) const {
    auto at = [before](ptrdiff_t i, ptrdiff_t back) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + 3 + 32 * i - back));
    };
    auto mask = [](__m256i x) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x)));
    };
    return mask(utf8Problems(lo_, at(0, 1), at(0, 2), at(0, 3))) |
           mask(utf8Problems(hi_, at(1, 1), at(1, 2), at(1, 3))) << 32;
  }
  // Of the bytes `letters` (escaped bytes other than quotes and backslashes), those other than
  // b f n r t: when there are several, f n r t are taken out at once (see sameLetters), and the
  // rest looked up one by one.
  uint64_t unusualLetters(uint64_t letters, const unsigned char* bytes) const {
    if ((letters & (letters - 1)) != 0) letters &= ~bits(sameLetters);
    return unusualEscapes(letters, bytes);
  }
  static size_t count(uint64_t mask) { return bitCount64(mask); }

 private:
  template <typename Compare>
  uint64_t bits(Compare compare) const {
    auto mask = [](__m256i x) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x)));
    };
    return mask(compare(lo_)) | mask(compare(hi_)) << 32;
  }
  template <typename Compare>
  bool any(Compare compare) const {
    const __m256i both = _mm256_or_si256(compare(lo_), compare(hi_));
    return _mm256_testz_si256(both, both) == 0;
  }
  template <unsigned char kByte>
  static __m256i equal(__m256i x) {
    return _mm256_cmpeq_epi8(x, splat<kByte>());
  }
  static __m256i aboveControl(__m256i x) { return _mm256_cmpgt_epi8(x, splat<0x1F>()); }
  // A8 and A9, the last bytes of U+2028 and U+2029.
  static __m256i lineOrParagraph(__m256i x) {
    return _mm256_cmpeq_epi8(_mm256_or_si256(x, splat<1>()), splat<0xA9>());
  }
  // The bytes of `x` that are in `table`, a set of bytes with low four bits of their own: each
  // byte is compared with the one of them (if any) that has its low four bits; bytes from 0x80 up
  // look up zero.
  static __m256i inTable(const Splat& table, __m256i x) {
    const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(table.bytes));
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(bytes, x), x);
  }
  static __m256i htmlBytes(__m256i x) { return inTable(kAvx2HtmlTable, x); }
  static __m256i sameLetters(__m256i x) { return inTable(kAvx2EscapeLetterTable, x); }
  // The bytes of `x` that are not part of a common character, given the bytes one and two before
  // each (non-zero there): a continuation (80 to BF) where none is due or none where one is, a
  // lead that starts no common character, and the last bytes of U+2028 and U+2029: of every
  // character that ends in 80 A8 or 80 A9 (U+1028, U+3028 and so on, rare, are found well-formed
  // by the closer look), which spares a compare and a register.
  static __m256i uncommonBytes(__m256i x, __m256i back1, __m256i back2) {
    auto eq = [](__m256i a, __m256i b) { return _mm256_cmpeq_epi8(a, b); };
    // Due after a lead of two bytes or more one back, of three or more two back (four-byte leads
    // are found uncommon themselves).
    const __m256i due = _mm256_or_si256(_mm256_subs_epu8(back1, splat<0xBF>()),
                                        _mm256_subs_epu8(back2, splat<0xDF>()));
    const __m256i continuation = _mm256_cmpgt_epi8(splat<0xC0>(), x);  // 0x80 to 0xBF, signed
    const __m256i misplaced = eq(eq(due, _mm256_setzero_si256()), continuation);
    // Leads of no common character: C0 and C1, E0 and ED, F0 and above.
    const __m256i leads =
        _mm256_or_si256(_mm256_or_si256(_mm256_subs_epu8(x, splat<0xEF>()),
                                        eq(_mm256_and_si256(x, splat<0xFE>()), splat<0xC0>())),
                        _mm256_or_si256(eq(x, splat<0xE0>()), eq(x, splat<0xED>())));
    const __m256i separator = _mm256_and_si256(eq(back1, splat<0x80>()), lineOrParagraph(x));
    return _mm256_or_si256(_mm256_or_si256(misplaced, leads), separator);
  }
  // The bytes of `x` that break UTF-8, given the bytes one, two and three before each.
  static __m256i utf8Problems(__m256i x, __m256i back1, __m256i back2, __m256i back3) {
    auto eq = [](__m256i a, __m256i b) { return _mm256_cmpeq_epi8(a, b); };
    // A continuation byte is due where a lead of two or more bytes stood one back, of three or
    // four two back, or of four three back.
    const __m256i due = _mm256_or_si256(_mm256_or_si256(_mm256_subs_epu8(back1, splat<0xBF>()),
                                                        _mm256_subs_epu8(back2, splat<0xDF>())),
                                        _mm256_subs_epu8(back3, splat<0xEF>()));
    const __m256i continuation = _mm256_cmpgt_epi8(splat<0xC0>(), x);  // 0x80 to 0xBF, signed
    // Due and not there, or there and not due.
    __m256i bad = eq(eq(due, _mm256_setzero_si256()), continuation);
    // Leads that start no character: C0, C1 (overlong), F5 and above (past U+10FFFF).
    bad = _mm256_or_si256(bad, eq(_mm256_and_si256(x, splat<0xFE>()), splat<0xC0>()));
    bad = _mm256_or_si256(bad, eq(_mm256_max_epu8(x, splat<0xF5>()), x));
    // Second bytes out of range: after E0 below A0 (overlong), after ED above 9F (surrogates),
    // after F0 below 90 (overlong), after F4 above 8F (past U+10FFFF).
    const __m256i belowA0 = _mm256_cmpgt_epi8(splat<0xA0>(), x);
    const __m256i below90 = _mm256_cmpgt_epi8(splat<0x90>(), x);
    bad = _mm256_or_si256(bad, _mm256_and_si256(eq(back1, splat<0xE0>()), belowA0));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(belowA0, eq(back1, splat<0xED>())));
    bad = _mm256_or_si256(bad, _mm256_and_si256(eq(back1, splat<0xF0>()), below90));
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(below90, eq(back1, splat<0xF4>())));
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9), which are written escaped.
    const __m256i separator = _mm256_and_si256(
        _mm256_and_si256(eq(back2, splat<0xE2>()), eq(back1, splat<0x80>())), lineOrParagraph(x));
    return _mm256_or_si256(bad, separator);
  }
  __m256i lo_, hi_;
};

}  // namespace

const unsigned char* readStringAvx2(const unsigned char* begin, const unsigned char* p,
                                    const unsigned char* end, StringFacts& facts) {
  return readString<Avx2Block>(begin, p, end, facts);
}

}  // namespace lanternfall::json::text

namespace lanternfall::json {

bool readTapeAvx2(std::string_view text, Tape& tape, bool forWriting) {
  return readTapeWith<text::Avx2Block>(text, tape, forWriting);
}

}  // namespace lanternfall::json

namespace lanternfall::json::text {

char* putHtmlEscapedAvx2(char* w, const unsigned char* p, const unsigned char* end,
                         const unsigned char* limit) {
  return putHtmlEscaped<Avx2Block>(w, p, end, limit);
}

}  // namespace lanternfall::json::text

#endif  // LANTERNFALL_AVX2

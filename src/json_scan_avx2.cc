// The string scans with AVX2: sixty-four bytes in two registers, masks from one compare and one
// _mm256_movemask_epi8 each. Built with -mavx2, and only run where kAvx2 says so.
#define LANTERNFALL_SCAN_FOR_AVX2 1
#include <immintrin.h>

#include "json_scan.h"

#if defined(LANTERNFALL_AVX2)

namespace lanternfall::json::text {

namespace {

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

  uint64_t quotes() const {
    return bits([](__m256i x) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')); });
  }
  uint64_t backslashes() const {
    return bits([](__m256i x) { return _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')); });
  }
  // A signed compare below 0x20 finds both.
  bool anyControlOrNonAscii() const { return any(belowSpace); }
  uint64_t controlOrNonAscii() const { return bits(belowSpace); }
  bool anyHtml() const { return any(htmlBytes); }
  uint64_t html() const { return bits(htmlBytes); }
  // Of the bytes `letters` (escaped bytes other than quotes and backslashes), those other than
  // b f n r t: one by one, which costs less than five more compares for the few there are.
  uint64_t unusualLetters(uint64_t letters, const unsigned char* bytes) const {
    uint64_t unusual = 0;
    for (; letters != 0; letters &= letters - 1) {
      const int i = std::countr_zero(letters);
      unusual |= uint64_t{!kSameEscape[bytes[i]]} << i;
    }
    return unusual;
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
  static __m256i belowSpace(__m256i x) { return _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x); }
  static __m256i htmlBytes(__m256i x) {
    // < and > differ only in bit 1.
    return _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_or_si256(x, _mm256_set1_epi8(2)), _mm256_set1_epi8('>')),
        _mm256_cmpeq_epi8(x, _mm256_set1_epi8('&')));
  }
  __m256i lo_, hi_;
};

}  // namespace

const unsigned char* readStringAvx2(const unsigned char* p, const unsigned char* end,
                                    StringFacts& facts) {
  return readString<Avx2Block>(p, end, facts);
}

char* putHtmlEscapedAvx2(char* w, const unsigned char* p, const unsigned char* end,
                         const unsigned char* limit) {
  return putHtmlEscaped<Avx2Block>(w, p, end, limit);
}

}  // namespace lanternfall::json::text

#endif  // LANTERNFALL_AVX2

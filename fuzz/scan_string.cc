// Differential target for the string reader. The first byte picks how far into the text the string
// starts (0 to 3 bytes of white space, then its opening quote); the rest is what follows the quote.
// The reader built on eight-byte words, the portable one that aarch64 runs, is the oracle: the
// SSE2 build and, where the processor has it, the AVX2 build must find the same closing quote or
// fail alike, and report the same facts, as must the quick read from shared block masks wherever
// it takes the string; and the portable reader's first look at a string stops at the same byte as
// a scan byte by byte.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_scan.h"

namespace {

namespace text = lanternfall::json::text;

struct Read {
  const unsigned char* close;
  text::StringFacts facts;
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "scan_string: %s\n", what);
  std::abort();
}

void same(const Read& want, const Read& got, const char* build) {
  if (want.close != got.close) std::fprintf(stderr, "%s: ", build), check(false, "ends differ");
  if (want.close == nullptr) return;  // facts are not kept for a failed string
  check(want.facts.flags == got.facts.flags, "flags differ");
  check(want.facts.html == got.facts.html, "< > & counts differ");
  check(want.facts.growth == got.facts.growth, "growth differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The text lives in a buffer of its own size, so reading past its end is caught.
  const size_t spaces = data[0] % 4;
  std::string text(spaces, ' ');
  text += '"';
  text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  auto* buffer = static_cast<unsigned char*>(std::malloc(text.size()));
  std::memcpy(buffer, text.data(), text.size());
  const unsigned char* begin = buffer;
  const unsigned char* p = buffer + spaces + 1;
  const unsigned char* end = buffer + text.size();

  Read portable{nullptr, {}};
  portable.close = text::readString<text::WordBlock>(begin, p, end, portable.facts);
#if defined(LANTERNFALL_SSE2)
  Read sse2{nullptr, {}};
  sse2.close = text::readString<text::Sse2Block>(begin, p, end, sse2.facts);
  same(portable, sse2, "SSE2");
  // The quick read from shared block masks, where it takes the string, agrees as well.
  text::SharedBlocks<text::Sse2Block> blocks(begin, end);
  uint8_t flags = 0;
  size_t html = 0;
  if (const unsigned char* close = blocks.string(p, flags, html); close != nullptr) {
    check(close == portable.close, "quick read (SSE2) ends elsewhere");
    check((flags & ~lanternfall::json::kVerbatim) == portable.facts.flags, "quick flags differ");
    check(html == portable.facts.html, "quick < > & counts differ");
  }
#endif
#if defined(LANTERNFALL_AVX2)
  if (text::kAvx2) {
    Read avx2{nullptr, {}};
    avx2.close = text::readStringAvx2(begin, p, end, avx2.facts);
    same(portable, avx2, "AVX2");
  }
#endif
  // The reader's first look at a string, where the text leaves room for it.
  auto firstStop = [&](size_t peek) {
    size_t i = 0;
    while (i < peek && !text::kStopTable<text::Stops::kWrite>[p[i]]) ++i;
    return i;
  };
  if (static_cast<size_t>(end - p) >= text::WordBlock::kPeek) {
    check(text::WordBlock::firstStop(p) == firstStop(text::WordBlock::kPeek),
          "first look (words) differs");
  }
  std::free(buffer);
  return 0;
}

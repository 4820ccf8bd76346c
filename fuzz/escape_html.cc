// Differential target for the writer's < > & escaping. The first byte picks how many of the bytes
// that follow may be read beyond the ones written (0 to 255, as the text goes on past a string);
// the rest is the text. The build on eight-byte words, the portable one that aarch64 runs, is the
// oracle: the SSE2 build and, where the processor has it, the AVX2 build must write the same bytes,
// and all must match escaping one byte at a time.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_scan.h"

namespace {

namespace text = lanternfall::json::text;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "escape_html: %s\n", what);
  std::abort();
}

template <typename Write>
std::string written(size_t n, Write write) {
  // Room for every byte escaped, and what the writers may store ahead.
  std::string out(6 * n + text::kWriteSlack, '\0');
  char* end = write(out.data());
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t after = std::min<size_t>(data[0], size - 1);
  auto* buffer = static_cast<unsigned char*>(std::malloc(size - 1));
  std::memcpy(buffer, data + 1, size - 1);
  const unsigned char* p = buffer;
  const unsigned char* limit = buffer + size - 1;
  const unsigned char* end = limit - after;

  std::string plain;
  for (const unsigned char* q = p; q < end; ++q) {
    if (*q == '<' || *q == '>' || *q == '&') {
      plain += *q == '<' ? "\\u003c" : *q == '>' ? "\\u003e" : "\\u0026";
    } else {
      plain += static_cast<char>(*q);
    }
  }
  const std::string portable = written(static_cast<size_t>(end - p), [&](char* w) {
    return text::putHtmlEscaped<text::WordBlock>(w, p, end, limit);
  });
  check(portable == plain, "portable build differs from escaping byte by byte");
#if defined(LANTERNFALL_SSE2)
  check(written(static_cast<size_t>(end - p),
                [&](char* w) { return text::putHtmlEscaped<text::Sse2Block>(w, p, end, limit); }) ==
            portable,
        "SSE2 build differs");
#endif
#if defined(LANTERNFALL_AVX2)
  if (text::kAvx2) {
    check(written(static_cast<size_t>(end - p),
                  [&](char* w) { return text::putHtmlEscapedAvx2(w, p, end, limit); }) == portable,
          "AVX2 build differs");
  }
#endif
  std::free(buffer);
  return 0;
}

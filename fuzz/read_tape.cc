// Differential target for the reader as a whole. The reader built on eight-byte words, the portable
// one that aarch64 runs, sorting every object's keys afresh, is the oracle: it with key shapes
// (objects repeating the keys of the one before take its order), the SSE2 build and, where the
// processor has it, the AVX2 build (which share block masks between strings, read compact lists
// of strings at once and objects repeating a shape on one look at each member) must accept and
// refuse the same texts and build the same tape from each, read for writing and not.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json_reader.h"

namespace {

namespace json = lanternfall::json;

void check(bool ok, const char* build, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "read_tape: %s: %s\n", build, what);
  std::abort();
}

void same(const json::Tape& want, bool wantOk, const json::Tape& got, bool gotOk,
          const char* build) {
  check(wantOk == gotOk, build, "one reads the text, the other refuses it");
  if (!wantOk) return;
  check(want.nodes.size() == got.nodes.size(), build, "node counts differ");
  for (size_t i = 0; i < want.nodes.size(); ++i) {
    const json::Node& a = want.nodes[i];
    const json::Node& b = got.nodes[i];
    check(a.at == b.at && a.length == b.length && a.extra == b.extra && a.kind == b.kind &&
              a.flags == b.flags,
          build, "nodes differ");
  }
  check(want.growth == got.growth, build, "growth differs");
  check(want.order == got.order, build, "key orders differ");
  check(want.numbers == got.numbers, build, "numbers differ");
  check(want.decoded.size() == got.decoded.size(), build, "decoded key counts differ");
  for (size_t i = 0; i < want.decoded.size(); ++i) {
    check(*want.decoded[i] == *got.decoded[i], build, "decoded keys differ");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text lives in a buffer of its own size, so reading past its end is caught.
  auto* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  std::memcpy(buffer, data, size);
  const std::string_view text(buffer, size);
  for (const bool forWriting : {false, true}) {
    json::Tape portable;
    const bool portableOk =
        json::readTapeWith<json::text::WordBlock>(text, portable, forWriting, /*keyShapes=*/false);
    json::Tape shaped;
    const bool shapedOk = json::readTapeWith<json::text::WordBlock>(text, shaped, forWriting);
    same(portable, portableOk, shaped, shapedOk, "key shapes");
#if defined(LANTERNFALL_SSE2)
    json::Tape sse2;
    const bool sse2Ok = json::readTapeWith<json::text::Sse2Block>(text, sse2, forWriting);
    same(portable, portableOk, sse2, sse2Ok, "SSE2");
#endif
#if defined(LANTERNFALL_AVX2)
    if (json::text::kAvx2) {
      json::Tape avx2;
      const bool avx2Ok = json::readTapeAvx2(text, avx2, forWriting);
      same(portable, portableOk, avx2, avx2Ok, "AVX2");
    }
#endif
  }
  std::free(buffer);
  return 0;
}

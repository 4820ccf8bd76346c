/*
 * Refuses oversized texts, then hands the others to the AVX2 reader or the text::Block one.
 */
#include "json_read.h"

#include "json_reader.h"
#include "json_scan.h"

namespace lanternfall::json {

bool readTape(std::string_view text, Tape& tape, bool forWriting) {
  // Must come first: the reader narrows offsets to uint32_t unchecked.
  if (text.size() >= kNone) return false;  // offsets are 32 bits
#if defined(LANTERNFALL_AVX2)
  if (text::kAvx2) return readTapeAvx2(text, tape, forWriting);
#endif
  return readTapeWith<text::Block>(text, tape, forWriting);
}

}  // namespace lanternfall::json

// Reading a JSON text into a tape: the one reader behind the value trees, the records and the
// forwarded document. Internal to the json unit.
#ifndef LANTERNFALL_JSON_READ_H_
#define LANTERNFALL_JSON_READ_H_

#include <string_view>

#include "json_tape.h"

namespace lanternfall::json {

/// Reads `text` by the strict rules into `tape` (which must be fresh); false on any failure,
/// including texts of 4 GiB or more. `forWriting`: the tape is only written back (and its
/// top-level members looked up), so lists and objects below the top that are written as their
/// text stands become spans.
bool readTape(std::string_view text, Tape& tape, bool forWriting = false);

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_READ_H_

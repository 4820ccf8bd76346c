#include <charconv>

#include "json.h"
#include "json_read.h"
#include "json_tape.h"

namespace lanternfall::json {

namespace {

// Whether `key` names `field` without regard to case (simple case folding). The field names are
// lower-case ASCII, so only ASCII letters and the two non-ASCII letters that fold to ASCII
// (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s) can match.
bool equalFoldKey(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    const unsigned char c = key[i];
    if (c < 0x80) {
      const unsigned char lower = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
      if (lower != static_cast<unsigned char>(f)) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && f == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && f == 's') {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool matchesField(std::string_view key, std::string_view field) {
  return key == field || equalFoldKey(key, field);
}

// Calls `fill(key, valueNode)` for each member of `object`, in text order, duplicates included;
// false when any call reports a type mismatch (the others are made all the same).
template <typename Fill>
bool forEachMember(const Tape& tape, uint32_t object, Fill fill) {
  bool ok = true;
  for (uint32_t key = object + 1; key < tape.nodes[object].at; key = tape.next(key + 1)) {
    if (!fill(tape.key(key), key + 1)) ok = false;
  }
  return ok;
}

bool fillString(std::string& field, Tape& tape, uint32_t node) {
  const NodeKind kind = tape.nodes[node].kind;
  if (kind == NodeKind::kNull) return true;
  if (kind != NodeKind::kString) return false;
  field = tape.string(node);
  return true;
}

// A number written without fraction and exponent, within the signed 64-bit range.
bool fillInteger(int64_t& field, const Tape& tape, uint32_t node) {
  const NodeKind kind = tape.nodes[node].kind;
  if (kind == NodeKind::kNull) return true;
  if (kind != NodeKind::kNumber) return false;
  const std::string_view raw = tape.span(node);
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return false;
  field = n;
  return true;
}

// Reads `text` and fills `out` from its top-level object; a top-level null fills nothing.
template <typename Record, typename Fill>
bool decodeRecord(std::string_view text, Record& out, Fill fill) {
  Tape tape;
  if (!readTape(text, tape)) return false;
  const NodeKind kind = tape.nodes[0].kind;
  if (kind == NodeKind::kNull) return true;
  if (kind != NodeKind::kObject) return false;
  return forEachMember(
      tape, 0, [&](std::string_view key, uint32_t value) { return fill(out, key, tape, value); });
}

bool fillHookSpec(codexHookSpec& s, std::string_view key, Tape& tape, uint32_t value) {
  if (matchesField(key, "event_name")) return fillString(s.EventName, tape, value);
  if (matchesField(key, "timeout")) return fillInteger(s.Timeout, tape, value);
  if (matchesField(key, "matcher")) {
    const NodeKind kind = tape.nodes[value].kind;
    if (kind == NodeKind::kNull) {
      s.Matcher.reset();
      return true;
    }
    if (kind != NodeKind::kString) return false;
    s.Matcher = std::string(tape.string(value));
    return true;
  }
  return true;
}

}  // namespace

bool decodeSessionIndexLine(std::string_view text, SessionIndexLine& out) {
  return decodeRecord(text, out,
                      [](SessionIndexLine& r, std::string_view key, Tape& tape, uint32_t v) {
                        if (matchesField(key, "id")) return fillString(r.id, tape, v);
                        if (matchesField(key, "thread_name")) {
                          return fillString(r.thread_name, tape, v);
                        }
                        return true;
                      });
}

bool decodeTranscriptLine(std::string_view text, TranscriptLine& out) {
  return decodeRecord(text, out,
                      [](TranscriptLine& r, std::string_view key, Tape& tape, uint32_t v) {
                        if (matchesField(key, "type")) return fillString(r.type, tape, v);
                        if (!matchesField(key, "payload")) return true;
                        const NodeKind kind = tape.nodes[v].kind;
                        if (kind == NodeKind::kNull) {
                          r.payload = Object();
                          return true;
                        }
                        if (kind != NodeKind::kObject) return false;
                        r.payload = std::move(valueAt(tape, v).asObject());
                        return true;
                      });
}

bool decodeCodexHookSpecs(std::string_view text, std::vector<codexHookSpec>& out) {
  Tape tape;
  if (!readTape(text, tape)) return false;
  const Node& root = tape.nodes[0];
  std::vector<codexHookSpec> entries;
  bool ok = root.kind == NodeKind::kList || root.kind == NodeKind::kNull;
  if (root.kind == NodeKind::kList) {
    // Each element fills one entry; a null one leaves it empty, any other kind is a mismatch.
    for (uint32_t element = 1; element < root.at; element = tape.next(element)) {
      codexHookSpec& entry = entries.emplace_back();
      const NodeKind kind = tape.nodes[element].kind;
      if (kind == NodeKind::kObject) {
        ok = forEachMember(tape, element,
                           [&](std::string_view key, uint32_t value) {
                             return fillHookSpec(entry, key, tape, value);
                           }) &&
             ok;
      } else if (kind != NodeKind::kNull) {
        ok = false;
      }
    }
  }
  out = std::move(entries);
  return ok;
}

}  // namespace lanternfall::json

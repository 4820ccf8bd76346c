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

// Fills `field` from `node`; false when the node's kind does not fit.
bool fill(const Field& field, Tape& tape, uint32_t node) {
  const NodeKind kind = tape.nodes[node].kind;
  if (auto* text = std::get_if<std::string*>(&field.into)) {
    if (kind == NodeKind::kString) **text = tape.string(node);
    return kind == NodeKind::kString || kind == NodeKind::kNull;
  }
  if (auto* optional = std::get_if<std::optional<std::string>*>(&field.into)) {
    if (kind == NodeKind::kNull) (*optional)->reset();
    if (kind == NodeKind::kString) **optional = std::string(tape.string(node));
    return kind == NodeKind::kString || kind == NodeKind::kNull;
  }
  if (auto* object = std::get_if<Object*>(&field.into)) {
    if (kind == NodeKind::kNull) **object = Object();
    if (kind == NodeKind::kObject) **object = std::move(valueAt(tape, node).asObject());
    return kind == NodeKind::kObject || kind == NodeKind::kNull;
  }
  // An integer: a number written without fraction and exponent, within the signed 64-bit range.
  if (kind == NodeKind::kNull) return true;
  if (kind != NodeKind::kNumber) return false;
  const std::string_view raw = tape.span(node);
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return false;
  *std::get<int64_t*>(field.into) = n;
  return true;
}

// Fills `fields` from the members of the object at `object`, in text order, duplicates included.
template <typename Fields>
bool fillFields(Tape& tape, uint32_t object, const Fields& fields) {
  return forEachMember(tape, object, [&](std::string_view key, uint32_t value) {
    for (const Field& field : fields) {
      if (matchesField(key, field.name)) return fill(field, tape, value);
    }
    return true;
  });
}

}  // namespace

bool decodeRecord(std::string_view text, std::initializer_list<Field> fields) {
  Tape tape;
  if (!readTape(text, tape)) return false;
  const NodeKind kind = tape.nodes[0].kind;
  if (kind == NodeKind::kNull) return true;
  if (kind != NodeKind::kObject) return false;
  return fillFields(tape, 0, fields);
}

bool decodeRecordList(std::string_view text, const std::function<std::vector<Field>()>& add) {
  Tape tape;
  if (!readTape(text, tape)) return false;
  const Node& root = tape.nodes[0];
  if (root.kind == NodeKind::kNull) return true;
  if (root.kind != NodeKind::kList) return false;
  bool ok = true;
  // Each element fills one record; a null one leaves it empty, any other kind is a mismatch.
  for (uint32_t element = 1; element < root.at; element = tape.next(element)) {
    const std::vector<Field> fields = add();
    const NodeKind kind = tape.nodes[element].kind;
    if (kind == NodeKind::kObject) {
      ok = fillFields(tape, element, fields) && ok;
    } else if (kind != NodeKind::kNull) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace lanternfall::json

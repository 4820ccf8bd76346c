#include "json_document.h"

#include "json_text.h"

namespace lanternfall::json {

namespace {

// Room in the written text for the members a forwarded event usually gets set (the client
// context and a few names); more only makes the buffer grow once.
constexpr size_t kSetRoom = 1024;

void writeString(text::TextBuffer& out, const Tape& tape, uint32_t i) {
  const std::string_view raw = tape.span(i);
  if (!(tape.nodes[i].flags & kVerbatim)) {
    text::appendTranscoded(out, raw);
    return;
  }
  char* w = out.room(raw.size() + 2);
  *w++ = '"';
  std::memcpy(w, raw.data(), raw.size());
  w += raw.size();
  *w++ = '"';
  out.commit(w);
}

// Writes a scalar or an empty container whole, or the opening of a container; true when the
// container has members still to be written.
bool writeOpening(text::TextBuffer& out, const Tape& tape, uint32_t i) {
  const Node& n = tape.nodes[i];
  switch (n.kind) {
    case NodeKind::kNull:
      out.put("null");
      return false;
    case NodeKind::kFalse:
      out.put("false");
      return false;
    case NodeKind::kTrue:
      out.put("true");
      return false;
    case NodeKind::kNumber:
      if (n.extra == kNone) {
        out.put(tape.span(i));
      } else {
        text::appendNumber(out, tape.numbers[n.extra]);  // read from text, so finite
      }
      return false;
    case NodeKind::kString:
      writeString(out, tape, i);
      return false;
    case NodeKind::kList:
    case NodeKind::kObject: {
      const bool object = n.kind == NodeKind::kObject;
      out.put(object ? '{' : '[');
      if (n.length == 0) out.put(object ? '}' : ']');
      return n.length != 0;
    }
  }
  return false;
}

// Writes node `root` and all it holds, without recursion.
void writeNode(text::TextBuffer& out, const Tape& tape, uint32_t root) {
  struct Frame {
    Children children;
    bool object;
    bool first;
  };
  text::ShallowStack<Frame> open;
  auto enter = [&](uint32_t i) {
    if (writeOpening(out, tape, i)) {
      open.push({Children(tape, i), tape.nodes[i].kind == NodeKind::kObject, true});
    }
  };
  enter(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.children.done()) {
      out.put(frame.object ? '}' : ']');
      open.pop();
      continue;
    }
    if (!frame.first) out.put(',');
    frame.first = false;
    const uint32_t child = frame.children.next();
    if (frame.object) {
      writeString(out, tape, child - 1);
      out.put(':');
    }
    enter(child);
  }
}

}  // namespace

std::optional<Document> Document::parse(std::string_view text) {
  Document document;
  if (!readTape(text, document.tape_)) return std::nullopt;
  return document;
}

std::optional<std::string_view> Document::string(std::string_view key) {
  if (const Value* value = set_.find(key)) {
    if (!value->isString()) return std::nullopt;
    return value->asString();
  }
  if (!isObject()) return std::nullopt;
  for (Children members(tape_, 0); !members.done();) {
    const uint32_t value = members.next();
    if (tape_.key(value - 1) != key) continue;
    if (tape_.nodes[value].kind != NodeKind::kString) return std::nullopt;
    return tape_.string(value);
  }
  return std::nullopt;
}

void Document::set(std::string_view key, Value value) { set_.set(key, std::move(value)); }

std::optional<std::string> Document::writeCompact() const {
  // Sized once: the text, what its escapes and numbers may grow by, and the members set.
  text::TextBuffer out(tape_.text.size() + tape_.growth + kSetRoom);
  if (!isObject()) {
    writeNode(out, tape_, 0);
  } else if (!writeTopObject(out)) {
    return std::nullopt;
  }
  return out.take();
}

// The top-level object: its members from the text merged with the members set, in key order;
// a member set replaces the text's member of the same key.
bool Document::writeTopObject(text::TextBuffer& out) const {
  out.put('{');
  Children members(tape_, 0);
  uint32_t member = members.done() ? kNone : members.next();
  auto set = set_.begin();
  bool first = true;
  while (member != kNone || set != set_.end()) {
    const int order = member == kNone     ? 1
                      : set == set_.end() ? -1
                                          : compareKeys(tape_.key(member - 1), set->first);
    if (!first) out.put(',');
    first = false;
    if (order < 0) {
      writeString(out, tape_, member - 1);
      out.put(':');
      writeNode(out, tape_, member);
    } else {
      text::appendEscaped(out, set->first);
      out.put(':');
      if (!text::appendValue(out, set->second, false)) return false;
      ++set;
    }
    if (order <= 0) member = members.done() ? kNone : members.next();
  }
  out.put('}');
  return true;
}

std::string_view stringValue(Document& document, std::string_view key) {
  return document.string(key).value_or(std::string_view());
}

}  // namespace lanternfall::json

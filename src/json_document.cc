#include "json_document.h"

#include "json_text.h"

namespace lanternfall::json {

// Writes tape nodes where there is room for all of them: the compact form of a tape is never
// longer than its text and Tape::growth, so nothing is checked on the way. kWriteSlack spare bytes
// beyond that let short copies be stored as whole blocks.
class TapeWriter {
 public:
  TapeWriter(const Tape& tape, char* w)
      : tape_(tape), textEnd_(tape.text.data() + tape.text.size()), w_(w) {}
  char* position() const { return w_; }
  void put(char c) { *w_++ = c; }
  void put(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }
  void string(uint32_t i);
  void node(uint32_t root);

 private:
  bool opening(uint32_t i);
  void copy(const char* p, size_t n);

  const Tape& tape_;
  const char* textEnd_;
  char* w_;
};

// Most spans are short: one block of sixteen is stored when the text has that many bytes there.
// Long ones are copied a block at a time here rather than by memcpy, whose string instruction
// (rep movsb) does the same work.
void TapeWriter::copy(const char* p, size_t n) {
  if (n <= 16 && textEnd_ - p >= 16) {
    std::memcpy(w_, p, 16);
  } else {
    w_ = text::putBytes(w_, p, n);
    return;
  }
  w_ += n;
}

void TapeWriter::string(uint32_t i) {
  const Node& n = tape_.nodes[i];
  *w_++ = '"';
  constexpr uint8_t kOnlyHtml = kSameEscapes | kCleanUtf8;
  if (n.flags & kVerbatim) {
    copy(tape_.text.data() + n.at, n.length);
  } else if ((n.flags & kOnlyHtml) == kOnlyHtml) {
    w_ = text::putHtmlEscaped(w_, tape_.span(i), textEnd_);
  } else {
    w_ = text::putTranscoded(w_, tape_.span(i));
  }
  *w_++ = '"';
}

// Writes a scalar or an empty container whole, or the opening of a container; true when the
// container has members still to be written.
bool TapeWriter::opening(uint32_t i) {
  const Node& n = tape_.nodes[i];
  switch (n.kind) {
    case NodeKind::kNull:
      put("null");
      return false;
    case NodeKind::kFalse:
      put("false");
      return false;
    case NodeKind::kTrue:
      put("true");
      return false;
    case NodeKind::kNumber:
      if (n.extra == kNone) {
        copy(tape_.text.data() + n.at, n.length);
      } else {
        w_ = text::putNumber(w_, tape_.numbers[n.extra]);  // read from text, so finite
      }
      return false;
    case NodeKind::kString:
      string(i);
      return false;
    case NodeKind::kSpan:
      if (n.flags & kVerbatim) {
        copy(tape_.text.data() + n.at, n.length);
      } else {
        w_ = text::putHtmlEscaped(w_, tape_.span(i), textEnd_);
      }
      return false;
    case NodeKind::kList:
    case NodeKind::kObject: {
      const bool object = n.kind == NodeKind::kObject;
      if (n.flags & kMemberSpans) {
        *w_++ = '{';
        for (uint32_t member = i + 1; member < n.at; ++member) {
          if (member != i + 1) *w_++ = ',';
          opening(member);
        }
        *w_++ = '}';
        return false;
      }
      *w_++ = object ? '{' : '[';
      if (n.length == 0) *w_++ = object ? '}' : ']';
      return n.length != 0;
    }
  }
  return false;
}

// Writes node `root` and all it holds, without recursion.
void TapeWriter::node(uint32_t root) {
  struct Frame {
    Children children;
    bool object;
    bool first;
  };
  text::ShallowStack<Frame> open;
  auto enter = [&](uint32_t i) {
    if (opening(i)) open.push({Children(tape_, i), tape_.nodes[i].kind == NodeKind::kObject, true});
  };
  enter(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    if (frame.children.done()) {
      *w_++ = frame.object ? '}' : ']';
      open.pop();
      continue;
    }
    if (!frame.first) *w_++ = ',';
    frame.first = false;
    const uint32_t child = frame.children.next();
    if (frame.object) {
      string(child - 1);
      *w_++ = ':';
    }
    enter(child);
  }
}

std::optional<Document> Document::parse(std::string_view text) {
  Document document;
  if (!readTape(text, document.tape_, /*forWriting=*/true)) return std::nullopt;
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

std::optional<Bytes> Document::writeCompact() const {
  // The members set are written first, on their own: they are few and small, and knowing their
  // size lets the whole text be sized once.
  text::TextBuffer setText(set_.empty() ? 0 : 512);
  std::vector<size_t> setEnds;
  setEnds.reserve(set_.size());
  for (const auto& [key, value] : set_) {
    text::appendEscaped(setText, key);
    setText.put(':');
    if (!text::appendValue(setText, value, false)) return std::nullopt;
    setEnds.push_back(setText.view().size());
  }
  Bytes out;
  // The text as it may grow, the members set with a comma each, and the blocks stored ahead
  // (an object's braces are in the text).
  const size_t bound =
      tape_.text.size() + tape_.growth + setText.view().size() + set_.size() + text::kWriteSlack;
  if (!out.reserve(bound) || out.data() == nullptr) throw std::bad_alloc();
  if (bound >= kPrefaultAtLeast) out.prefault(0, bound);
  TapeWriter writer(tape_, out.data());
  if (isObject()) {
    writeTopObject(writer, setText.view(), setEnds);
  } else {
    writer.node(0);
  }
  out.resize(static_cast<size_t>(writer.position() - out.data()));
  return out;
}

// The top-level object: its members from the text merged with the members set, in key order;
// a member set replaces the text's member of the same key.
void Document::writeTopObject(TapeWriter& writer, std::string_view setText,
                              const std::vector<size_t>& setEnds) const {
  writer.put('{');
  Children members(tape_, 0);
  uint32_t member = members.done() ? kNone : members.next();
  auto set = set_.begin();
  size_t setIndex = 0;
  bool first = true;
  while (member != kNone || set != set_.end()) {
    const int order = member == kNone     ? 1
                      : set == set_.end() ? -1
                                          : compareKeys(tape_.key(member - 1), set->first);
    if (!first) writer.put(',');
    first = false;
    if (order < 0) {
      writer.string(member - 1);
      writer.put(':');
      writer.node(member);
    } else {
      const size_t begin = setIndex == 0 ? 0 : setEnds[setIndex - 1];
      writer.put(setText.substr(begin, setEnds[setIndex] - begin));
      ++set;
      ++setIndex;
    }
    if (order <= 0) member = members.done() ? kNone : members.next();
  }
  writer.put('}');
}

std::string_view stringValue(Document& document, std::string_view key) {
  return document.string(key).value_or(std::string_view());
}

}  // namespace lanternfall::json

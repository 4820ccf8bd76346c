#include "json_document.h"

#include <algorithm>

#include "json_read.h"
#include "json_text.h"

namespace lanternfall::json {

// Writes tape nodes. Whole, into room for all of them: the compact form of a tape is never longer
// than its text and Tape::growth, so nothing is checked on the way. Streaming, into a window that
// is handed out whenever a piece would not fit, so that a large text needs no memory of its own.
// kWriteSlack spare bytes beyond either let short copies be stored as whole blocks.
class TapeWriter {
 public:
  TapeWriter(const Tape& tape, char* w, size_t size)
      : tape_(tape), textEnd_(tape.text.data() + tape.text.size()), w_(w), limit_(w + size) {}
  TapeWriter(const Tape& tape, char* window, size_t size, const PieceSink& out)
      : tape_(tape),
        textEnd_(tape.text.data() + tape.text.size()),
        w_(window),
        window_(window),
        limit_(window + size),
        out_(&out) {}
  char* position() const { return w_; }
  /// Streaming: hands out what the window holds; false once `out` refused a piece.
  bool flush();
  /// Structural bytes; room for them is made by room(kSmall) first.
  void put(char c) { *w_++ = c; }
  void put(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }
  /// Bytes from elsewhere than the text, of any length.
  void putLong(std::string_view s) {
    if (room(s.size() + kSmall)) {
      put(s);
    } else {
      hand(s);
    }
  }
  /// Bytes of the text to be written as they stand, of any length.
  void verbatim(const char* p, size_t n);
  void string(uint32_t i);
  void node(uint32_t root);

  // Room every structural byte, literal and number fits in; a window holds many.
  static constexpr size_t kSmall = 64;
  // The most a byte of a string grows to when written (`<` as \u003c).
  static constexpr size_t kMostGrowth = 6;
  static_assert(kSmallestWindow >= 16 * kSmall);
  /// Streaming: room for `n` more bytes at position(), the window handed out first when it lacks
  /// that room; false when even an empty window would. Writing whole, always true.
  bool room(size_t n) {
    if (n <= static_cast<size_t>(limit_ - w_)) [[likely]]
      return true;
    return makeRoom(n);
  }

 private:
  bool opening(uint32_t i);
  void copy(const char* p, size_t n);
  // Most spans are short: one of `n` bytes at `p` is stored as one block of sixteen when it is no
  // longer and the text has that many bytes there.
  bool oneStore(const char* p, size_t n) const { return n <= 16 && textEnd_ - p >= 16; }
  void htmlEscaped(std::string_view raw);
  bool escapePieces(std::string_view& raw);
  void span(const Node& n);
  void hand(std::string_view piece);
  bool makeRoom(size_t n);

  const Tape& tape_;
  const char* textEnd_;
  char* w_;
  char* window_ = nullptr;
  char* limit_ = nullptr;
  const PieceSink* out_ = nullptr;  // streaming: where the window goes
  bool refused_ = false;
};

void TapeWriter::hand(std::string_view piece) {
  if (!refused_ && !piece.empty()) refused_ = !(*out_)(piece);
}

// Writing whole, a worst case beyond the bound left fits all the same: the bound holds the text
// as it is written.
bool TapeWriter::makeRoom(size_t n) {
  if (out_ == nullptr) return true;
  flush();
  return n <= static_cast<size_t>(limit_ - w_);
}

bool TapeWriter::flush() {
  hand(std::string_view(window_, static_cast<size_t>(w_ - window_)));
  w_ = window_;
  return !refused_;
}

// Long spans are copied a block at a time here rather than by memcpy, whose string instruction
// (rep movsb) does the same work.
inline void TapeWriter::copy(const char* p, size_t n) {
  if (oneStore(p, n)) {
    std::memcpy(w_, p, 16);
  } else {
    w_ = text::putBytes(w_, p, n);
    return;
  }
  w_ += n;
}

// Streaming, a span longer than the window is handed out as it stands, after what came before.
inline void TapeWriter::verbatim(const char* p, size_t n) {
  if (room(n + kSmall)) {
    copy(p, n);
  } else {
    hand(std::string_view(p, n));
  }
}

// Streaming, a span that might not fit is escaped a piece at a time (see escapePieces); most fit.
inline void TapeWriter::htmlEscaped(std::string_view raw) {
  if (out_ != nullptr && kMostGrowth * raw.size() + kSmall > static_cast<size_t>(limit_ - w_) &&
      !escapePieces(raw)) {
    return;
  }
  w_ = text::putHtmlEscaped(w_, raw, textEnd_);
}

// Escapes the first pieces of `raw`, each as long as the room left takes at worst, until the rest
// fits the window, and leaves the rest in `raw`; false once the window was refused. The window
// goes out only once it is mostly full, as every piece handed over costs a system call and wakes
// the reader.
bool TapeWriter::escapePieces(std::string_view& raw) {
  for (;;) {
    const auto left = static_cast<size_t>(limit_ - w_);
    if (kMostGrowth * raw.size() + kSmall <= left) return true;
    if (left < static_cast<size_t>(limit_ - window_) / 4) {
      if (!flush()) return false;
      continue;
    }
    const size_t piece = (left - kSmall) / kMostGrowth;
    w_ = text::putHtmlEscaped(w_, raw.substr(0, piece), textEnd_);
    raw.remove_prefix(piece);
  }
}

// A span: its text as it stands, or with < > & escaped.
inline void TapeWriter::span(const Node& n) {
  const char* text = tape_.text.data() + n.at;
  if (n.flags & kVerbatim) {
    verbatim(text, n.length);
  } else {
    htmlEscaped(std::string_view(text, n.length));
  }
}

void TapeWriter::string(uint32_t i) {
  const Node& n = tape_.nodes[i];
  room(kSmall);
  *w_++ = '"';
  constexpr uint8_t kOnlyHtml = kSameEscapes | kCleanUtf8;
  if (n.flags & kVerbatim) {
    verbatim(tape_.text.data() + n.at, n.length);
  } else if ((n.flags & kOnlyHtml) == kOnlyHtml) {
    htmlEscaped(tape_.span(i));
  } else {
    // Rare (other escapes, bytes that are not UTF-8): one that might not fit the window is
    // written on its own first.
    const std::string_view raw = tape_.span(i);
    const size_t most = kMostGrowth * raw.size() + kSmall;
    if (room(most)) {
      w_ = text::putTranscoded(w_, raw);
    } else {
      Bytes apart;
      if (!apart.reserve(most + text::kWriteSlack) || apart.data() == nullptr) {
        throw std::bad_alloc();
      }
      const char* end = text::putTranscoded(apart.data(), raw);
      hand(std::string_view(apart.data(), static_cast<size_t>(end - apart.data())));
    }
  }
  room(kSmall);
  *w_++ = '"';
}

// Writes a scalar or an empty container whole, or the opening of a container; true when the
// container has members still to be written.
bool TapeWriter::opening(uint32_t i) {
  const Node& n = tape_.nodes[i];
  room(kSmall);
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
        copy(tape_.text.data() + n.at, n.length);  // at most 16 digits
      } else {
        w_ = text::putNumber(w_, tape_.numbers[n.extra]);  // read from text, so finite
      }
      return false;
    case NodeKind::kString:
      string(i);
      return false;
    case NodeKind::kSpan:
      span(n);
      return false;
    case NodeKind::kList:
    case NodeKind::kObject: {
      const bool object = n.kind == NodeKind::kObject;
      if (n.flags & kMemberSpans) {
        // Writing a span leaves room for kSmall more bytes. Most members are short and written
        // as they stand: those are copied here, with the position in a register.
        char* w = w_;
        *w++ = '{';
        const Node* const end = tape_.nodes.data() + n.at;
        for (const Node* member = &n + 1; member != end; ++member) {
          const char* text = tape_.text.data() + member->at;
          const size_t length = member->length;
          if ((member->flags & kVerbatim) && oneStore(text, length) &&
              static_cast<size_t>(limit_ - w) >= 16 + kSmall) {
            std::memcpy(w, text, 16);
            w += length;
          } else {
            w_ = w;
            span(*member);
            w = w_;
          }
          *w++ = ',';
        }
        if (end != &n + 1) --w;  // the last comma gives way to the closing brace
        *w++ = '}';
        w_ = w;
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
    room(kSmall);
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

// The members set are written first, on their own: they are few and small, and knowing their
// size lets the whole text be sized once. Each ends where its entry of `ends` says.
struct Document::SetMembers {
  explicit SetMembers(size_t initial) : text(initial) {}
  text::TextBuffer text;
  std::vector<size_t> ends;
};

std::optional<Document::SetMembers> Document::writeSetMembers() const {
  SetMembers members(set_.empty() ? 0 : 512);
  members.ends.reserve(set_.size());
  for (const auto& [key, value] : set_) {
    text::appendEscaped(members.text, key);
    members.text.put(':');
    if (!text::appendValue(members.text, value, false)) return std::nullopt;
    members.ends.push_back(members.text.view().size());
  }
  return members;
}

// The text as it may grow, the members set with a comma each, and the blocks stored ahead (an
// object's braces are in the text).
size_t Document::writtenBound(const SetMembers& setMembers) const {
  return tape_.text.size() + tape_.growth + setMembers.text.view().size() + set_.size() +
         text::kWriteSlack;
}

std::optional<Bytes> Document::writeCompact() const {
  std::optional<SetMembers> setMembers = writeSetMembers();
  if (!setMembers) return std::nullopt;
  Bytes out;
  const size_t bound = writtenBound(*setMembers);
  if (!out.reserve(bound) || out.data() == nullptr) throw std::bad_alloc();
  if (bound >= kPrefaultAtLeast) out.prefault(0, bound);
  TapeWriter writer(tape_, out.data(), bound);
  write(writer, *setMembers);
  out.resize(static_cast<size_t>(writer.position() - out.data()));
  return out;
}

bool Document::writeCompact(const PieceSink& out, size_t window) const {
  std::optional<SetMembers> setMembers = writeSetMembers();
  if (!setMembers) return false;
  // A text that fits goes out in one piece, from a buffer of its own size.
  window = std::clamp(writtenBound(*setMembers) - text::kWriteSlack, kSmallestWindow,
                      std::max(window, kSmallestWindow));
  Bytes buffer;
  if (!buffer.reserve(window + text::kWriteSlack) || buffer.data() == nullptr) {
    throw std::bad_alloc();
  }
  // Mapped at once: the pages of a window that is filled again and again would each trap on
  // their first write.
  if (window >= kStreamWindow / 2) buffer.prefault(0, window + text::kWriteSlack);
  TapeWriter writer(tape_, buffer.data(), window, out);
  write(writer, *setMembers);
  return writer.flush();
}

void Document::write(TapeWriter& writer, const SetMembers& setMembers) const {
  if (isObject()) {
    writeTopObject(writer, setMembers);
  } else {
    writer.node(0);
  }
}

// The top-level object: its members from the text merged with the members set, in key order;
// a member set replaces the text's member of the same key.
void Document::writeTopObject(TapeWriter& writer, const SetMembers& setMembers) const {
  const std::string_view setText = setMembers.text.view();
  writer.room(TapeWriter::kSmall);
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
    writer.room(TapeWriter::kSmall);
    if (!first) writer.put(',');
    first = false;
    if (order < 0) {
      writer.string(member - 1);
      writer.put(':');
      writer.node(member);
    } else {
      const size_t begin = setIndex == 0 ? 0 : setMembers.ends[setIndex - 1];
      const std::string_view piece = setText.substr(begin, setMembers.ends[setIndex] - begin);
      writer.putLong(piece);
      ++set;
      ++setIndex;
    }
    if (order <= 0) member = members.done() ? kNone : members.next();
  }
  writer.room(TapeWriter::kSmall);
  writer.put('}');
}

std::string_view stringValue(Document& document, std::string_view key) {
  return document.string(key).value_or(std::string_view());
}

}  // namespace lanternfall::json

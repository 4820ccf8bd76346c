#include "json_tape.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "json_scan.h"
#include "json_text.h"

namespace lanternfall::json {

namespace {

// Containers open at one time; the one after that makes the text fail.
constexpr size_t kMaxDepth = 10000;

// Reads JSON text without recursion: nodes are appended in text order, and the containers still
// open are kept on an explicit stack.
class Reader {
 public:
  Reader(std::string_view text, Tape& tape)
      : tape_(tape),
        p_(reinterpret_cast<const unsigned char*>(text.data())),
        begin_(p_),
        end_(p_ + text.size()) {
    tape_.text = text;
    tape_.nodes.reserve(text.size() / 16 + 8);
  }

  /// The whole text: one value with nothing but white space around it.
  bool readWhole() {
    if (!read()) return false;
    skipWhitespace();
    return p_ == end_;
  }

 private:
  void skipWhitespace() {
    // Compact text has none; indented text has runs, which are passed sixteen bytes at a time.
    if (p_ == end_ || *p_ > ' ') return;
    p_ = text::skipWhitespace(p_, end_);
  }
  bool consume(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  uint32_t offset() const { return static_cast<uint32_t>(p_ - begin_); }
  // Runs once for every value read.
  [[gnu::always_inline]] uint32_t push(NodeKind kind) {
    tape_.nodes.emplace_back().kind = kind;
    return static_cast<uint32_t>(tape_.nodes.size() - 1);
  }

  bool read();
  bool beginValue(bool& opened);
  bool afterValue();
  bool memberKey();
  bool string(uint32_t node);
  bool shortString(uint32_t node);
  bool escape(uint8_t& flags);
  const unsigned char* characters(const unsigned char* p, uint8_t& flags);
  bool literal(std::string_view word, NodeKind kind);
  bool number();
  void close(uint32_t container);
  struct Key {
    std::string_view text;  // decoded
    uint32_t node;
  };
  void sortKeys(Node& object, Key* keys, uint32_t count);

  Tape& tape_;
  const unsigned char* p_;
  const unsigned char* begin_;
  const unsigned char* end_;
  text::ShallowStack<uint32_t> open_;  // the containers open, innermost last
  std::vector<Key> keys_;              // the keys of an object being sorted
};

bool Reader::read() {
  for (;;) {
    skipWhitespace();
    if (p_ == end_) return false;
    bool opened = false;
    if (!beginValue(opened)) return false;
    if (opened) continue;
    if (!afterValue()) return false;
    if (open_.empty()) return true;
  }
}

// One value at the reader's position: a scalar or an empty container whole, or the opening of
// a container (then `opened`, and for an object its first key is read too).
bool Reader::beginValue(bool& opened) {
  const unsigned char c = *p_;
  if (c != '{' && c != '[') {
    switch (c) {
      case '"':
        return string(push(NodeKind::kString));
      case 't':
        return literal("true", NodeKind::kTrue);
      case 'f':
        return literal("false", NodeKind::kFalse);
      case 'n':
        return literal("null", NodeKind::kNull);
      default:
        return number();
    }
  }
  if (open_.size() + 1 > kMaxDepth) return false;
  const bool object = c == '{';
  const uint32_t node = push(object ? NodeKind::kObject : NodeKind::kList);
  ++p_;
  skipWhitespace();
  if (consume(object ? '}' : ']')) {
    tape_.nodes[node].at = node + 1;
    return true;
  }
  open_.push(node);
  opened = true;
  if (object) return memberKey();
  tape_.nodes[node].length = 1;
  return true;
}

// After a complete value: a comma and what follows it in the container, or the ends of
// containers. True with the stack empty when the outermost value is complete.
bool Reader::afterValue() {
  while (!open_.empty()) {
    const uint32_t open = open_.back();
    const bool object = tape_.nodes[open].kind == NodeKind::kObject;
    skipWhitespace();
    if (consume(',')) {
      if (object) return memberKey();
      ++tape_.nodes[open].length;
      return true;
    }
    if (!consume(object ? '}' : ']')) return false;
    close(open);
    open_.pop();
  }
  return true;
}

// `"key":`, leaving the reader at the member's value.
bool Reader::memberKey() {
  skipWhitespace();
  if (p_ == end_ || *p_ != '"') return false;
  const uint32_t node = push(NodeKind::kString);
  if (!string(node)) return false;
  Node& key = tape_.nodes[node];
  if (!(key.flags & kPlain)) {
    auto decoded = std::make_unique<std::string>();
    tape_.decode(node, *decoded);
    key.extra = static_cast<uint32_t>(tape_.decoded.size());
    tape_.decoded.push_back(std::move(decoded));
  }
  skipWhitespace();
  return consume(':');
}

bool Reader::string(uint32_t node) {
  if (shortString(node)) return true;
  const uint32_t at = offset() + 1;  // past the opening quote
  uint8_t flags = kPlain | kSameEscapes | kCleanUtf8 | kValidUtf8;
  size_t html = 0;
  bool escapes = false;
  const unsigned char* p = p_ + 1;
  for (;;) {
    p = text::scanString(p, end_, html, escapes);
    if (p == end_) return false;
    const unsigned char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      // Most escapes are written back as they stand; the rest are checked on their own.
      if (end_ - p >= 2 && text::kSameEscape[p[1]]) {
        flags &= ~kPlain;
        p += 2;
        continue;
      }
      p_ = p;
      if (!escape(flags)) return false;
      p = p_;
    } else if (c < 0x20) {
      return false;
    } else {
      p = characters(p, flags);
    }
  }
  p_ = p + 1;  // past the closing quote
  if (escapes) flags &= ~kPlain;
  // < > & grow to \u003c and so on.
  tape_.growth += 5 * html;
  constexpr uint8_t kWrittenAsRead = kSameEscapes | kCleanUtf8;
  if (html == 0 && (flags & kWrittenAsRead) == kWrittenAsRead) flags |= kVerbatim;
  Node& n = tape_.nodes[node];
  n.at = at;
  n.length = static_cast<uint32_t>(p - begin_) - at;
  n.flags = flags;
  return true;
}

// Most strings (keys above all) are short and plain: the sixteen bytes after the opening quote
// hold the closing quote and nothing before it that needs a look. True when the string at the
// reader's position is one of them, and then it is read.
bool Reader::shortString(uint32_t node) {
  const unsigned char* p = p_ + 1;
  size_t n = 0;
#if defined(LANTERNFALL_SSE2)
  if (end_ - p < 16) return false;
  const unsigned stops =
      text::specialMask<text::Stops::kWrite>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (stops == 0) return false;
  n = static_cast<size_t>(std::countr_zero(stops));
#else
  if (end_ - p < 8) return false;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const uint64_t stops = text::stopBits<text::Stops::kWrite>(x);
  if (stops == 0) return false;
  n = text::firstFlagged(stops);
#endif
  if (p[n] != '"') return false;
  Node& s = tape_.nodes[node];
  s.at = offset() + 1;
  s.length = static_cast<uint32_t>(n);
  s.flags = kPlain | kVerbatim | kSameEscapes | kCleanUtf8 | kValidUtf8;
  p_ = p + n + 1;
  return true;
}

// The non-ASCII characters from `p` up to the next ASCII byte; returns where they end.
const unsigned char* Reader::characters(const unsigned char* p, uint8_t& flags) {
  auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  do {
    // Two-byte characters, and the three-byte ones whose second byte takes any continuation
    // value, cover most text; the rest go through the full check.
    const unsigned char c = *p;
    if (c >= 0xC2 && c <= 0xDF && end_ - p >= 2 && continues(p[1])) {
      p += 2;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end_ - p >= 3 && continues(p[1]) &&
        continues(p[2]) && !(c == 0xE2 && text::isLineSeparator(p))) {
      p += 3;
      continue;
    }
    const size_t n = text::utf8SequenceLength(p, end_);
    if (n == 0) {  // becomes U+FFFD, three bytes
      flags &= ~(kPlain | kCleanUtf8 | kValidUtf8);
      tape_.growth += 2;
      ++p;
      continue;
    }
    if (n == 3 && text::isLineSeparator(p)) {
      flags &= ~kCleanUtf8;
      tape_.growth += 3;
    }
    p += n;
  } while (p < end_ && *p >= 0x80);
  return p;
}

// A backslash escape at the reader's position. The two-letter escapes other than \/ are written
// back exactly as they stand.
bool Reader::escape(uint8_t& flags) {
  if (end_ - p_ < 2) return false;
  flags &= ~kPlain;
  switch (p_[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      p_ += 2;
      return true;
    case '/':
      flags &= ~kSameEscapes;
      p_ += 2;
      return true;
    case 'u':
      if (end_ - p_ < 6 || text::hex4(p_ + 2) < 0) return false;
      flags &= ~kSameEscapes;
      p_ += 6;
      return true;
    default:
      return false;
  }
}

bool Reader::literal(std::string_view word, NodeKind kind) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  push(kind);
  return true;
}

bool Reader::number() {
  const unsigned char* start = p_;
  auto digits = [&] {
    const unsigned char* first = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ - first;
  };
  consume('-');
  ptrdiff_t intDigits = 1;
  if (!consume('0')) {
    intDigits = digits();
    if (intDigits == 0) return false;
  }
  bool plain = true;
  if (consume('.')) {
    plain = false;
    if (digits() == 0) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    plain = false;
    ++p_;
    if (!consume('+')) consume('-');
    if (digits() == 0) return false;
  }
  const uint32_t node = push(NodeKind::kNumber);
  Node& n = tape_.nodes[node];
  n.at = static_cast<uint32_t>(start - begin_);
  n.length = static_cast<uint32_t>(p_ - start);
  // Integers of up to 15 digits are exact doubles whose shortest digits are their own.
  if (plain && intDigits <= 15) return true;
  double d = 0;
  if (!text::readNumber(tape_.span(node), d)) return false;
  n.extra = static_cast<uint32_t>(tape_.numbers.size());
  tape_.numbers.push_back(d);
  if (n.length < text::kLongestNumber) tape_.growth += text::kLongestNumber - n.length;
  return true;
}

void Reader::close(uint32_t container) {
  const uint32_t end = static_cast<uint32_t>(tape_.nodes.size());
  Node& node = tape_.nodes[container];
  node.at = end;
  if (node.kind != NodeKind::kObject) return;
  // Members in text order; most objects already have their keys in order.
  uint32_t count = 0;
  bool ordered = true;
  std::string_view previous;
  for (uint32_t key = container + 1; key < end; key = tape_.next(key + 1), ++count) {
    const std::string_view text = tape_.key(key);
    if (count > 0 && ordered && compareKeys(previous, text) >= 0) ordered = false;
    previous = text;
  }
  node.length = count;
  if (ordered) return;
  keys_.clear();
  for (uint32_t key = container + 1; key < end; key = tape_.next(key + 1)) {
    keys_.push_back({tape_.key(key), key});
  }
  sortKeys(node, keys_.data(), count);
}

// Puts an object's keys into Tape::order: sorted, stably so that equal keys stay in text order,
// and then only the last of equal keys kept.
void Reader::sortKeys(Node& object, Key* keys, uint32_t count) {
  auto less = [](const Key& a, const Key& b) { return compareKeys(a.text, b.text) < 0; };
  if (count <= 32) {
    for (Key* it = keys + 1; it != keys + count; ++it) {
      const Key moving = *it;
      Key* hole = it;
      for (; hole != keys && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  } else {
    std::stable_sort(keys, keys + count, less);
  }
  std::vector<uint32_t>& order = tape_.order;
  object.extra = static_cast<uint32_t>(order.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 1 < count && keys[i].text == keys[i + 1].text) continue;
    order.push_back(keys[i].node);
  }
  object.length = static_cast<uint32_t>(order.size() - object.extra);
}

}  // namespace

bool readTape(std::string_view text, Tape& tape) {
  if (text.size() >= kNone) return false;  // offsets are 32 bits
  return Reader(text, tape).readWhole();
}

std::string_view Tape::string(uint32_t i) {
  Node& n = nodes[i];
  if (n.flags & kPlain) return span(i);
  if (n.extra == kNone) {
    auto text = std::make_unique<std::string>();
    decode(i, *text);
    n.extra = static_cast<uint32_t>(decoded.size());
    decoded.push_back(std::move(text));
  }
  return *decoded[n.extra];
}

void Tape::decode(uint32_t i, std::string& out) const {
  text::decodeString(span(i), out, nodes[i].flags & kValidUtf8);
}

double Tape::number(uint32_t i) const {
  const Node& n = nodes[i];
  if (n.extra != kNone) return numbers[n.extra];
  std::string_view digits = span(i);
  const bool negative = digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  const double d = static_cast<double>(value);
  return negative ? -d : d;
}

}  // namespace lanternfall::json

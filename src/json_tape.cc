#include "json_tape.h"

#include <algorithm>
#include <cstring>

#include "json_text.h"

namespace lanternfall::json {

namespace {

using text::kMaxDepth;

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
  struct Open {
    uint32_t node;
    uint32_t firstKey;  // where its keys start in keys_
  };

  void skipWhitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  uint32_t offset() const { return static_cast<uint32_t>(p_ - begin_); }
  uint32_t push(NodeKind kind) {
    tape_.nodes.push_back({.kind = kind});
    return static_cast<uint32_t>(tape_.nodes.size() - 1);
  }

  bool read();
  bool beginValue(bool& opened);
  bool afterValue();
  bool memberKey();
  bool string(uint32_t node);
  bool escape(bool& verbatim);
  bool literal(std::string_view word, NodeKind kind);
  bool number();
  void close(const Open& open);
  void sortKeys(Node& object, const uint32_t* keys, uint32_t count);

  Tape& tape_;
  const unsigned char* p_;
  const unsigned char* begin_;
  const unsigned char* end_;
  text::ShallowStack<Open> open_;
  std::vector<uint32_t> keys_;  // key nodes of the open objects, in text order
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
  open_.push({node, static_cast<uint32_t>(keys_.size())});
  opened = true;
  if (object) return memberKey();
  tape_.nodes[node].length = 1;
  return true;
}

// After a complete value: a comma and what follows it in the container, or the ends of
// containers. True with the stack empty when the outermost value is complete.
bool Reader::afterValue() {
  while (!open_.empty()) {
    const Open open = open_.back();
    const bool object = tape_.nodes[open.node].kind == NodeKind::kObject;
    skipWhitespace();
    if (consume(',')) {
      if (object) return memberKey();
      ++tape_.nodes[open.node].length;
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
    text::decodeString(tape_.span(node), *decoded);
    key.extra = static_cast<uint32_t>(tape_.decoded.size());
    tape_.decoded.push_back(std::move(decoded));
  }
  keys_.push_back(node);
  skipWhitespace();
  return consume(':');
}

bool Reader::string(uint32_t node) {
  ++p_;  // the opening quote
  const uint32_t at = offset();
  bool verbatim = true;
  bool plain = true;
  for (;;) {
    // Stops at < > & only while the text may still be written as it stands.
    p_ = verbatim ? text::skipPlain<true>(p_, end_) : text::skipPlain<false>(p_, end_);
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') break;
    if (c == '\\') {
      plain = false;
      if (!escape(verbatim)) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {  // < > & grow to \u003c and so on
      verbatim = false;
      tape_.growth += 5;
      ++p_;
    } else if (const size_t n = text::utf8SequenceLength(p_, end_); n == 0) {
      verbatim = plain = false;  // becomes U+FFFD, three bytes
      tape_.growth += 2;
      ++p_;
    } else {
      if (n == 3 && text::isLineSeparator(p_)) {
        verbatim = false;
        tape_.growth += 3;
      }
      p_ += n;
    }
  }
  Node& n = tape_.nodes[node];
  n.at = at;
  n.length = offset() - at;
  n.flags = static_cast<uint8_t>((plain ? kPlain : 0) | (verbatim ? kVerbatim : 0));
  ++p_;  // the closing quote
  return true;
}

// A backslash escape at the reader's position. The two-letter escapes other than \/ are written
// back exactly as they stand.
bool Reader::escape(bool& verbatim) {
  if (end_ - p_ < 2) return false;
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
      verbatim = false;
      p_ += 2;
      return true;
    case 'u':
      if (end_ - p_ < 6 || text::hex4(p_ + 2) < 0) return false;
      verbatim = false;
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
  constexpr size_t kLongestNumber = 24;  // -1.7976931348623157e+308
  if (n.length < kLongestNumber) tape_.growth += kLongestNumber - n.length;
  return true;
}

void Reader::close(const Open& open) {
  const uint32_t end = static_cast<uint32_t>(tape_.nodes.size());
  Node& node = tape_.nodes[open.node];
  node.at = end;
  if (node.kind != NodeKind::kObject) return;
  const uint32_t* keys = keys_.data() + open.firstKey;
  const uint32_t count = static_cast<uint32_t>(keys_.size() - open.firstKey);
  node.length = count;
  for (uint32_t i = 1; i < count; ++i) {
    if (compareKeys(tape_.key(keys[i - 1]), tape_.key(keys[i])) >= 0) {
      sortKeys(node, keys, count);
      break;
    }
  }
  keys_.resize(open.firstKey);
}

// Puts an object's keys into Tape::order: sorted by position, stably so that equal keys stay in
// text order, and then only the last of equal keys kept.
void Reader::sortKeys(Node& object, const uint32_t* keys, uint32_t count) {
  std::vector<uint32_t>& order = tape_.order;
  const size_t start = order.size();
  order.insert(order.end(), keys, keys + count);
  const auto first = order.begin() + static_cast<ptrdiff_t>(start);
  auto less = [this](uint32_t a, uint32_t b) {
    return compareKeys(tape_.key(a), tape_.key(b)) < 0;
  };
  if (count <= 32) {
    for (auto it = first + 1; it != order.end(); ++it) {
      const uint32_t moving = *it;
      auto hole = it;
      for (; hole != first && less(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  } else {
    std::stable_sort(first, order.end(), less);
  }
  auto kept = first;
  for (auto it = first; it != order.end(); ++it) {
    if (it + 1 != order.end() && tape_.key(*it) == tape_.key(*(it + 1))) continue;
    *kept++ = *it;
  }
  order.erase(kept, order.end());
  object.extra = static_cast<uint32_t>(start);
  object.length = static_cast<uint32_t>(order.size() - start);
}

}  // namespace

bool readTape(std::string_view text, Tape& tape) {
  if (text.size() >= kNone) return false;  // offsets are 32 bits
  return Reader(text, tape).readWhole();
}

std::string_view Tape::key(uint32_t i) const {
  const Node& n = nodes[i];
  return n.flags & kPlain ? span(i) : std::string_view(*decoded[n.extra]);
}

std::string_view Tape::string(uint32_t i) {
  Node& n = nodes[i];
  if (n.flags & kPlain) return span(i);
  if (n.extra == kNone) {
    auto text = std::make_unique<std::string>();
    text::decodeString(span(i), *text);
    n.extra = static_cast<uint32_t>(decoded.size());
    decoded.push_back(std::move(text));
  }
  return *decoded[n.extra];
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

Children::Children(const Tape& tape, uint32_t container)
    : tape_(&tape), position_(container + 1), left_(tape.nodes[container].length) {
  const Node& n = tape.nodes[container];
  object_ = n.kind == NodeKind::kObject;
  if (object_ && n.extra != kNone) {
    sorted_ = true;
    position_ = n.extra;
  }
}

uint32_t Children::next() {
  --left_;
  if (sorted_) return tape_->order[position_++] + 1;
  const uint32_t value = object_ ? position_ + 1 : position_;
  position_ = tape_->next(value);
  return value;
}

int compareKeys(std::string_view a, std::string_view b) {
  // The first byte settles most comparisons without a call.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

}  // namespace lanternfall::json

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
// open are kept on an explicit stack. One loop over the text, in which the position stays in a
// register; only long strings, decoded keys and unusual numbers call out.
template <bool kForWriting>
class Reader {
 public:
  Reader(std::string_view text, Tape& tape)
      : tape_(tape),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(begin_ + text.size()) {
    tape_.text = text;
    tape_.nodes.reserve(text.size() / 16 + 8);
  }

  /// The whole text: one value with nothing but white space around it.
  bool readWhole();

 private:
  // A container still open.
  struct Open {
    uint32_t node;
    uint32_t lastKey;  // objects: the key node of the member read last, kNone before the first
    uint32_t start;    // for writing: where its text starts
    bool object;
    bool ordered;  // objects: the keys so far stand in order, none twice
    // For writing: whether it is written as its text stands (so far), and whether that text
    // holds < > &.
    bool asText;
    bool html;
  };

  bool string(const unsigned char*& p, uint32_t node);
  bool longString(const unsigned char*& p, uint32_t node);
  bool number(const unsigned char*& p);
  bool decodeKey(uint32_t node);
  void close(Open& open, const unsigned char* p);
  struct Key {
    std::string_view text;  // decoded
    uint32_t node;
  };
  void sortKeys(Node& object, Key* keys, uint32_t count);

  // For writing: a value just read into `node` inside the innermost open container.
  void noteValue(uint32_t node) {
    if constexpr (kForWriting) {
      if (open_.empty()) return;
      const Node& n = tape_.nodes[node];
      Open& in = open_.back();
      switch (n.kind) {
        case NodeKind::kString:
          in.asText &= (n.flags & (kSameEscapes | kCleanUtf8)) == (kSameEscapes | kCleanUtf8);
          in.html |= !(n.flags & kVerbatim);
          break;
        case NodeKind::kNumber:
          in.asText &= n.extra == kNone;
          break;
        case NodeKind::kSpan:
          in.html |= !(n.flags & kVerbatim);
          break;
        case NodeKind::kList:
        case NodeKind::kObject:
          in.asText = false;
          break;
        default:
          break;
      }
    }
  }

  Tape& tape_;
  const unsigned char* begin_;
  const unsigned char* end_;
  text::ShallowStack<Open> open_;  // the containers open, innermost last
  std::vector<Key> keys_;          // the keys of an object being sorted
};

template <bool kForWriting>
bool Reader<kForWriting>::readWhole() {
  const unsigned char* p = begin_;
  const unsigned char* const end = end_;
  Nodes& nodes = tape_.nodes;
  // Compact text has no white space; indented text has runs, passed sixteen bytes at a time.
  // True when there was some.
  auto space = [&] {
    if (p == end || *p > ' ') return false;
    const unsigned char* q = text::skipWhitespace(p, end);
    const bool some = q != p;
    p = q;
    return some;
  };
  auto spaceInside = [&] {
    if (space() && kForWriting) open_.back().asText = false;
  };

  space();
  // A value at p (white space before it passed).
  for (;;) {
    if (p == end) return false;
    const unsigned char c = *p;
    if (c == '{' || c == '[') {
      if (open_.size() + 1 > kMaxDepth) return false;
      const bool object = c == '{';
      const uint32_t node = nodes.push(object ? NodeKind::kObject : NodeKind::kList);
      const auto start = static_cast<uint32_t>(p - begin_);
      ++p;
      const bool spaced = space();
      if (p != end && *p == (object ? '}' : ']')) {
        ++p;
        nodes[node].at = node + 1;
        if (kForWriting && !open_.empty()) {
          if (spaced) {
            open_.back().asText = false;
          } else {
            Node& n = nodes[node];
            n.kind = NodeKind::kSpan;
            n.at = start;
            n.length = 2;
            n.flags = kVerbatim;
          }
        }
      } else {
        open_.push({node, kNone, start, object, true, !spaced, false});
        if (!object) {
          nodes[node].length = 1;
          continue;
        }
        goto key;
      }
    } else if (c == '"') {
      const uint32_t node = nodes.push(NodeKind::kString);
      if (!string(p, node)) return false;
      noteValue(node);
    } else if (c == 't' || c == 'f' || c == 'n') {
      static constexpr std::string_view kWords[] = {"true", "false", "null"};
      static constexpr NodeKind kKinds[] = {NodeKind::kTrue, NodeKind::kFalse, NodeKind::kNull};
      const int which = c == 't' ? 0 : c == 'f' ? 1 : 2;
      const std::string_view word = kWords[which];
      if (static_cast<size_t>(end - p) < word.size() ||
          std::memcmp(p, word.data(), word.size()) != 0) {
        return false;
      }
      p += word.size();
      nodes.push(kKinds[which]);
    } else {
      if (!number(p)) return false;
      noteValue(static_cast<uint32_t>(nodes.size() - 1));
    }

    // After a value: a comma and the next value (or key), or the ends of containers.
    for (;;) {
      if (open_.empty()) {
        space();
        return p == end;
      }
      Open& open = open_.back();
      spaceInside();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        if (open.object) goto key;
        ++nodes[open.node].length;
        spaceInside();
        break;  // to the next value
      }
      if (*p != (open.object ? '}' : ']')) return false;
      ++p;
      const uint32_t closed = open.node;
      close(open, p);
      open_.pop();
      noteValue(closed);
    }
    continue;

  key : {
    // `"key":`, then the member's value.
    Open& open = open_.back();
    spaceInside();
    if (p == end || *p != '"') return false;
    const uint32_t node = nodes.push(NodeKind::kString);
    if (!string(p, node)) return false;
    if (!(nodes[node].flags & kPlain) && !decodeKey(node)) return false;
    if (open.ordered && open.lastKey != kNone &&
        compareKeys(tape_.key(open.lastKey), tape_.key(node)) >= 0) {
      open.ordered = false;
    }
    open.lastKey = node;
    ++nodes[open.node].length;
    noteValue(node);
    spaceInside();
    if (p == end || *p != ':') return false;
    ++p;
    spaceInside();
  }
  }
}

// A string at p (its opening quote) into `node`; p is left past its closing quote.
template <bool kForWriting>
[[gnu::always_inline]] inline bool Reader<kForWriting>::string(const unsigned char*& p,
                                                               uint32_t node) {
  // Most strings (keys above all) are short and plain: the sixteen bytes after the opening quote
  // hold the closing quote and nothing before it that needs a look.
  const unsigned char* q = p + 1;
  size_t n = 0;
  bool shortPlain = false;
#if defined(LANTERNFALL_SSE2)
  if (end_ - q >= 16) {
    const unsigned stops = text::specialMask<text::Stops::kWrite>(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    n = static_cast<size_t>(std::countr_zero(stops | 0x10000));
    shortPlain = n < 16 && q[n] == '"';
  }
#else
  if (end_ - q >= 8) {
    uint64_t x;
    std::memcpy(&x, q, sizeof x);
    const uint64_t stops = text::stopBits<text::Stops::kWrite>(x);
    n = stops != 0 ? text::firstFlagged(stops) : 8;
    shortPlain = n < 8 && q[n] == '"';
  }
#endif
  if (!shortPlain) return longString(p, node);
  Node& s = tape_.nodes[node];
  s.at = static_cast<uint32_t>(q - begin_);
  s.length = static_cast<uint32_t>(n);
  s.flags = kPlain | kVerbatim | kSameEscapes | kCleanUtf8 | kValidUtf8;
  p = q + n + 1;
  return true;
}

template <bool kForWriting>
bool Reader<kForWriting>::longString(const unsigned char*& p, uint32_t node) {
  const unsigned char* q = p + 1;  // past the opening quote
  text::StringFacts facts;
#if defined(LANTERNFALL_AVX2)
  const unsigned char* close = text::kAvx2 ? text::readStringAvx2(q, end_, facts)
                                           : text::readString<text::Block>(q, end_, facts);
#else
  const unsigned char* close = text::readString<text::Block>(q, end_, facts);
#endif
  if (close == nullptr) return false;
  p = close + 1;
  // < > & grow to \u003c and so on.
  tape_.growth += 5 * facts.html + facts.growth;
  uint8_t flags = facts.flags;
  constexpr uint8_t kWrittenAsRead = kSameEscapes | kCleanUtf8;
  if (facts.html == 0 && (flags & kWrittenAsRead) == kWrittenAsRead) flags |= kVerbatim;
  Node& n = tape_.nodes[node];
  n.at = static_cast<uint32_t>(q - begin_);
  n.length = static_cast<uint32_t>(close - q);
  n.flags = flags;
  return true;
}

template <bool kForWriting>
bool Reader<kForWriting>::decodeKey(uint32_t node) {
  auto decoded = std::make_unique<std::string>();
  tape_.decode(node, *decoded);
  tape_.nodes[node].extra = static_cast<uint32_t>(tape_.decoded.size());
  tape_.decoded.push_back(std::move(decoded));
  return true;
}

template <bool kForWriting>
[[gnu::always_inline]] inline bool Reader<kForWriting>::number(const unsigned char*& p) {
  const unsigned char* start = p;
  const unsigned char* const end = end_;
  auto digits = [&] {
    const unsigned char* first = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p - first;
  };
  if (*p == '-') ++p;
  ptrdiff_t intDigits = 1;
  if (p < end && *p == '0') {
    ++p;
  } else {
    intDigits = digits();
    if (intDigits == 0) return false;
  }
  bool plain = true;
  if (p < end && *p == '.') {
    ++p;
    plain = false;
    if (digits() == 0) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    plain = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (digits() == 0) return false;
  }
  const uint32_t node = tape_.nodes.push(NodeKind::kNumber);
  Node& n = tape_.nodes[node];
  n.at = static_cast<uint32_t>(start - begin_);
  n.length = static_cast<uint32_t>(p - start);
  // Integers of up to 15 digits are exact doubles whose shortest digits are their own.
  if (plain && intDigits <= 15) return true;
  double d = 0;
  if (!text::readNumber(tape_.span(node), d)) return false;
  tape_.nodes[node].extra = static_cast<uint32_t>(tape_.numbers.size());
  tape_.numbers.push_back(d);
  if (n.length < text::kLongestNumber) tape_.growth += text::kLongestNumber - n.length;
  return true;
}

// A container whose closing bracket ends before `p`.
template <bool kForWriting>
void Reader<kForWriting>::close(Open& open, const unsigned char* p) {
  Nodes& nodes = tape_.nodes;
  const auto end = static_cast<uint32_t>(nodes.size());
  Node& node = nodes[open.node];
  if (kForWriting && open.asText && open.ordered && open_.size() > 1) {
    // Written as its text stands: what it holds needs no nodes.
    nodes.truncate(open.node + 1);
    node.kind = NodeKind::kSpan;
    node.at = open.start;
    node.length = static_cast<uint32_t>(p - begin_) - open.start;
    node.flags = open.html ? 0 : kVerbatim;
    return;
  }
  node.at = end;
  // Most objects already have their keys in order.
  if (!open.object || open.ordered) return;
  const uint32_t count = node.length;  // the members in text order
  keys_.clear();
  for (uint32_t key = open.node + 1; key < end; key = tape_.next(key + 1)) {
    keys_.push_back({tape_.key(key), key});
  }
  sortKeys(node, keys_.data(), count);
}

// Puts an object's keys into Tape::order: sorted, stably so that equal keys stay in text order,
// and then only the last of equal keys kept.
template <bool kForWriting>
void Reader<kForWriting>::sortKeys(Node& object, Key* keys, uint32_t count) {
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

bool readTape(std::string_view text, Tape& tape, bool forWriting) {
  if (text.size() >= kNone) return false;  // offsets are 32 bits
  if (forWriting) return Reader<true>(text, tape).readWhole();
  return Reader<false>(text, tape).readWhole();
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

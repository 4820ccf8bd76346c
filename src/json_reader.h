// The reader of JSON text into a tape, for json_read.cc and, built for AVX2, json_scan_avx2.cc.
// Everything here has internal linkage (an unnamed namespace), and what it calls from other
// headers is forced inline, in json_scan.h's second namespace for AVX2, or defined in other
// files, so that the linker never takes AVX2 code for the other build. (An unoptimised build
// still shares trivial accessors, which hold no vector instructions.) Internal to the json unit.
#ifndef LANTERNFALL_JSON_READER_H_
#define LANTERNFALL_JSON_READER_H_

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "json_scan.h"
#include "json_tape.h"
#include "json_text.h"

namespace lanternfall::json {

#if defined(LANTERNFALL_AVX2)
/// readTape with the string scans built for AVX2 (json_scan_avx2.cc), where text::kAvx2.
bool readTapeAvx2(std::string_view text, Tape& tape, bool forWriting);
#endif

namespace {

// Containers open at one time; the one after that makes the text fail.
constexpr size_t kMaxDepth = 10000;
// The nodes whose pages are mapped at once while reading a large text: a few pages, as most
// nested containers of a large text become spans and need few nodes.
constexpr size_t kNodesMappedAtOnce = (size_t{16} << 10) / sizeof(Node);
// The flags of a string whose text is its decoded value and its written form.
constexpr uint8_t kAsIs = kPlain | kVerbatim | kSameEscapes | kCleanUtf8 | kValidUtf8;

// Reads JSON text without recursion: nodes are appended in text order, and the containers still
// open are kept on an explicit stack. One loop over the text, a state each for a value, what
// follows a value and a key; only long strings, decoded keys, unusual numbers, compact lists of
// strings and the ends of containers call out. With blocks of 64 bytes, strings are read from
// the masks of the block they start in, which the strings after them share (SharedBlocks).
template <bool kForWriting, class B>
class Reader {
 public:
  // `keyShapes`: objects that repeat the keys of the one sorted before them take its key order
  // (the only way but in tests, which read without it to check it).
  Reader(std::string_view text, Tape& tape, bool keyShapes)
      : tape_(tape),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(begin_ + text.size()),
        keyShapes_(keyShapes) {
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
    uint32_t members;  // while a container inside it is open: the members read so far
    // Objects: the shape (shapeVersion_) when it opened, and how many of its first keys are the
    // shape's, byte for byte.
    uint32_t shapeVersion;
    uint32_t shapeKeys;
    bool object;
    bool ordered;  // objects: the keys so far stand in order, none twice
    // For writing, while a container inside it is open: whether it is written as its text stands
    // (so far), and whether that text holds < > &.
    bool asText;
    bool html;
  };

  const unsigned char* longString(const unsigned char* q, uint8_t& flags);
  const unsigned char* readApart(const unsigned char* q, text::StringFacts& facts);
  const unsigned char* stringList(const unsigned char* p, text::SharedBlocks<B>& blocks,
                                  bool& html);
  const unsigned char* shapedObject(const unsigned char* p, text::SharedBlocks<B>& blocks,
                                    Node* spans);
  const unsigned char* number(const unsigned char* p, Node& out);
  bool close(Open& open, const unsigned char* p);
  struct Key {
    // The first eight bytes as a number that orders as they do (zero bytes past the end): most
    // keys differ there, and are ordered without a look at their text.
    uint64_t prefix;
    std::string_view text;  // decoded
    uint32_t node;
    // For membersAsSpans: the member's text, `"key":value`, and whether it has no < > &.
    uint32_t start = 0, length = 0;
    bool verbatim = false;
  };
  void setKey(uint32_t index, uint32_t node);
  const std::vector<uint32_t>& keyOrder(bool sameShape);
  void membersAsSpans(const Open& open, uint32_t textEnd, bool sameShape);
  // Whether the object `open` has the keys of the shape, byte for byte, and only those.
  bool hasShape(const Open& open, uint32_t keys) const {
    return open.shapeVersion == shapeVersion_ && open.shapeKeys == keys && keys == shapeSize_;
  }

  Tape& tape_;
  const unsigned char* begin_;
  const unsigned char* end_;
  const bool keyShapes_;
  text::ShallowStack<Open> open_;  // the containers open, innermost last
  std::vector<Key> keys_;          // the keys of an object being sorted, in text order
  // The keys of the object sorted last, its shape, in text order, and their key order: indices
  // into text order, only the last of equal keys. Arrays of objects mostly repeat their keys, and
  // an object with the same keys in the same order takes this order without a sort; one that
  // repeats them byte for byte is read without a look at its keys. A shape key holds the key's
  // prefix and decoded text, where its text starts (past its quote) and its length, and whether it
  // is plain and written as it stands. shapeVersion_ changes with the shape.
  struct ShapeKey {
    uint64_t prefix;
    std::string_view text;
    uint32_t at;
    uint32_t length;
    uint32_t rank;        // its place in key order
    unsigned char after;  // what follows its value: a comma, or the object's closing brace
    bool asIs;
    // For shapedObject, made once an object repeated the shape (keyWordsVersion_, until then
    // false): when the key's `"key":` is no longer than sixteen bytes, the two eight-byte words it
    // starts (the rest zero), and which of their bytes are the key's.
    bool inWords;
    uint64_t word[2];
    uint64_t mask[2];
  };
  std::vector<ShapeKey> shape_;
  uint32_t shapeSize_ = 0;  // shape_.size(), which divides by the size of a ShapeKey
  std::vector<uint32_t> order_;
  uint32_t shapeVersion_ = 0;
  size_t shapeAscending_ = 0;  // how many of the shape's first keys stand in order, none twice
  uint32_t keyWordsVersion_ = ~uint32_t{0};
  void makeKeyWords();
};

// The mask of the first `k` bytes of an eight-byte word read little-endian.
constexpr uint64_t firstBytes(size_t k) {
  return k >= 8 ? ~uint64_t{0} : (uint64_t{1} << 8 * k) - 1;
}

// Whether the `n` bytes at `a` and at `b` are the same; `b` is before `a` in a text that ends at
// `end`, so sixteen bytes read from `a` can be from `b` too.
[[gnu::always_inline]] inline bool sameBytes(const unsigned char* a, const unsigned char* b,
                                             size_t n, const unsigned char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n <= 16 && end - a >= 16) {
      uint64_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 8);
      std::memcpy(&a1, a + 8, 8);
      std::memcpy(&b0, b, 8);
      std::memcpy(&b1, b + 8, 8);
      // Bytes past the n-th are left out.
      const uint64_t high = n > 8 ? firstBytes(n - 8) : 0;
      return ((a0 ^ b0) & firstBytes(n)) == 0 && ((a1 ^ b1) & high) == 0;
    }
  }
  return std::memcmp(a, b, n) == 0;
}

// How many digits a positive integer at `p` (in a text that ends at `end`) starts with, when
// they are at most seven and a byte that is no digit follows within eight bytes; else zero. The
// digits are found eight bytes at a time.
[[gnu::always_inline]] inline size_t shortDigits(const unsigned char* p, const unsigned char* end) {
  if (static_cast<size_t>(end - p) < 8 || *p < '1' || *p > '9') return 0;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // High bits of the bytes that are no digit: above '9' (0x3A and up reach 0x80, and those that
  // wrap past 0xFF are flagged by the subtraction) or below '0'. A carry or a borrow only comes
  // out of such a byte, into those after it, so the first flag is exact.
  const uint64_t other = ((x + text::kOnes * 0x46) | (x - text::kOnes * '0')) & text::kHighBits;
  if (other == 0) return 0;
  return static_cast<size_t>(std::countr_zero(other)) / 8;
}

// Most numbers are short positive integers: the length of the one at `p` (in a text that ends at
// `end`) when it has at most seven digits and no fraction or exponent, else zero (the number
// needs a closer look).
[[gnu::always_inline]] inline size_t shortInteger(const unsigned char* p,
                                                  const unsigned char* end) {
  const size_t n = shortDigits(p, end);
  return n != 0 && p[n] != '.' && (p[n] | 0x20) != 'e' ? n : 0;
}

template <bool kForWriting, class B>
bool Reader<kForWriting, B>::readWhole() {
  const unsigned char* p = begin_;
  const unsigned char* const end = end_;
  // The nodes, kept in locals while reading and handed back to tape_.nodes around calls that use
  // it.
  Nodes& nodes = tape_.nodes;
  Node* data = nodes.data();
  size_t size = 0;
  size_t capacity = nodes.capacity();
  // A large text's nodes have their pages mapped a stretch at a time, ahead of the writes (one
  // call, not a trap a page): `limit` is where the stretch mapped, or the capacity, ends.
  const bool large = static_cast<size_t>(end - p) >= kPrefaultAtLeast;
  size_t limit = 0;
  // Room for `n` more nodes at data + size.
  auto roomFor = [&](size_t n) __attribute__((always_inline)) {
    if (limit - size < n) [[unlikely]] {
      if (capacity - size < n) {
        nodes.resize(size);
        nodes.reserve(std::max(2 * capacity, size + n));
        data = nodes.data();
        capacity = nodes.capacity();
      }
      limit = capacity;
      if (large) {
        limit = std::min(capacity, size + std::max(n, kNodesMappedAtOnce));
        nodes.prefault(size, limit);
      }
    }
  };
  auto add = [&](const Node& node) __attribute__((always_inline)) {
    roomFor(1);
    data[size] = node;
    return static_cast<uint32_t>(size++);
  };
  // For writing, of the innermost open container: whether it is written as its text stands so
  // far, and whether that text holds < > & (the containers further out keep theirs in Open).
  bool asText = false;
  bool html = false;
  // Compact text has no white space; indented text has runs, passed sixteen bytes at a time.
  // True when there was some (which keeps a container from being written as its text).
  auto space = [&]() __attribute__((always_inline)) {
    if (p == end || *p > ' ') return false;
    const unsigned char* q = text::skipWhitespace(p, end);
    const bool some = q != p;
    p = q;
    asText &= !some;
    return some;
  };
  constexpr bool kSharedBlocks = B::kSize == 64;
  text::SharedBlocks<B> blocks(begin_, end_);
  // A string at p (its opening quote); p is left past its closing quote.
  auto string = [&]() __attribute__((always_inline))->bool {
    const unsigned char* q = p + 1;
    const unsigned char* close = nullptr;
    uint8_t flags = kAsIs;
    if constexpr (kSharedBlocks) {
      size_t html = 0;
      close = blocks.string(q, flags, html);
      tape_.growth += 5 * html;
    } else if (static_cast<size_t>(end - q) >= B::kPeek) {
      // Most strings (keys above all) are short and plain: the first bytes after the opening
      // quote hold the closing quote and nothing before it that needs a look.
      const size_t n = B::firstStop(q);
      if (n < B::kPeek && q[n] == '"') close = q + n;
    }
    if (close == nullptr) {
      close = longString(q, flags);
      if (close == nullptr) return false;
    }
    add(Node{static_cast<uint32_t>(q - begin_), static_cast<uint32_t>(close - q), kNone,
             NodeKind::kString, flags});
    p = close + 1;
    if (kForWriting) {
      constexpr uint8_t kAsText = kSameEscapes | kCleanUtf8;
      asText &= (flags & kAsText) == kAsText;
      html |= !(flags & kVerbatim);
    }
    return true;
  };

  // Of the innermost open container (those further out keep theirs in Open while it is open):
  // whether it is an object, and the members read so far (an object's keys, a list's values).
  Open* top = nullptr;  // the innermost open container
  bool object = false;
  uint32_t members = 0;

  space();
value:  // a value at p, white space before it passed
  if (p == end) return false;
  if (const unsigned char c = *p; c == '"') {
    if (!string()) return false;
  } else if (c == '{' || c == '[') {
    if constexpr (kForWriting && kSharedBlocks) {
      // An object below the top with the keys of the object sorted before (which were out of
      // order), compact, is most likely read on one look at each member (see shapedObject); its
      // members become spans in the shape's key order. It needs the depth for itself and a list.
      if (c == '{' && top != nullptr && shapeSize_ != 0 && open_.size() + 2 <= kMaxDepth) {
        // Room for the object's node and a span for each key of the shape (those of keys left
        // out take the place past the others, as there are fewer).
        roomFor(shapeSize_ + 1);
        if (const unsigned char* after = shapedObject(p, blocks, data + size + 1);
            after != nullptr) {
          const auto spans = static_cast<uint32_t>(order_.size());
          data[size] = Node{static_cast<uint32_t>(size) + 1 + spans, spans, kNone,
                            NodeKind::kObject, kMemberSpans};
          size += spans + 1;
          asText = false;  // and so whether it holds < > & is of no account
          p = after;
          goto after;
        }
      }
    }
    if (open_.size() + 1 > kMaxDepth) return false;
    const bool opensObject = c == '{';
    const uint32_t node =
        add(Node{0, 0, kNone, opensObject ? NodeKind::kObject : NodeKind::kList, 0});
    const auto start = static_cast<uint32_t>(p - begin_);
    ++p;
    const bool outerAsText = asText;
    const bool spaced = space();
    if constexpr (kForWriting && kSharedBlocks) {
      // A list of strings below the top, compact, becomes a span at once when every string is
      // written as it stands; else it is read node by node.
      bool listHtml = false;
      if (!opensObject && top != nullptr && !spaced && p != end && *p == '"') {
        if (const unsigned char* after = stringList(p, blocks, listHtml); after != nullptr) {
          p = after;
          data[node] = Node{start, static_cast<uint32_t>(p - begin_) - start, kNone,
                            NodeKind::kSpan, listHtml ? uint8_t{0} : kVerbatim};
          html |= listHtml;
          goto after;
        }
      }
    }
    if (p != end && *p == static_cast<unsigned char>(opensObject ? '}' : ']')) {
      ++p;
      data[node].at = node + 1;
      asText = outerAsText;
      if (kForWriting && top != nullptr) {
        if (spaced) {
          asText = false;
        } else {
          data[node] = Node{start, 2, kNone, NodeKind::kSpan, kVerbatim};
        }
      }
      goto after;
    }
    if (top != nullptr) {
      top->asText = outerAsText;
      top->html = html;
      top->members = members;
    }
    open_.push({node, kNone, start, 0, shapeVersion_, 0, opensObject, true, false, false});
    top = &open_.back();
    object = opensObject;
    asText = !spaced;
    html = false;
    if (!object) {
      members = 1;
      goto value;
    }
    members = 0;
    goto key;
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
    add(Node{0, 0, kNone, kKinds[which], 0});
  } else {
    Node number{};
    p = this->number(p, number);
    if (p == nullptr) return false;
    // Integers of up to 15 digits are exact doubles whose shortest digits are their own, and
    // are written as they stand; other numbers are read now.
    if (number.extra != kNone) {
      double d = 0;
      const std::string_view token(reinterpret_cast<const char*>(begin_) + number.at,
                                   number.length);
      if (!text::readNumber(token, d)) return false;
      number.extra = tape_.keepNumber(d);
      if (number.length < text::kLongestNumber) {
        tape_.growth += text::kLongestNumber - number.length;
      }
      asText = false;
    }
    add(number);
  }

after:  // after a value: a comma and the next member, or the end of the container
  if (top == nullptr) {
    space();
    nodes.resize(size);
    return p == end;
  }
  if (p != end && *p <= ' ') space();
  if (p == end) return false;
  if (*p == ',') {
    ++p;
    if (object) goto key;
    ++members;
    if (p != end && *p <= ' ') space();
    goto value;
  }
  if (*p != static_cast<unsigned char>(object ? '}' : ']')) return false;
  {
    ++p;
    data[top->node].length = members;
    top->asText = asText;
    top->html = html;
    nodes.resize(size);
    const bool span = close(*top, p);
    size = nodes.size();
    const bool innerHtml = html;
    open_.pop();
    top = open_.empty() ? nullptr : &open_.back();
    if (top != nullptr) {
      asText = top->asText & span;
      html = top->html | innerHtml;
      object = top->object;
      members = top->members;
    }
  }
  goto after;

key : {
  // `"key":`, then the member's value. An object that so far has the keys of the shape, and is
  // compact, most likely has its next key too: then it is taken on a look at its bytes.
  if (top->shapeVersion == shapeVersion_ && top->shapeKeys == members && members < shapeSize_) {
    const ShapeKey& shaped = shape_[members];
    const size_t quoted = shaped.length + 2;
    if (shaped.asIs && static_cast<size_t>(end - p) > quoted &&
        sameBytes(p, begin_ + shaped.at - 1, quoted, end) && p[quoted] == ':') {
      const uint32_t node = add(Node{static_cast<uint32_t>(p + 1 - begin_), shaped.length, kNone,
                                     NodeKind::kString, kAsIs});
      top->ordered &= members < shapeAscending_;
      top->lastKey = node;
      ++top->shapeKeys;
      ++members;
      p += quoted + 1;
      if (p != end && *p <= ' ') space();
      goto value;
    }
  }
  if (p == end || *p != '"') {
    space();
    if (p == end || *p != '"') return false;
  }
  if (!string()) return false;
  const auto node = static_cast<uint32_t>(size - 1);
  if (!(data[node].flags & kPlain)) tape_.string(node);  // keys are kept decoded
  if (top->ordered && top->lastKey != kNone &&
      compareKeys(tape_.key(top->lastKey), tape_.key(node)) >= 0) {
    top->ordered = false;
  }
  top->lastKey = node;
  ++members;
  if (p == end || *p != ':') {
    space();
    if (p == end || *p != ':') return false;
  }
  ++p;
  if (p != end && *p <= ' ') space();
}
  goto value;
}

// A string's bytes from q (past its opening quote) that need more than a look at sixteen bytes:
// returns its closing quote (or nullptr on failure) and sets `flags`. Not inline: the loop then
// has the registers to itself, and the reading of other strings keeps its own.
template <bool kForWriting, class B>
[[gnu::noinline]] const unsigned char* Reader<kForWriting, B>::longString(const unsigned char* q,
                                                                          uint8_t& flags) {
  text::StringFacts facts;
  const unsigned char* close = text::readString<B>(begin_, q, end_, facts);
  // < > & grow to \u003c and so on.
  tape_.growth += 5 * facts.html + facts.growth;
  flags = facts.flags;
  constexpr uint8_t kWrittenAsRead = kSameEscapes | kCleanUtf8;
  if (facts.html == 0 && (flags & kWrittenAsRead) == kWrittenAsRead) flags |= kVerbatim;
  return close;
}

// The string whose bytes start at q, read by readString out of line, so that the loop of the
// caller keeps its registers.
template <bool kForWriting, class B>
[[gnu::noinline]] const unsigned char* Reader<kForWriting, B>::readApart(const unsigned char* q,
                                                                         text::StringFacts& facts) {
  return text::readString<B>(begin_, q, end_, facts);
}

// `,"` read as two bytes in the machine's order.
inline constexpr uint16_t kCommaQuote =
    std::endian::native == std::endian::little ? '"' << 8 | ',' : ',' << 8 | '"';

// For writing: the values of a list from `p` (its first value's opening quote), when they are all
// strings written as they stand, compact: returns past the list's closing bracket, sets `html`
// when a string holds < > & and counts their growth. Else nullptr, and nothing is counted (the
// list is then read node by node, which also finds whatever breaks the grammar).
template <bool kForWriting, class B>
const unsigned char* Reader<kForWriting, B>::stringList(const unsigned char* p,
                                                        text::SharedBlocks<B>& blocks, bool& html) {
  text::SharedBlocks<B> local = blocks;
  const unsigned char* const end = end_;
  size_t markup = 0;  // < > & in the strings
  for (;;) {
    const unsigned char* q = p + 1;
    uint8_t flags = 0;
    size_t count = 0;
    const unsigned char* close = local.string(q, flags, count);
    if (close == nullptr) {
      text::StringFacts facts;
      close = readApart(q, facts);
      constexpr uint8_t kWrittenAsRead = kSameEscapes | kCleanUtf8;
      if (close == nullptr || (facts.flags & kWrittenAsRead) != kWrittenAsRead) return nullptr;
      count = facts.html;
    }
    markup += count;
    p = close + 1;
    if (end - p < 2) return nullptr;
    if (uint16_t two; std::memcpy(&two, p, 2), two != kCommaQuote) {
      if (*p == ']') break;
      return nullptr;
    }
    ++p;
  }
  blocks = local;
  tape_.growth += 5 * markup;
  html = markup != 0;
  return p + 1;
}

// For writing: the object at `p` (its opening brace) when it has the keys of the shape byte for
// byte, compact, and its values are written as they stand and hold no container but a list of
// strings: numbers that need no reading, literals, strings and lists of strings that the shared
// masks read at once. Returns past its closing brace, with its members' spans (`"key":value`) in
// key order at `spans` (room for as many as the shape has keys), and the growth counted. Else
// nullptr, and nothing is counted: the object is read the long way, which also finds whatever
// breaks the grammar.
template <bool kForWriting, class B>
const unsigned char* Reader<kForWriting, B>::shapedObject(const unsigned char* p,
                                                          text::SharedBlocks<B>& blocks,
                                                          Node* const spans) {
  const size_t growthBefore = tape_.growth;
  const unsigned char* const begin = begin_;
  const unsigned char* const end = end_;
  const ShapeKey* const last = shape_.data() + shapeSize_ - 1;
  ++p;
  for (const ShapeKey* shaped = shape_.data();; ++shaped) {
    const size_t quoted = shaped->length + 2;
    // Past a key in words, at least one byte is left.
    if (std::endian::native == std::endian::little && shaped->inWords && end - p > 16) {
      uint64_t a0, a1;
      std::memcpy(&a0, p, 8);
      std::memcpy(&a1, p + 8, 8);
      if ((((a0 ^ shaped->word[0]) & shaped->mask[0]) |
           ((a1 ^ shaped->word[1]) & shaped->mask[1])) != 0) {
        break;
      }
    } else if (static_cast<size_t>(end - p) <= quoted + 1 || !shaped->asIs ||
               !sameBytes(p, begin + shaped->at - 1, quoted, end) || p[quoted] != ':') {
      break;
    }
    const auto start = static_cast<uint32_t>(p - begin);
    p += quoted + 1;
    bool valueHtml = false;
    // A short integer right before what follows the value has no fraction or exponent.
    if (const size_t n = shortDigits(p, end); n != 0 && p[n] == shaped->after) {
      p += n;
    } else if (const unsigned char c = *p; static_cast<unsigned char>(c - '0') <= 9 || c == '-') {
      Node number{};
      p = this->number(p, number);
      if (p == nullptr || number.extra != kNone) break;
    } else if (c == '"') {
      uint8_t flags = 0;
      size_t markup = 0;
      const unsigned char* close = blocks.string(p + 1, flags, markup);
      if (close == nullptr) break;
      tape_.growth += 5 * markup;
      valueHtml = markup != 0;
      p = close + 1;
    } else if (c == '[') {
      if (end - p >= 2 && p[1] == ']') {
        p += 2;
      } else {
        bool listHtml = false;
        if (end - p < 2 || p[1] != '"') break;
        p = stringList(p + 1, blocks, listHtml);
        if (p == nullptr) break;
        valueHtml = listHtml;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (static_cast<size_t>(end - p) < word.size() ||
          std::memcmp(p, word.data(), word.size()) != 0) {
        break;
      }
      p += word.size();
    } else {
      break;
    }
    if (p == end || *p != shaped->after) break;
    spans[shaped->rank] = Node{start, static_cast<uint32_t>(p - begin) - start, kNone,
                               NodeKind::kSpan, valueHtml ? uint8_t{0} : kVerbatim};
    ++p;
    if (shaped == last) {
      // The shape repeats: its keys are worth their words.
      if (keyWordsVersion_ != shapeVersion_) makeKeyWords();
      return p;
    }
  }
  tape_.growth = growthBefore;
  return nullptr;
}

// Makes the shape keys' words, as its keys are all plain and written as they stand.
template <bool kForWriting, class B>
void Reader<kForWriting, B>::makeKeyWords() {
  keyWordsVersion_ = shapeVersion_;
  for (ShapeKey& key : shape_) {
    // `"key":`, when it is no longer than sixteen bytes.
    const size_t n = key.length + 3;
    key.inWords = n <= 16;
    if (!key.inWords) continue;
    unsigned char bytes[16] = {};
    std::memcpy(bytes, begin_ + key.at - 1, n - 1);
    bytes[n - 1] = ':';
    std::memcpy(key.word, bytes, sizeof key.word);
    key.mask[0] = firstBytes(n);
    key.mask[1] = n > 8 ? firstBytes(n - 8) : 0;
  }
}

// A number at p into `out` (its text; `extra` 0 when it is not a short integer); returns where it
// ends, or nullptr when it breaks the grammar.
template <bool kForWriting, class B>
[[gnu::always_inline]] inline const unsigned char* Reader<kForWriting, B>::number(
    const unsigned char* p, Node& out) {
  const unsigned char* start = p;
  const unsigned char* const end = end_;
  if (const size_t n = shortInteger(p, end); n != 0) {
    out = Node{static_cast<uint32_t>(p - begin_), static_cast<uint32_t>(n), kNone,
               NodeKind::kNumber, 0};
    return p + n;
  }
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
    if (intDigits == 0) return nullptr;
  }
  bool plain = true;
  if (p < end && *p == '.') {
    ++p;
    plain = false;
    if (digits() == 0) return nullptr;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    plain = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (digits() == 0) return nullptr;
  }
  out = Node{static_cast<uint32_t>(start - begin_), static_cast<uint32_t>(p - start),
             plain && intDigits <= 15 ? kNone : 0, NodeKind::kNumber, 0};
  return p;
}

// A container whose closing bracket ends before `p`. True when it became a span.
template <bool kForWriting, class B>
bool Reader<kForWriting, B>::close(Open& open, const unsigned char* p) {
  Nodes& nodes = tape_.nodes;
  const auto end = static_cast<uint32_t>(nodes.size());
  Node& node = nodes[open.node];
  if (kForWriting && open.asText && open_.size() > 1) {
    const auto textEnd = static_cast<uint32_t>(p - begin_);
    if (open.ordered) {
      // Written as its text stands: what it holds needs no nodes.
      nodes.resize(open.node + 1);
      node = Node{open.start, textEnd - open.start, kNone, NodeKind::kSpan,
                  open.html ? uint8_t{0} : kVerbatim};
      return true;
    }
    // An object whose members are written as their text stands, only in another order: one
    // span for each member, `"key":value`, in key order.
    membersAsSpans(open, textEnd, hasShape(open, node.length));
    return false;
  }
  node.at = end;
  // Most objects already have their keys in order.
  if (!open.object || open.ordered) return false;
  keys_.resize(node.length);
  const bool sameShape = hasShape(open, node.length);
  uint32_t index = 0;
  for (uint32_t key = open.node + 1; key < end; key = tape_.next(key + 1)) {
    if (sameShape) {
      keys_[index++].node = key;
    } else {
      setKey(index++, key);
    }
  }
  node.extra = static_cast<uint32_t>(tape_.order.size());
  const std::vector<uint32_t>& order = keyOrder(sameShape);
  for (const uint32_t i : order) tape_.keepInOrder(keys_[i].node);
  node.length = static_cast<uint32_t>(order.size());
  return false;
}

// For writing: the members of the object `open` (whose text, compact, ends before `textEnd`, and
// whose values are each one node) become spans in key order, the last of equal keys only.
// `sameShape`: its keys are the shape's.
template <bool kForWriting, class B>
void Reader<kForWriting, B>::membersAsSpans(const Open& open, uint32_t textEnd, bool sameShape) {
  Nodes& nodes = tape_.nodes;
  const uint32_t count = nodes[open.node].length;
  keys_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t key = open.node + 1 + 2 * i;
    // From the key's opening quote to the comma before the next key, or the closing brace.
    const uint32_t start = nodes[key].at - 1;
    const uint32_t end = i + 1 < count ? nodes[key + 2].at - 2 : textEnd - 1;
    const Node& value = nodes[key + 1];
    const bool valueAsIs = (value.kind != NodeKind::kString && value.kind != NodeKind::kSpan) ||
                           (value.flags & kVerbatim);
    const bool verbatim = (nodes[key].flags & kVerbatim) && valueAsIs;
    if (!sameShape) setKey(i, key);
    Key& added = keys_[i];
    added.start = start;
    added.length = end - start;
    added.verbatim = verbatim;
  }
  uint32_t at = open.node + 1;
  for (const uint32_t i : keyOrder(sameShape)) {
    const Key& key = keys_[i];
    nodes[at++] =
        Node{key.start, key.length, kNone, NodeKind::kSpan, key.verbatim ? kVerbatim : uint8_t{0}};
  }
  nodes.resize(at);
  Node& object = nodes[open.node];
  object.at = at;
  object.length = at - open.node - 1;
  object.flags = kMemberSpans;
}

// Sets keys_[index] to key node `node`; its prefix is read at once where eight bytes from its first
// can be.
template <bool kForWriting, class B>
[[gnu::always_inline]] inline void Reader<kForWriting, B>::setKey(uint32_t index, uint32_t node) {
  const std::string_view text = tape_.key(node);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t prefix = 0;
  const bool inText = tape_.nodes[node].flags & kPlain;
  if (text.size() >= 8 || (inText && end_ - bytes >= 8)) {
    std::memcpy(&prefix, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    if (text.size() < 8) prefix &= ~(~uint64_t{0} >> (8 * text.size()));
  } else {
    for (size_t i = 0; i < text.size(); ++i) prefix |= uint64_t{bytes[i]} << (56 - 8 * i);
  }
  Key& key = keys_[index];
  key.prefix = prefix;
  key.text = text;
  key.node = node;
}

// The key order of keys_: indices into it, sorted by key, only the last of equal keys. Sorted
// stably (equal keys stay in text order, so the last is found), few keys by insertion. With
// `sameShape` (the keys are the shape's, byte for byte), only their nodes are set, and the shape's
// order is theirs.
template <bool kForWriting, class B>
const std::vector<uint32_t>& Reader<kForWriting, B>::keyOrder(bool sameShape) {
  if (sameShape) return order_;
  const size_t count = keys_.size();
  auto sameText = [](uint64_t prefix, std::string_view text, uint64_t otherPrefix,
                     std::string_view other) __attribute__((always_inline)) {
    return prefix == otherPrefix && text.size() == other.size() &&
           (text.size() <= 8 || compareKeys(text, other) == 0);
  };
  if (keyShapes_ && count == shapeSize_) {
    size_t i = 0;
    while (i < count &&
           sameText(keys_[i].prefix, keys_[i].text, shape_[i].prefix, shape_[i].text)) {
      ++i;
    }
    if (i == count) return order_;
  }
  const Key* const keys = keys_.data();
  auto less = [keys](uint32_t a, uint32_t b) __attribute__((always_inline)) {
    if (keys[a].prefix != keys[b].prefix) return keys[a].prefix < keys[b].prefix;
    return compareKeys(keys[a].text, keys[b].text) < 0;
  };
  order_.resize(count);
  for (uint32_t i = 0; i < count; ++i) order_[i] = i;
  if (count > 32) {
    std::stable_sort(order_.begin(), order_.end(), less);
  } else {
    for (size_t i = 1; i < count; ++i) {
      const uint32_t moving = order_[i];
      size_t hole = i;
      for (; hole != 0 && less(moving, order_[hole - 1]); --hole) order_[hole] = order_[hole - 1];
      order_[hole] = moving;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const Key& key = keys[order_[i]];
    if (i + 1 < count) {
      const Key& next = keys[order_[i + 1]];
      if (sameText(key.prefix, key.text, next.prefix, next.text)) continue;
    }
    order_[kept++] = order_[i];
  }
  order_.resize(kept);
  if (!keyShapes_) return order_;
  shape_.resize(count);
  shapeSize_ = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) {
    const Node& key = tape_.nodes[keys[i].node];
    // A key left out (an earlier one of equal keys) has its span put past the others.
    shape_[i] = {keys[i].prefix,
                 keys[i].text,
                 key.at,
                 key.length,
                 static_cast<uint32_t>(kept),
                 static_cast<unsigned char>(i + 1 < count ? ',' : '}'),
                 (key.flags & kAsIs) == kAsIs,
                 false,
                 {},
                 {}};
  }
  for (uint32_t k = 0; k < kept; ++k) shape_[order_[k]].rank = k;
  shapeAscending_ = 1;
  while (shapeAscending_ < count &&
         less(static_cast<uint32_t>(shapeAscending_ - 1), static_cast<uint32_t>(shapeAscending_))) {
    ++shapeAscending_;
  }
  ++shapeVersion_;
  return order_;
}

}  // namespace

/// Reads `text` into `tape` with the reader built on blocks `B`; tests may read without key shapes
/// (see Reader).
template <class B>
bool readTapeWith(std::string_view text, Tape& tape, bool forWriting, bool keyShapes = true) {
  if (forWriting) return Reader<true, B>(text, tape, keyShapes).readWhole();
  return Reader<false, B>(text, tape, keyShapes).readWhole();
}

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_READER_H_

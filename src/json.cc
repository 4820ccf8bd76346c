#include "json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lanternfall::json {

namespace {

constexpr size_t kMaxDepth = 10000;

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte there starts none.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes that end a run of string bytes copied as they are: when reading, the quotation mark,
// the backslash, control bytes and non-ASCII bytes (which are checked for valid UTF-8); when
// writing, also the three characters that are escaped so that the text is safe inside HTML.
constexpr std::array<bool, 256> stopTable(bool writing) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  if (writing) table['<'] = table['>'] = table['&'] = true;
  return table;
}
constexpr std::array<bool, 256> kReadStop = stopTable(false);
constexpr std::array<bool, 256> kWriteStop = stopTable(true);

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// High bit set in each byte of `x` that equals `b` (exact as to whether any does).
constexpr uint64_t bytesEqual(uint64_t x, unsigned char b) {
  const uint64_t t = x ^ (kOnes * b);
  return (t - kOnes) & ~t & kHighBits;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes of `x` that the scanner stops at. A signed compare below
// 0x20 finds control and non-ASCII bytes at once.
template <bool kWriting>
unsigned specialMask(__m128i x) {
  __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
  if constexpr (kWriting) {
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The first byte at or after `p` that `kWriting ? kWriteStop : kReadStop` stops at, or `end`.
// Looks at sixteen or eight bytes at a time while none of them is special.
template <bool kWriting>
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask =
        specialMask<kWriting>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    uint64_t stop = (x | ((x - kOnes * 0x20) & ~x)) & kHighBits;  // non-ASCII or control
    stop |= bytesEqual(x, '"') | bytesEqual(x, '\\');
    if constexpr (kWriting) stop |= bytesEqual(x, '<') | bytesEqual(x, '>') | bytesEqual(x, '&');
    if (stop != 0) {
      // A borrow can flag bytes after a special one, never before: the first flag is exact.
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(stop) / 8;
      } else {
        return p + std::countl_zero(stop) / 8;
      }
    }
    p += 8;
  }
  const std::array<bool, 256>& table = kWriting ? kWriteStop : kReadStop;
  while (p < end && !table[*p]) ++p;
  return p;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// For a well-formed JSON number that does not fit a double: whether it is too close to zero
// (rather than too large), i.e. whether its first significant digit stands below the units.
bool isTooSmall(std::string_view number) {
  size_t i = number[0] == '-' ? 1 : 0;
  int64_t power = 0;  // decimal power of the first significant digit, before the exponent
  bool found = false;
  int64_t intDigits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++intDigits) {
    if (!found && number[i] != '0') {
      found = true;
      power = -intDigits;  // corrected by the digit count below
    }
  }
  if (found) power += intDigits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (int64_t j = 1; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++j) {
      if (!found && number[i] != '0') {
        found = true;
        power = -j;
      }
    }
  }
  if (!found) return true;  // zero never overflows
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      // Saturate: anything beyond a million decimal places is out of range either way.
      if (exponent < 1000000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent < 0;
}

// Byte order of two keys; the first byte settles most comparisons without a call.
inline int compareKeys(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// Puts the members of an object, in the order they were read, into key order and keeps the last
// of several equal keys.
void canonicalize(std::vector<Object::Member>& members) {
  const size_t n = members.size();
  bool duplicates = false;
  size_t i = 1;
  for (; i < n; ++i) {
    const int order = compareKeys(members[i - 1].first, members[i].first);
    if (order > 0) break;
    duplicates = duplicates || order == 0;
  }
  if (i == n && !duplicates) return;
  // Sort positions, not members, stably so that equal keys stay in text order; then move each
  // member once to its place.
  constexpr size_t kSmall = 64;
  uint32_t smallOrder[kSmall];
  std::vector<uint32_t> largeOrder;
  uint32_t* order = smallOrder;
  if (n > kSmall) {
    largeOrder.resize(n);
    order = largeOrder.data();
  }
  for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
  auto less = [&](uint32_t a, uint32_t b) {
    return compareKeys(members[a].first, members[b].first) < 0;
  };
  if (n > kSmall) {
    std::stable_sort(order, order + n, less);
  } else {
    for (size_t k = 1; k < n; ++k) {
      const uint32_t moving = order[k];
      size_t j = k;
      for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = moving;
    }
  }
  std::vector<Object::Member> sorted;
  sorted.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && members[order[k + 1]].first == members[order[k]].first) continue;
    sorted.push_back(std::move(members[order[k]]));
  }
  members.swap(sorted);
}

// A stack that keeps its first entries inline, so shallow documents need no allocation for it.
template <typename T>
class ShallowStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_[size_ - kInline - 1]; }
  void push(T value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      deep_.push_back(value);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) deep_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 32;
  T inline_[kInline];
  std::vector<T> deep_;
  size_t size_ = 0;
};

}  // namespace

// Reads JSON text without recursion: values are built in place, and the containers still open
// are kept on an explicit stack.
class Builder {
 public:
  explicit Builder(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void skipWhitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  bool peek(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  const char* position() const { return reinterpret_cast<const char*>(p_); }

  // One value into `out` (which must be null), nested at most kMaxDepth - `depth` further levels.
  bool parseValue(Value& out, size_t depth = 0);
  bool parseString(std::string& out);

 private:
  bool parseScalar(Value& out);
  bool parseNumber(Value& out);
  bool parseLiteral(const char* word, size_t length);
  bool parseHex4(uint32_t& out);
  // Reads `"key":` and adds a member for it; the member's value is left to the caller.
  Value* parseMemberKey(Object& object);

  const unsigned char* p_;
  const unsigned char* end_;
};

Value* Builder::parseMemberKey(Object& object) {
  skipWhitespace();
  if (!peek('"')) return nullptr;
  object.members_.emplace_back();
  Object::Member& member = object.members_.back();
  if (!parseString(member.first)) return nullptr;
  skipWhitespace();
  if (!consume(':')) return nullptr;
  return &member.second;
}

bool Builder::parseValue(Value& out, size_t depth) {
  // Pointers to the open containers stay valid: a container's own vector only grows while it is
  // the innermost one open.
  ShallowStack<Value*> open;
  Value* target = &out;
  for (;;) {
    // The start of one value: a scalar, an empty container, or the opening of a container.
    skipWhitespace();
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '{' || c == '[') {
      if (depth + open.size() + 1 > kMaxDepth) return false;
      ++p_;
      skipWhitespace();
      if (c == '{') {
        Object& object = target->data_.emplace<Object>();
        if (!consume('}')) {
          open.push(target);
          target = parseMemberKey(object);
          if (!target) return false;
          continue;
        }
      } else {
        List& list = target->data_.emplace<List>();
        if (!consume(']')) {
          open.push(target);
          target = &list.emplace_back();
          continue;
        }
      }
    } else if (!parseScalar(*target)) {
      return false;
    }

    // A value is complete: go on in its container, closing containers as they end.
    for (;;) {
      if (open.empty()) return true;
      Value* container = open.back();
      skipWhitespace();
      if (container->isObject()) {
        Object& object = container->asObject();
        if (consume(',')) {
          target = parseMemberKey(object);
          if (!target) return false;
          break;
        }
        if (!consume('}')) return false;
        canonicalize(object.members_);
      } else {
        if (consume(',')) {
          target = &container->asList().emplace_back();
          break;
        }
        if (!consume(']')) return false;
      }
      open.pop();
    }
  }
}

bool Builder::parseScalar(Value& out) {
  switch (*p_) {
    case '"':
      return parseString(out.data_.emplace<std::string>());
    case 't':
      out.data_ = true;
      return parseLiteral("true", 4);
    case 'f':
      out.data_ = false;
      return parseLiteral("false", 5);
    case 'n':
      return parseLiteral("null", 4);
    default:
      return parseNumber(out);
  }
}

bool Builder::parseLiteral(const char* word, size_t length) {
  if (static_cast<size_t>(end_ - p_) < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (p_[i] != static_cast<unsigned char>(word[i])) return false;
  }
  p_ += length;
  return true;
}

bool Builder::parseNumber(Value& out) {
  const unsigned char* start = p_;
  auto isDigit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  const bool negative = consume('-');
  uint64_t integer = 0;
  int intDigits = 0;
  if (!consume('0')) {
    if (!isDigit()) return false;
    for (; isDigit(); ++p_, ++intDigits) {
      if (intDigits < 19) integer = integer * 10 + (*p_ - '0');
    }
  }
  bool plain = true;
  if (consume('.')) {
    plain = false;
    if (!isDigit()) return false;
    while (isDigit()) ++p_;
  }
  if (peek('e') || peek('E')) {
    plain = false;
    ++p_;
    if (!consume('+')) consume('-');
    if (!isDigit()) return false;
    while (isDigit()) ++p_;
  }
  if (plain && intDigits <= 15) {
    // Exact: every integer of up to 15 digits is a double.
    const double d = static_cast<double>(integer);
    out.data_ = negative ? -d : d;
    return true;
  }
  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(p_);
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; the decimal exponent of the first
    // significant digit tells them apart (strtod would, but it follows the C locale).
    if (!isTooSmall(std::string_view(first, last - first))) return false;
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  out.data_ = d;
  return true;
}

bool Builder::parseHex4(uint32_t& out) {
  if (end_ - p_ < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p_[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  p_ += 4;
  out = v;
  return true;
}

bool Builder::parseString(std::string& out) {
  if (!consume('"')) return false;
  // Bytes that need no decoding are copied in runs.
  const unsigned char* run = p_;
  auto flush = [&] {
    if (p_ != run) out.append(reinterpret_cast<const char*>(run), p_ - run);
  };
  for (;;) {
    p_ = skipPlain<false>(p_, end_);
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(p_, end_);
      if (n != 0) {
        p_ += n;
        continue;
      }
      flush();
      out += kReplacement;
      run = ++p_;
      continue;
    }
    flush();
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    // A backslash escape.
    ++p_;
    if (p_ == end_) return false;
    const unsigned char e = *p_++;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!parseHex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs only with a directly following low-surrogate escape;
          // otherwise it stands for U+FFFD and what follows is read on its own.
          const unsigned char* save = p_;
          uint32_t low = 0;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, parseHex4(low)) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            p_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return false;
    }
    run = p_;
  }
}

// ---- Value ----

namespace {

constexpr int kRecursionBudget = 64;

bool hasChildren(const Value& v) {
  return (v.isList() && !v.asList().empty()) || (v.isObject() && !v.asObject().empty());
}

// Empties `v`: child containers up to a small fixed depth are emptied on the spot (a few stack
// frames at most); deeper ones are moved to `pending` to be emptied by the caller's loop.
void emptyOut(Value& v, int budget, std::vector<Value>& pending) {
  auto handle = [&](Value& child) {
    if (!hasChildren(child)) return;
    if (budget > 0) {
      emptyOut(child, budget - 1, pending);
    } else {
      pending.push_back(std::move(child));
    }
  };
  if (v.isList()) {
    for (Value& child : v.asList()) handle(child);
    v.asList().clear();
  } else if (v.isObject()) {
    for (auto& member : v.asObject()) handle(member.second);
    v.asObject().clear();
  }
}

}  // namespace

void Value::releaseChildrenIteratively() {
  if (!hasChildren(*this)) return;
  std::vector<Value> pending;
  emptyOut(*this, kRecursionBudget, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    emptyOut(v, kRecursionBudget, pending);
  }
}

Value::~Value() { releaseChildrenIteratively(); }  // NOLINT(bugprone-exception-escape)

Value& Value::operator=(Value&& other) noexcept {  // NOLINT(bugprone-exception-escape)
  if (this == &other) return *this;
  if (isList() || isObject()) {
    // `other` may live inside this value, so the old content goes only after it was taken.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
    other.data_ = std::monostate{};
    return *this;
  }
  data_ = std::move(other.data_);
  other.data_ = std::monostate{};
  return *this;
}

Value::Value(const Value& other) {
  if (!other.isList() && !other.isObject()) {
    data_ = other.data_;
    return;
  }
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->isList()) {
      const List& from = src->asList();
      List& to = dst->data_.emplace<List>(from.size());
      for (size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
    } else if (src->isObject()) {
      const Object& from = src->asObject();
      Object& to = dst->data_.emplace<Object>();
      to.members_.reserve(from.size());
      for (const auto& member : from) to.members_.emplace_back(member.first, Value());
      for (size_t i = 0; i < from.size(); ++i) {
        work.emplace_back(&from.members_[i].second, &to.members_[i].second);
      }
    } else {
      dst->data_ = src->data_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case Kind::kList: {
        const List& la = a->asList();
        const List& lb = b->asList();
        if (la.size() != lb.size()) return false;
        for (size_t i = 0; i < la.size(); ++i) work.emplace_back(&la[i], &lb[i]);
        break;
      }
      case Kind::kObject: {
        const Object& oa = a->asObject();
        const Object& ob = b->asObject();
        if (oa.size() != ob.size()) return false;
        for (size_t i = 0; i < oa.size(); ++i) {
          if (oa.members_[i].first != ob.members_[i].first) return false;
          work.emplace_back(&oa.members_[i].second, &ob.members_[i].second);
        }
        break;
      }
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (a->asBool() != b->asBool()) return false;
        break;
      case Kind::kNumber:
        if (a->asNumber() != b->asNumber()) return false;
        break;
      case Kind::kString:
        if (a->asString() != b->asString()) return false;
        break;
    }
  }
  return true;
}

// ---- Object ----

namespace {

std::vector<Object::Member>::const_iterator lowerBound(const std::vector<Object::Member>& members,
                                                       std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return m.first < k; });
}

}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = lowerBound(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string_view key, Value value) {
  auto it = members_.begin() + (lowerBound(members_, key) - members_.cbegin());
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::string(key), std::move(value));
  }
}

bool Object::erase(std::string_view key) {
  auto it = lowerBound(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// ---- Reading ----

std::optional<Value> parse(std::string_view text) {
  Builder b(text);
  std::optional<Value> v(std::in_place);
  if (!b.parseValue(*v)) return std::nullopt;
  b.skipWhitespace();
  if (!b.atEnd()) return std::nullopt;
  return v;
}

std::optional<Value> parseAsObject(std::string_view text) {
  std::optional<Value> v = parse(text);
  if (!v || !(v->isObject() || v->isNull())) return std::nullopt;
  return v;
}

// ---- Writing ----

namespace {

// The text being written. Checks room once per piece and copies without std::string's
// per-call bookkeeping.
class TextBuffer {
 public:
  TextBuffer() { buf_.resize(256); }
  void put(char c) {
    if (size_ == buf_.size()) grow(1);
    buf_[size_++] = c;
  }
  void put(const char* s, size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    std::memcpy(buf_.data() + size_, s, n);
    size_ += n;
  }
  template <size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }
  void putSpaces(size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    std::memset(buf_.data() + size_, ' ', n);
    size_ += n;
  }
  // Room for `n` more bytes to be written at the pointer returned, then handed to commit().
  char* room(size_t n) {
    if (buf_.size() - size_ < n) grow(n);
    return buf_.data() + size_;
  }
  void commit(const char* end) { size_ = end - buf_.data(); }
  std::string take() {
    buf_.resize(size_);
    return std::move(buf_);
  }

 private:
  void grow(size_t n) { buf_.resize(std::max(buf_.size() * 2, size_ + n)); }
  std::string buf_;
  size_t size_ = 0;
};

// How each ASCII byte is written inside a string: unchanged (length 0) or as its escape.
struct Escape {
  uint8_t length;
  char text[6];
};
constexpr std::array<Escape, 128> makeEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      table[c] = {6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
    }
  }
  table['"'] = {2, {'\\', '"'}};
  table['\\'] = {2, {'\\', '\\'}};
  table['\b'] = {2, {'\\', 'b'}};
  table['\f'] = {2, {'\\', 'f'}};
  table['\n'] = {2, {'\\', 'n'}};
  table['\r'] = {2, {'\\', 'r'}};
  table['\t'] = {2, {'\\', 't'}};
  return table;
}
constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// Writes `s` escaped, without quotes. `s` must not end inside a valid UTF-8 sequence.
void appendEscapedPiece(TextBuffer& out, std::string_view s) {
  // No byte grows to more than six; the sixteen spare bytes let whole blocks be stored ahead.
  char* w = out.room(s.size() * 6 + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (;;) {
    bool special = false;
#if defined(__SSE2__)
    // Store each block of sixteen as it is, then keep only the part before a special byte.
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
      const unsigned mask = specialMask<true>(x);
      if (mask != 0) {
        const int plain = std::countr_zero(mask);
        p += plain;
        w += plain;
        special = true;
        break;
      }
      p += 16;
      w += 16;
    }
#endif
    if (!special) {
      const unsigned char* q = skipPlain<true>(p, end);
      std::memcpy(w, p, q - p);
      w += q - p;
      p = q;
      if (p == end) break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(w, e.text, sizeof e.text);
      w += e.length;
      ++p;
      continue;
    }
    const size_t n = utf8SequenceLength(p, end);
    if (n == 0) {
      w = std::copy_n("\\ufffd", 6, w);
      ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      w = std::copy_n(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, w);
      p += 3;
    } else {
      for (size_t i = 0; i < n; ++i) *w++ = static_cast<char>(*p++);
    }
  }
  out.commit(w);
}

void appendEscaped(TextBuffer& out, std::string_view s) {
  // Room is asked piece by piece: asking for six times a long string at once would grow (and
  // touch) far more memory than the text needs. Pieces end before a byte that starts a
  // character, so no valid UTF-8 sequence is cut.
  constexpr size_t kPiece = size_t{16} << 10;
  out.put('"');
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  while (s.size() > kPiece) {
    size_t n = kPiece;
    while (n > 0 && continues(n)) --n;
    if (n == 0) {  // a piece of nothing but continuation bytes: cut after the run
      n = kPiece;
      while (n < s.size() && continues(n)) ++n;
    }
    appendEscapedPiece(out, s.substr(0, n));
    s.remove_prefix(n);
  }
  appendEscapedPiece(out, s);
  out.put('"');
}

bool appendNumber(TextBuffer& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    if (std::signbit(d)) {
      out.put("-0");
    } else {
      out.put('0');
    }
    return true;
  }
  char text[40];
  char* w = text;
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    // Below 2^53 an integral double's shortest digits are those of the integer itself.
    w = std::to_chars(w, std::end(text), static_cast<int64_t>(d)).ptr;
    out.put(text, w - text);
    return true;
  }
  // Shortest round-trip digits, then laid out as plain decimal or exponent form.
  char sci[32];
  const char* sciEnd =
      std::to_chars(sci, std::end(sci), std::fabs(d), std::chars_format::scientific).ptr;
  char digits[20];
  size_t digitCount = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[digitCount++] = *q;
  }
  int exponent = 0;
  ++q;
  if (*q == '+') ++q;
  std::from_chars(q, sciEnd, exponent);

  if (d < 0) *w++ = '-';
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int intDigits = exponent + 1;
    if (intDigits <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -intDigits; ++i) *w++ = '0';
      w = std::copy(digits, digits + digitCount, w);
    } else if (static_cast<size_t>(intDigits) >= digitCount) {
      w = std::copy(digits, digits + digitCount, w);
      for (size_t i = digitCount; i < static_cast<size_t>(intDigits); ++i) *w++ = '0';
    } else {
      w = std::copy(digits, digits + intDigits, w);
      *w++ = '.';
      w = std::copy(digits + intDigits, digits + digitCount, w);
    }
  } else {
    *w++ = digits[0];
    if (digitCount > 1) {
      *w++ = '.';
      w = std::copy(digits + 1, digits + digitCount, w);
    }
    *w++ = 'e';
    *w++ = exponent < 0 ? '-' : '+';
    // At least two exponent digits, except that e-0N loses its zero; magnitudes written this way
    // have exponents of 21 and above or -7 and below, so only e-7, e-8 and e-9 are one digit.
    w = std::to_chars(w, std::end(text), exponent < 0 ? -exponent : exponent).ptr;
  }
  out.put(text, w - text);
  return true;
}

std::optional<std::string> write(const Value& root, bool indented) {
  struct Frame {
    const Value* container;
    size_t index;
  };
  TextBuffer out;
  ShallowStack<Frame> open;
  auto newline = [&](size_t depth) {
    if (!indented) return;
    out.put('\n');
    out.putSpaces(depth * 2);
  };
  // Writes a scalar or an empty container whole, or opens a non-empty container.
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out.put("null");
        return true;
      case Value::Kind::kBool:
        if (v.asBool()) {
          out.put("true");
        } else {
          out.put("false");
        }
        return true;
      case Value::Kind::kNumber:
        return appendNumber(out, v.asNumber());
      case Value::Kind::kString:
        appendEscaped(out, v.asString());
        return true;
      case Value::Kind::kList:
        if (v.asList().empty()) {
          out.put("[]");
        } else {
          out.put('[');
          open.push({&v, 0});
        }
        return true;
      case Value::Kind::kObject:
        if (v.asObject().empty()) {
          out.put("{}");
        } else {
          out.put('{');
          open.push({&v, 0});
        }
        return true;
    }
    return false;
  };
  if (!begin(root)) return std::nullopt;
  while (!open.empty()) {
    Frame& frame = open.back();
    const bool isObject = frame.container->isObject();
    const size_t size =
        isObject ? frame.container->asObject().size() : frame.container->asList().size();
    if (frame.index == size) {
      open.pop();
      newline(open.size());
      out.put(isObject ? '}' : ']');
      continue;
    }
    if (frame.index > 0) out.put(',');
    newline(open.size());
    const Value* child;
    if (isObject) {
      const auto& member = *(frame.container->asObject().begin() + frame.index);
      appendEscaped(out, member.first);
      if (indented) {
        out.put(": ");
      } else {
        out.put(':');
      }
      child = &member.second;
    } else {
      child = &frame.container->asList()[frame.index];
    }
    ++frame.index;
    if (!begin(*child)) return std::nullopt;
  }
  return out.take();
}

}  // namespace

std::optional<std::string> writeCompact(const Value& value) { return write(value, false); }
std::optional<std::string> writeIndented(const Value& value) { return write(value, true); }

// ---- Typed lookups ----

const std::string& stringValue(const Object& object, std::string_view key) {
  static const std::string kEmpty;
  const Value* v = object.find(key);
  return v && v->isString() ? v->asString() : kEmpty;
}

const Object* objectOrNone(const Object& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->isObject() ? &v->asObject() : nullptr;
}

const List* listOrNone(const Object& object, std::string_view key) {
  const Value* v = object.find(key);
  return v && v->isList() ? &v->asList() : nullptr;
}

// ---- Record decoding ----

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
      if (std::tolower(c) != static_cast<unsigned char>(f)) return false;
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

// Calls `onMember(key, value, rawText)` for each member of the object at the reader's position,
// in text order. A null instead of the object calls nothing. Sets `mismatch` when the value is
// of another kind. False on a syntax error.
template <typename OnMember>
bool forEachMember(Builder& b, size_t depth, bool& mismatch, OnMember onMember) {
  b.skipWhitespace();
  if (!b.peek('{')) {
    Value other;
    if (!b.parseValue(other, depth)) return false;
    if (!other.isNull()) mismatch = true;
    return true;
  }
  if (depth + 1 > kMaxDepth) return false;
  b.consume('{');
  b.skipWhitespace();
  if (b.consume('}')) return true;
  for (;;) {
    b.skipWhitespace();
    std::string key;
    if (!b.parseString(key)) return false;
    b.skipWhitespace();
    if (!b.consume(':')) return false;
    b.skipWhitespace();
    const char* start = b.position();
    Value value;
    if (!b.parseValue(value, depth + 1)) return false;
    if (!onMember(key, value, std::string_view(start, b.position() - start))) mismatch = true;
    b.skipWhitespace();
    if (b.consume(',')) continue;
    return b.consume('}');
  }
}

bool fillString(std::string& field, Value& value) {
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  field = value.asString();
  return true;
}

bool fillInteger(int64_t& field, const Value& value, std::string_view raw) {
  if (value.isNull()) return true;
  if (!value.isNumber()) return false;
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return false;
  field = n;
  return true;
}

template <typename Record, typename Fill>
bool decodeRecord(std::string_view text, Record& out, Fill fill) {
  Builder b(text);
  Record work = out;
  bool mismatch = false;
  if (!forEachMember(b, 0, mismatch,
                     [&](const std::string& key, Value& value, std::string_view raw) {
                       return fill(work, key, value, raw);
                     })) {
    return false;
  }
  b.skipWhitespace();
  if (!b.atEnd()) return false;
  out = std::move(work);
  return !mismatch;
}

}  // namespace

bool decodeSessionIndexLine(std::string_view text, SessionIndexLine& out) {
  return decodeRecord(text, out,
                      [](SessionIndexLine& r, const std::string& key, Value& v, std::string_view) {
                        if (matchesField(key, "id")) return fillString(r.id, v);
                        if (matchesField(key, "thread_name")) return fillString(r.thread_name, v);
                        return true;
                      });
}

bool decodeTranscriptLine(std::string_view text, TranscriptLine& out) {
  return decodeRecord(text, out,
                      [](TranscriptLine& r, const std::string& key, Value& v, std::string_view) {
                        if (matchesField(key, "type")) return fillString(r.type, v);
                        if (matchesField(key, "payload")) {
                          if (v.isNull()) {
                            r.payload = Object();
                            return true;
                          }
                          if (!v.isObject()) return false;
                          r.payload = std::move(v.asObject());
                          return true;
                        }
                        return true;
                      });
}

bool decodeCodexHookSpecs(std::string_view text, std::vector<codexHookSpec>& out) {
  Builder b(text);
  std::vector<codexHookSpec> entries;
  bool mismatch = false;
  auto fillEntry = [](codexHookSpec& s, const std::string& key, Value& v, std::string_view raw) {
    if (matchesField(key, "event_name")) return fillString(s.EventName, v);
    if (matchesField(key, "timeout")) return fillInteger(s.Timeout, v, raw);
    if (matchesField(key, "matcher")) {
      if (v.isNull()) {
        s.Matcher.reset();
        return true;
      }
      if (!v.isString()) return false;
      s.Matcher = v.asString();
      return true;
    }
    return true;
  };
  b.skipWhitespace();
  if (b.consume('[')) {
    b.skipWhitespace();
    if (!b.consume(']')) {
      for (;;) {
        codexHookSpec entry;
        if (!forEachMember(b, 1, mismatch,
                           [&](const std::string& key, Value& v, std::string_view raw) {
                             return fillEntry(entry, key, v, raw);
                           })) {
          return false;
        }
        entries.push_back(std::move(entry));
        b.skipWhitespace();
        if (b.consume(',')) continue;
        if (!b.consume(']')) return false;
        break;
      }
    }
  } else {
    Value other;
    if (!b.parseValue(other)) return false;
    if (!other.isNull()) mismatch = true;
  }
  b.skipWhitespace();
  if (!b.atEnd()) return false;
  out = std::move(entries);
  return !mismatch;
}

// ---- Text ----

namespace {

// Byte length of the white-space character starting at `i` (0 when there is none).
size_t spaceAt(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() &&
      (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
       static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
    return 2;
  }
  if (i + 2 >= s.size()) return 0;
  const unsigned char c1 = s[i + 1];
  const unsigned char c2 = s[i + 2];
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&                        // U+2000-200A, U+2028, U+2029, U+202F
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the white-space character that ends just before `end` (0 when there is none).
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t n = spaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace lanternfall::json

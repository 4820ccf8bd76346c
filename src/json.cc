#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lanternfall::json {

namespace {

constexpr size_t kMaxDepth = 10000;

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte there starts none.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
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

constexpr char kReplacement[] = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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

bool lessKey(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

// Sorts freshly read members by key and keeps the last of each run of equal keys.
std::vector<Object::Member> canonicalMembers(std::vector<Object::Member> members) {
  if (std::is_sorted(members.begin(), members.end(), lessKey) &&
      std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.first == b.first;
      }) == members.end()) {
    return members;
  }
  std::stable_sort(members.begin(), members.end(), lessKey);
  std::vector<Object::Member> unique;
  unique.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    unique.push_back(std::move(members[i]));
  }
  return unique;
}

}  // namespace

// Reads JSON text without recursion: containers under construction live on an explicit stack.
class Builder {
 public:
  explicit Builder(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  void skipWhitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  bool peek(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  const char* position() const { return reinterpret_cast<const char*>(p_); }

  // One value, nested at most kMaxDepth - `depth` further levels.
  bool parseValue(Value& out, size_t depth = 0);
  bool parseString(std::string& out);

  static Value finishObject(std::vector<Object::Member> members) {
    Object o;
    o.members_ = canonicalMembers(std::move(members));
    return Value(std::move(o));
  }

 private:
  struct Frame {
    bool isObject;
    List list;
    std::vector<Object::Member> members;
    std::string key;
  };

  bool parseScalar(Value& out);
  bool parseNumber(Value& out);
  bool parseLiteral(const char* word, Value value, Value& out);
  bool parseHex4(uint32_t& out);

  const unsigned char* p_;
  const unsigned char* end_;
};

bool Builder::parseValue(Value& out, size_t depth) {
  std::vector<Frame> stack;
  Value value;
  for (;;) {
    // Read the start of one value: a scalar, an empty container, or the opening of a container.
    skipWhitespace();
    if (p_ == end_) return false;
    bool haveValue = true;
    if (*p_ == '{' || *p_ == '[') {
      const bool isObject = *p_ == '{';
      if (depth + stack.size() + 1 > kMaxDepth) return false;
      ++p_;
      skipWhitespace();
      if (consume(isObject ? '}' : ']')) {
        value = isObject ? Value(Object()) : Value(List());
      } else {
        stack.push_back(Frame{isObject, {}, {}, {}});
        if (isObject) {
          if (!parseString(stack.back().key)) return false;
          skipWhitespace();
          if (!consume(':')) return false;
        }
        haveValue = false;
      }
    } else if (!parseScalar(value)) {
      return false;
    }
    if (!haveValue) continue;

    // Hand the finished value to its container, closing containers as they end.
    for (;;) {
      if (stack.empty()) {
        out = std::move(value);
        return true;
      }
      Frame& frame = stack.back();
      if (frame.isObject) {
        frame.members.emplace_back(std::move(frame.key), std::move(value));
        frame.key.clear();
      } else {
        frame.list.push_back(std::move(value));
      }
      skipWhitespace();
      if (consume(',')) {
        if (frame.isObject) {
          skipWhitespace();
          if (!parseString(frame.key)) return false;
          skipWhitespace();
          if (!consume(':')) return false;
        }
        break;
      }
      if (!consume(frame.isObject ? '}' : ']')) return false;
      value = frame.isObject ? finishObject(std::move(frame.members)) : Value(std::move(frame.list));
      stack.pop_back();
    }
  }
}

bool Builder::parseScalar(Value& out) {
  switch (*p_) {
    case '"': {
      std::string s;
      if (!parseString(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
      return parseLiteral("true", Value(true), out);
    case 'f':
      return parseLiteral("false", Value(false), out);
    case 'n':
      return parseLiteral("null", Value(), out);
    default:
      return parseNumber(out);
  }
}

bool Builder::parseLiteral(const char* word, Value value, Value& out) {
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
  p_ += n;
  out = std::move(value);
  return true;
}

bool Builder::parseNumber(Value& out) {
  const unsigned char* start = p_;
  auto digits = [&] {
    const unsigned char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  };
  consume('-');
  if (consume('0')) {
    // A leading zero stands alone.
  } else if (!digits()) {
    return false;
  }
  if (consume('.') && !digits()) return false;
  if (peek('e') || peek('E')) {
    ++p_;
    if (!consume('+')) consume('-');
    if (!digits()) return false;
  }
  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(p_);
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; the decimal exponent of the first
    // significant digit tells them apart (strtod would, but it follows the C locale).
    if (!isTooSmall(std::string_view(first, last - first))) return false;
    d = *first == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  out = Value(d);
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
  for (;;) {
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    out.append(reinterpret_cast<const char*>(run), p_ - run);
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(p_, end_);
      if (n == 0) {
        out += kReplacement;
        ++p_;
      } else {
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
      continue;
    }
    // A backslash escape.
    ++p_;
    if (p_ == end_) return false;
    const unsigned char e = *p_++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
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
  }
}

// ---- Value ----

namespace {

// Moves the non-empty containers among `v`'s children to `pending` and empties `v`, so that
// destroying `v` never recurses.
void detachChildren(Value& v, std::vector<Value>& pending) {
  if (v.isList()) {
    for (Value& child : v.asList()) {
      if ((child.isList() && !child.asList().empty()) ||
          (child.isObject() && !child.asObject().empty())) {
        pending.push_back(std::move(child));
      }
    }
    v.asList().clear();
  } else if (v.isObject()) {
    for (auto& member : v.asObject()) {
      Value& child = member.second;
      if ((child.isList() && !child.asList().empty()) ||
          (child.isObject() && !child.asObject().empty())) {
        pending.push_back(std::move(child));
      }
    }
    v.asObject().clear();
  }
}

}  // namespace

void Value::releaseChildrenIteratively() {
  const bool hasChildren = (isList() && !asList().empty()) || (isObject() && !asObject().empty());
  if (!hasChildren) return;
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

Value::~Value() { releaseChildrenIteratively(); }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value, so take it out before the old content goes.
    Value taken(std::move(other));
    std::swap(data_, taken.data_);
  }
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
      dst->data_ = List(from.size());
      List& to = dst->asList();
      for (size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
    } else if (src->isObject()) {
      const Object& from = src->asObject();
      Object o;
      o.members_.reserve(from.size());
      for (const auto& member : from) o.members_.emplace_back(member.first, Value());
      dst->data_ = std::move(o);
      Object& to = dst->asObject();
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

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string_view key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    members_.emplace(it, std::string(key), std::move(value));
  }
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// ---- Reading ----

std::optional<Value> parse(std::string_view text) {
  Builder b(text);
  Value v;
  if (!b.parseValue(v)) return std::nullopt;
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

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' &&
           *p != '>' && *p != '&') {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(p, end);
      if (n == 0) {
        out += "\\ufffd";
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control bytes and < > &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

bool appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  // Shortest round-trip digits, then laid out as plain decimal or exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf, end - buf);
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  if (negative) out += '-';
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int intDigits = exponent + 1;
    if (intDigits <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-intDigits), '0');
      out += digits;
    } else if (static_cast<size_t>(intDigits) >= digits.size()) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
    return true;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int absExp = exponent < 0 ? -exponent : exponent;
  if (absExp < 10 && exponent >= 0) out += '0';  // e-0N loses its zero, e+0N keeps it
  out += std::to_string(absExp);
  return true;
}

std::optional<std::string> write(const Value& root, bool indented) {
  struct Frame {
    const Value* container;
    size_t index;
  };
  std::string out;
  std::vector<Frame> stack;
  auto newline = [&](size_t depth) {
    if (!indented) return;
    out += '\n';
    out.append(depth * 2, ' ');
  };
  // Writes a scalar or an empty container whole, or opens a non-empty container.
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull: out += "null"; return true;
      case Value::Kind::kBool: out += v.asBool() ? "true" : "false"; return true;
      case Value::Kind::kNumber: return appendNumber(out, v.asNumber());
      case Value::Kind::kString: appendEscaped(out, v.asString()); return true;
      case Value::Kind::kList:
        if (v.asList().empty()) {
          out += "[]";
        } else {
          out += '[';
          stack.push_back({&v, 0});
        }
        return true;
      case Value::Kind::kObject:
        if (v.asObject().empty()) {
          out += "{}";
        } else {
          out += '{';
          stack.push_back({&v, 0});
        }
        return true;
    }
    return false;
  };
  if (!begin(root)) return std::nullopt;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const bool isObject = frame.container->isObject();
    const size_t size =
        isObject ? frame.container->asObject().size() : frame.container->asList().size();
    if (frame.index == size) {
      stack.pop_back();
      newline(stack.size());
      out += isObject ? '}' : ']';
      continue;
    }
    if (frame.index > 0) out += ',';
    newline(stack.size());
    const Value* child;
    if (isObject) {
      const auto& member = *(frame.container->asObject().begin() + frame.index);
      appendEscaped(out, member.first);
      out += indented ? ": " : ":";
      child = &member.second;
    } else {
      child = &frame.container->asList()[frame.index];
    }
    ++frame.index;
    if (!begin(*child)) return std::nullopt;
  }
  return out;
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
  if (!forEachMember(b, 0, mismatch, [&](const std::string& key, Value& value,
                                         std::string_view raw) { return fill(work, key, value, raw); })) {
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
  std::vector<codexHookSpec> specs;
  bool mismatch = false;
  auto fillSpec = [](codexHookSpec& s, const std::string& key, Value& v, std::string_view raw) {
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
        codexHookSpec spec;
        if (!forEachMember(b, 1, mismatch, [&](const std::string& key, Value& v,
                                                std::string_view raw) {
              return fillSpec(spec, key, v, raw);
            })) {
          return false;
        }
        specs.push_back(std::move(spec));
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
  out = std::move(specs);
  return !mismatch;
}

// ---- Text ----

namespace {

// Byte length of the white-space character starting at `i` (0 when there is none).
size_t spaceAt(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                        static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
    return 2;
  }
  if (i + 2 >= s.size()) return 0;
  const unsigned char c1 = s[i + 1];
  const unsigned char c2 = s[i + 2];
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
  if (c == 0xE2 && c1 == 0x80 &&  // U+2000-200A, U+2028, U+2029, U+202F
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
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

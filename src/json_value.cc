#include <algorithm>

#include "json.h"

namespace lanternfall::json {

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

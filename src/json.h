// JSON values and their two text forms (compact for the wire, indented for settings files).
#ifndef LANTERNFALL_JSON_H_
#define LANTERNFALL_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternfall::json {

class Value;
using List = std::vector<Value>;

/// A table from keys to values, each key once, kept sorted by the unsigned byte order of the keys
/// (the order the writer needs), so lookups are binary searches.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Inserts or replaces the member `key`.
  void set(std::string_view key, Value value);
  /// Removes `key`; false when it was absent.
  bool erase(std::string_view key);
  void clear();

  size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  std::vector<Member>::iterator begin() { return members_.begin(); }
  std::vector<Member>::iterator end() { return members_.end(); }

 private:
  friend class Value;
  friend class Builder;
  std::vector<Member> members_;
};

/// One JSON value. Copying, writing and destroying never recurse, so trees nested 10000 deep are
/// safe on any thread's stack.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kList, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double n) : data_(n) {}
  Value(int n) : data_(static_cast<double>(n)) {}
  Value(int64_t n) : data_(static_cast<double>(n)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Object o) : data_(std::move(o)) {}

  Value(const Value& other);
  Value& operator=(const Value& other);
  // Tearing down a tree deeper than 64 levels takes a little heap; should that allocation fail,
  // the process ends, as with any allocation failure inside a destructor.
  Value(Value&& other) noexcept  // NOLINT(bugprone-exception-escape)
      : data_(std::move(other.data_)) {
    other.data_ = std::monostate{};
  }
  Value& operator=(Value&& other) noexcept;  // NOLINT(bugprone-exception-escape)
  ~Value();                                  // NOLINT(bugprone-exception-escape)

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isBool() const { return kind() == Kind::kBool; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isString() const { return kind() == Kind::kString; }
  bool isList() const { return kind() == Kind::kList; }
  bool isObject() const { return kind() == Kind::kObject; }

  // Accessors; calling one for another kind is a programming error.
  bool asBool() const { return std::get<bool>(data_); }
  double asNumber() const { return std::get<double>(data_); }
  const std::string& asString() const { return std::get<std::string>(data_); }
  const List& asList() const { return std::get<List>(data_); }
  List& asList() { return std::get<List>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

  bool operator==(const Value& other) const;

 private:
  friend class Builder;
  void releaseChildrenIteratively();
  std::variant<std::monostate, bool, double, std::string, List, Object> data_;
};

// Defined here, where Value is complete.
inline void Object::clear() { members_.clear(); }
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

/// Strict RFC 8259 reading; none on any syntax error, nesting deeper than 10000 or a number too
/// large for a double.
std::optional<Value> parse(std::string_view text);

/// Parse as object: a value that is an object, or null for a top-level null; none on failure and
/// for any other kind of top-level value.
std::optional<Value> parseAsObject(std::string_view text);

/// Where `parse` refuses `text`: the offset of the first byte that cannot go on a JSON text (the
/// text's size when it ends before its value does); none when `parse` takes it. For messages that
/// point a user at the fault in a file they edit.
std::optional<size_t> refusedAt(std::string_view text);

/// The compact text; none only for a number that is not finite.
std::optional<std::string> writeCompact(const Value& value);
/// The indented text (two spaces a level, no final line feed); none only for a non-finite number.
std::optional<std::string> writeIndented(const Value& value);

/// The member if it is a string, else the empty string.
const std::string& stringValue(const Object& object, std::string_view key);
/// The member if it is an object, else none.
const Object* objectOrNone(const Object& object, std::string_view key);
/// The member if it is a list, else none.
const List* listOrNone(const Object& object, std::string_view key);

// Record decoding: member names match exactly, else without regard to case; the last matching
// member wins; null leaves a field as it is. Returns false on a syntax error, on a top-level value
// that is neither an object nor null, and after any type mismatch (fields decoded before and
// after the mismatch are still filled).

/// One line of Codex's session index.
struct SessionIndexLine {
  std::string id;
  std::string thread_name;
};
bool decodeSessionIndexLine(std::string_view text, SessionIndexLine& out);

/// One line of a Codex session transcript.
struct TranscriptLine {
  std::string type;
  Object payload;
};
bool decodeTranscriptLine(std::string_view text, TranscriptLine& out);

/// `text` without leading and trailing white space as Unicode defines it (ASCII space, tab, line
/// feed, vertical tab, form feed, carriage return, U+0085, U+00A0 and the Unicode space
/// separators).
std::string_view trimSpace(std::string_view text);

}  // namespace lanternfall::json

namespace lanternfall {

/// One entry of the Codex hook manifest. An absent matcher differs from an empty one.
struct codexHookSpec {
  std::string EventName;
  int64_t Timeout = 0;
  std::optional<std::string> Matcher;
};

namespace json {
/// A list of manifest entries; a top-level null gives an empty list.
bool decodeCodexHookSpecs(std::string_view text, std::vector<codexHookSpec>& out);
}  // namespace json

}  // namespace lanternfall

#endif  // LANTERNFALL_JSON_H_

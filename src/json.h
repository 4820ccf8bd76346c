// JSON values and their two text forms (compact for the wire, indented for settings files).
#ifndef LANTERNFALL_JSON_H_
#define LANTERNFALL_JSON_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// Record decoding fills the fields of a record from the members of an object. A member takes the
// field of its name, matched exactly, else without regard to case (simple case folding); the last
// matching member wins; members that match no field are skipped. Null leaves a string or an
// integer field as it is, resets an optional string and empties an object. Decoding fails on a
// syntax error, on a top-level value that is neither an object nor null (a top-level null fills
// nothing), and after any member whose kind does not fit its field (the fields before and after
// it are still filled).

/// One field of a record: the member name it takes, and where its value goes. An integer takes a
/// number written without fraction and exponent, within the signed 64-bit range.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, std::optional<std::string>*, Object*> into;
};
/// Fills `fields` from the object that `text` holds.
bool decodeRecord(std::string_view text, std::initializer_list<Field> fields);
/// Fills one record for each element of the list that `text` holds: `add` appends a record and
/// gives its fields. A null element leaves its record empty; a top-level null adds none. A text
/// that does not read, or holds neither a list nor null, fails before any call of `add`.
bool decodeRecordList(std::string_view text, const std::function<std::vector<Field>()>& add);

/// `text` without leading and trailing white space as Unicode defines it (ASCII space, tab, line
/// feed, vertical tab, form feed, carriage return, U+0085, U+00A0 and the Unicode space
/// separators).
std::string_view trimSpace(std::string_view text);

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_H_

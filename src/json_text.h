// Pieces shared by the JSON readers and writers: decoding and escaping strings, numbers, and the
// output buffer. Internal to the json unit.
#ifndef LANTERNFALL_JSON_TEXT_H_
#define LANTERNFALL_JSON_TEXT_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "json_scan.h"

namespace lanternfall::json {

class Value;

namespace text {

void appendUtf8(std::string& out, uint32_t cp);

/// The code point of the \u escape at `p` (pointing at the backslash of a validated escape),
/// pairing a high surrogate with a directly following low-surrogate escape; U+FFFD for a
/// surrogate that pairs with none. Advances `p` past what was used.
uint32_t readUnicodeEscape(const unsigned char*& p, const unsigned char* end);

/// The bytes between the quotes of a string that reading accepted, with escapes and invalid
/// UTF-8 decoded, appended to `out`. `validUtf8`: reading found no byte outside a valid UTF-8
/// sequence, so only escapes need decoding.
void decodeString(std::string_view raw, std::string& out, bool validUtf8);

/// The double that a number token (already checked against the grammar) stands for: the
/// nearest one, zero with its sign for magnitudes too small; false for magnitudes too large.
bool readNumber(std::string_view token, double& out);

/// The text being written. Checks room once per piece and copies without std::string's
/// per-call bookkeeping; its memory is never zero-filled.
class TextBuffer {
 public:
  explicit TextBuffer(size_t initial = 256) {
    if (initial > 0) grow(initial);
  }
  void put(char c) {
    if (bytes_.size() == bytes_.capacity()) grow(1);
    bytes_.data()[bytes_.size()] = c;
    bytes_.resize(bytes_.size() + 1);
  }
  void put(const char* s, size_t n) {
    std::memcpy(room(n), s, n);
    bytes_.resize(bytes_.size() + n);
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  template <size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }
  void putSpaces(size_t n) {
    std::memset(room(n), ' ', n);
    bytes_.resize(bytes_.size() + n);
  }
  // Room for `n` more bytes to be written at the pointer returned, then handed to commit().
  char* room(size_t n) {
    if (bytes_.capacity() - bytes_.size() < n) grow(n);
    return bytes_.data() + bytes_.size();
  }
  void commit(const char* end) { bytes_.resize(static_cast<size_t>(end - bytes_.data())); }
  /// The end of the room there is.
  const char* limit() { return bytes_.data() + bytes_.capacity(); }
  std::string_view view() const { return bytes_.view(); }
  std::string take() const { return std::string(bytes_.view()); }

 private:
  void grow(size_t n) {
    if (!bytes_.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + n))) {
      throw std::bad_alloc();
    }
  }
  Bytes bytes_;
};

/// Writes `s` as a quoted JSON string, escaping by the writing rules.
void appendEscaped(TextBuffer& out, std::string_view s);
/// Writes at `w`, without quotes, the string whose bytes between the quotes as read are `raw`
/// (validated by reading), exactly as appendEscaped writes the decoded string, without decoding
/// it first. Needs room for what the written form can be (see Tape::growth) and sixteen bytes
/// more; returns the end.
char* putTranscoded(char* w, std::string_view raw);
/// putTranscoded for a text whose only bytes to change are < > &: its escapes are all written as
/// they stand and its characters are valid UTF-8 other than U+2028 and U+2029. Reads up to
/// `limit` (the end of the text `raw` lies in) and needs kWriteSlack bytes of room more.
char* putHtmlEscaped(char* w, std::string_view raw, const char* limit);
/// The longest text of a finite number: -1.7976931348623157e+308.
inline constexpr size_t kLongestNumber = 24;
/// Writes a finite number at `w`, which has room for kLongestNumber bytes; returns the end.
char* putNumber(char* w, double d);
/// Writes a number; false when it is not finite.
bool appendNumber(TextBuffer& out, double d);
/// Writes a value tree in the compact or the indented form; false for a non-finite number.
bool appendValue(TextBuffer& out, const Value& value, bool indented);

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

}  // namespace text
}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_TEXT_H_

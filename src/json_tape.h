// The flat form every JSON text is read into: one node per value in text order, strings and
// numbers left as spans of the text. Trees, records and documents are all built from it, so the
// reading rules live in one place. Internal to the json unit.
#ifndef LANTERNFALL_JSON_TAPE_H_
#define LANTERNFALL_JSON_TAPE_H_

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_flags.h"

namespace lanternfall::json {

class Value;

// kSpan: a list or object read for writing whose compact form is its own text with < > & escaped
// (compact text, keys in order, every string and number written as it stands); what it holds has
// no nodes.
enum class NodeKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kList, kObject, kSpan };

inline constexpr uint32_t kNone = UINT32_MAX;

struct Node {
  // Strings, numbers and spans: where their text starts (strings: past the opening quote).
  // Containers: the index one past their last descendant.
  uint32_t at = 0;
  // Strings, numbers and spans: the length of their text. Containers: the members written (an
  // object's keys counted once).
  uint32_t length = 0;
  // Strings: the index of the decoded text in `Tape::decoded`, or kNone. Numbers: the index of
  // the value in `Tape::numbers`, or kNone when the text is a short integer written back as it
  // stands. Objects: where their key order starts in `Tape::order`, or kNone when text order
  // already is key order.
  uint32_t extra = kNone;
  NodeKind kind = NodeKind::kNull;
  uint8_t flags = 0;
};

// Object flag, in tapes read for writing: its members are kSpan nodes, `"key":value`, in order.
inline constexpr uint8_t kMemberSpans = 32;

// The nodes of a tape: a growing array whose memory is not filled before it is used, so that
// room reserved for a large text costs nothing until nodes are added.
class Nodes {
 public:
  Nodes() = default;
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;
  Nodes(Nodes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Nodes& operator=(Nodes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Nodes() { std::free(data_); }

  Node& operator[](size_t i) { return data_[i]; }
  const Node& operator[](size_t i) const { return data_[i]; }
  Node* data() { return data_; }
  const Node* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void reserve(size_t capacity);
  /// Maps the pages of nodes [from, to) of the capacity at once (see prefaultPages).
  void prefault(size_t from, size_t to);
  /// Adds a node of `kind` (all else zero, `extra` kNone); returns its index.
  uint32_t push(NodeKind kind) {
    if (size_ == capacity_) [[unlikely]]
      reserve(capacity_ < 8 ? 16 : 2 * capacity_);
    data_[size_] = Node{0, 0, kNone, kind, 0};
    return static_cast<uint32_t>(size_++);
  }
  /// Marks the first `size` nodes (at most the capacity) as added, or drops those after them.
  void resize(size_t size) { size_ = size; }

 private:
  Node* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Tape {
  std::string_view text;
  Nodes nodes;
  // Key node indices of the objects whose keys do not stand in order in the text: sorted, and
  // the last of equal keys only.
  std::vector<uint32_t> order;
  std::vector<double> numbers;
  // Decoded keys (and strings looked up later) that differ from their text; each on the heap of
  // its own, so views of them stay valid while more are added.
  std::vector<std::unique_ptr<std::string>> decoded;
  // How many bytes the compact form may have beyond the text's size: escapes that grow, numbers
  // written longer. Lets a writer size its buffer once.
  size_t growth = 0;

  [[gnu::always_inline]] std::string_view span(uint32_t i) const {
    return std::string_view(text.data() + nodes[i].at, nodes[i].length);
  }
  /// The index after node `i` and all it holds.
  [[gnu::always_inline]] uint32_t next(uint32_t i) const {
    const Node& n = nodes[i];
    return n.kind == NodeKind::kList || n.kind == NodeKind::kObject ? n.at : i + 1;
  }
  /// The decoded text of string node `i`; decodes and keeps it on first use.
  std::string_view string(uint32_t i);
  /// Appends the decoded text of string node `i` to `out`.
  void decode(uint32_t i, std::string& out) const;
  /// A key's decoded text (decoded while reading).
  [[gnu::always_inline]] std::string_view key(uint32_t i) const {
    return nodes[i].flags & kPlain ? span(i) : std::string_view(*decoded[nodes[i].extra]);
  }
  double number(uint32_t i) const;
  /// Keeps a number read from the text; returns its index in `numbers`.
  uint32_t keepNumber(double d);
  /// Adds a key node to `order`.
  void keepInOrder(uint32_t key);
};

/// The members of a container in written order: list elements in text order, object members in
/// key order with the last of equal keys. Yields value nodes; an object member's key node is the
/// one before its value.
class Children {
 public:
  Children() = default;
  Children(const Tape& tape, uint32_t container)
      : tape_(&tape),
        position_(container + 1),
        left_(tape.nodes[container].length),
        object_(tape.nodes[container].kind == NodeKind::kObject) {
    if (object_ && tape.nodes[container].extra != kNone) {
      sorted_ = true;
      position_ = tape.nodes[container].extra;
    }
  }
  bool done() const { return left_ == 0; }
  uint32_t next() {
    --left_;
    if (sorted_) return tape_->order[position_++] + 1;
    const uint32_t value = object_ ? position_ + 1 : position_;
    position_ = tape_->next(value);
    return value;
  }

 private:
  const Tape* tape_ = nullptr;
  uint32_t position_ = 0;  // the next node, or the next place in Tape::order
  uint32_t left_ = 0;
  bool object_ = false;
  bool sorted_ = false;  // walking Tape::order
};

/// The value tree of node `i` and all it holds.
Value valueAt(const Tape& tape, uint32_t i);

/// Byte order of two keys (unsigned bytes; a prefix first). Eight bytes at a time, as most keys
/// are short and many share a beginning.
[[gnu::always_inline]] inline int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_TAPE_H_

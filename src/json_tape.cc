#include "json_tape.h"

#include <algorithm>

#include "bytes.h"
#include "json_text.h"

namespace lanternfall::json {

void Nodes::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity * sizeof(Node));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<Node*>(grown);
  capacity_ = capacity;
}

void Nodes::prefault(size_t from, size_t to) {
  prefaultPages(data_, from * sizeof(Node), std::min(to, capacity_) * sizeof(Node));
}

uint32_t Tape::keepNumber(double d) {
  numbers.push_back(d);
  return static_cast<uint32_t>(numbers.size() - 1);
}

void Tape::keepInOrder(uint32_t key) { order.push_back(key); }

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

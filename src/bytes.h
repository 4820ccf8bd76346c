// A byte buffer on the heap that is never zero-filled, so that reading or writing a large text
// touches no more memory than the text itself.
#ifndef LANTERNFALL_BYTES_H_
#define LANTERNFALL_BYTES_H_

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace lanternfall {

/// Owns its bytes; move-only. Grows in place where the allocator can (large blocks are remapped,
/// not copied).
class Bytes {
 public:
  /// Room for `capacity` bytes in all (and a buffer, even for none); false (and unchanged) when
  /// memory runs out.
  bool reserve(size_t capacity) {
    if (capacity <= capacity_ && data_ != nullptr) return true;
    capacity = std::max(capacity, capacity_);
    void* grown = std::realloc(data_.get(), std::max<size_t>(capacity, 1));
    if (grown == nullptr) return false;
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
    return true;
  }
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  /// Marks the first `size` bytes (at most the capacity) as written.
  void resize(size_t size) { size_ = size; }
  std::string_view view() const { return std::string_view(data_.get(), size_); }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace lanternfall

#endif  // LANTERNFALL_BYTES_H_

// A byte buffer on the heap that is never zero-filled, so that reading or writing a large text
// touches no more memory than the text itself.
#ifndef LANTERNFALL_BYTES_H_
#define LANTERNFALL_BYTES_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace lanternfall {

/// Below this many bytes, a text's pages are left to be mapped as they are written (see
/// Bytes::prefault).
inline constexpr size_t kPrefaultAtLeast = size_t{64} << 10;

/// Has the kernel map the pages wholly inside bytes [from, to) of `base` at once, where it can
/// (MADV_POPULATE_WRITE, Linux 5.14): left to be mapped as they are first written, each page traps
/// on its own, which costs far more than writing it (tens of microseconds a page on virtual
/// machines). Worth it for large buffers only: it is one system call. Where the kernel cannot, the
/// pages are mapped as they are written, as before.
inline void prefaultPages(void* base, size_t from, size_t to) {
#if defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<uintptr_t>(::getpagesize());
  const auto start = reinterpret_cast<uintptr_t>(base);
  const uintptr_t first = (start + from + page - 1) & ~(page - 1);
  const uintptr_t last = (start + to) & ~(page - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#else
  (void)base;
  (void)from;
  (void)to;
#endif
}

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
  /// Maps the pages wholly inside bytes [from, to) of the capacity at once (see prefaultPages).
  void prefault(size_t from, size_t to) {
    prefaultPages(data_.get(), from, std::min(to, capacity_));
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

// libFuzzer target for the bounded tail read and the walks over it. The first byte picks the
// window limit and the walker's chunk size; the rest is the file. The tail read must give the
// whole lines of the window exactly as a plain in-memory reading of the rules does, the title
// walk must not trip over any of them, and the backward line walk must see exactly the lines of
// a whole-file split.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codex.h"
#include "cursor.h"
#include "fd.h"

namespace {

using lanternfall::Fd;

// The window rules applied to bytes in memory.
std::optional<std::string> expectedTail(std::string_view file, int64_t limit) {
  if (file.empty()) return std::nullopt;
  const size_t start = static_cast<int64_t>(file.size()) > limit ? file.size() - limit : 0;
  std::string_view data = file.substr(start);
  if (start > 0) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    data.remove_prefix(nl + 1);
  }
  if (data.empty()) return std::nullopt;
  if (data.back() != '\n') {
    const size_t nl = data.rfind('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    data = data.substr(0, nl + 1);
  }
  return std::string(data);
}

int fileFd() {
  static const int fd = ::memfd_create("tail", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const int64_t limit = 1 + bytes[0] % 64;
  const size_t chunk = 1 + bytes[0] / 64;
  const std::string_view file(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const int fd = fileFd();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (!file.empty() &&
      ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }

  std::optional<std::string> tail = lanternfall::readCompleteTail(Fd(::dup(fd)), limit);
  if (tail != expectedTail(file, limit)) std::abort();
  if (tail && (tail->empty() || tail->back() != '\n')) std::abort();
  if (tail) {
    lanternfall::codexThreadTitleFromTail(*tail, "t");
    lanternfall::codexThreadTitleFromTail(*tail, "");
  }

  std::vector<std::string_view> want;
  for (size_t begin = 0;;) {
    const size_t nl = file.find('\n', begin);
    want.push_back(
        file.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin));
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  size_t next = want.size();
  const bool ok = lanternfall::walkLinesFromEnd(
      fd, static_cast<int64_t>(file.size()),
      [&](std::string_view line) {
        if (next == 0 || line != want[--next]) std::abort();
        return true;
      },
      chunk);
  if (!ok || next != 0) std::abort();
  return 0;
}

#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace lanternfall {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// A descriptor the caller left non-blocking: wait until it is ready instead of failing.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The size a regular file claims, as a first capacity to read it into; 0 when unknown.
size_t sizeHint(int fd) {
  struct stat st;
  constexpr off_t kReserveHintLimit = off_t{256} << 20;  // a sparse file may claim terabytes
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= kReserveHintLimit) {
    return static_cast<size_t>(st.st_size);
  }
  return 0;
}

}  // namespace

Fd TempFile::create(const std::string& prefix, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix + std::to_string(attempt);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
    if (fd) {
      path_ = std::move(path);
      return fd;
    }
    if (errno != EEXIST) return Fd();
  }
  return Fd();  // errno is EEXIST
}

void TempFile::unlinkPath() const { ::unlink(path_.c_str()); }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// One read of at most `size` bytes, waiting where the caller left the descriptor non-blocking;
// the count read, 0 at the end, -1 on an error.
ssize_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN)) continue;
    return -1;
  }
}

// The rest of a text longer than a small buffer, appended to `out` from a large one.
[[gnu::noinline]] std::optional<std::string> readRestToEnd(int fd, std::string out) {
  if (const size_t hint = sizeHint(fd); hint > out.size()) out.reserve(hint + 1);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> readToEnd(int fd) {
  // Appending from a fixed buffer lets the string grow geometrically without zero-filling spare
  // capacity, so a large input touches little more memory than its own size. A short text (a
  // process's status line, most settings files) goes through a small buffer and no question about
  // the file's size: reading it maps no fresh stack, which costs more than the read on virtual
  // machines.
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) == sizeof buffer) return readRestToEnd(fd, std::move(out));
  }
}

std::optional<Bytes> readInput(int fd) {
  // Read in place, so the bytes are neither copied nor zero-filled on the way.
  Bytes out;
  const size_t hint = sizeHint(fd);
  const size_t capacity = hint > 0 ? hint + 1 : size_t{64} << 10;  // + 1: the end shows at once
  // A large input's pages are mapped ahead of the reads, at once rather than one by one as read()
  // fills them: a file's whole size, a pipe's a stretch at a time once it proves large (its size
  // is unknown), so that little more is mapped than filled.
  const size_t stretch = hint > 0 ? capacity : size_t{256} << 10;
  size_t mapped = 0;
  for (;;) {
    if (out.size() == out.capacity() && !out.reserve(std::max(capacity, out.capacity() * 2))) {
      return std::nullopt;  // too large for memory
    }
    if (out.size() >= mapped) {
      mapped = std::min(out.capacity(), out.size() + stretch);
      if (std::max(hint, out.size()) >= kPrefaultAtLeast) out.prefault(out.size(), mapped);
    }
    const ssize_t n = readSome(fd, out.data() + out.size(), mapped - out.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.resize(out.size() + static_cast<size_t>(n));
  }
}

std::optional<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return readToEnd(fd.get());
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOrEmpty(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void ignoreSigpipe() { (void)::signal(SIGPIPE, SIG_IGN); }

void fillStandardDescriptors() {
  // One question for the three: poll marks a closed descriptor POLLNVAL.
  pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const bool polled = ::poll(standard, 3, 0) >= 0;
  for (int fd = 0; fd <= 2; ++fd) {
    const bool closed = polled ? (standard[fd].revents & POLLNVAL) != 0
                               : ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open() returns the lowest free descriptor, which is this one; anything else is let go.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace lanternfall

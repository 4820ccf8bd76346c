// File descriptors and the small set of POSIX calls built on them.
#ifndef LANTERNFALL_FD_H_
#define LANTERNFALL_FD_H_

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"

namespace lanternfall {

/// Owns one file descriptor and closes it on every way out. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void close();

 private:
  int fd_ = -1;
};

/// A new file to be renamed into place: its name is unlinked when this goes, unless kept.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) unlinkPath();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  /// After the rename: the name is the file's now.
  void keep() { path_.clear(); }

  /// Creates a file named `prefix` and a number, for writing, with `mode` under the umask; never
  /// one that exists, nor through a link planted under that name. An empty Fd (errno set) when
  /// none can be made.
  Fd create(const std::string& prefix, unsigned mode);

 private:
  void unlinkPath() const;
  std::string path_;
};

/// Writes all of `data`, retrying short writes and EINTR and waiting out EAGAIN; false on any
/// failure (EPIPE included: SIGPIPE is ignored process-wide).
bool writeAll(int fd, std::string_view data);
/// Reads `fd` to its end (waiting when it is non-blocking); none on a read error.
std::optional<std::string> readToEnd(int fd);
/// readToEnd into a buffer that is read in place; none on a read error or when memory runs out.
std::optional<Bytes> readInput(int fd);
/// The whole content of the file at `path`; none when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);
/// The target of the symbolic link at `path`; none when it cannot be read.
std::optional<std::string> readLink(const std::string& path);

/// The value of an environment variable; none when it is unset.
std::optional<std::string> getEnv(const char* name);
/// The value of an environment variable; empty when it is unset or empty.
std::string envOrEmpty(const char* name);

/// Makes writes to closed pipes and sockets fail with EPIPE instead of killing the process.
void ignoreSigpipe();
/// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no socket opened
/// later takes their place (and receives what was meant for stdout).
void fillStandardDescriptors();

}  // namespace lanternfall

#endif  // LANTERNFALL_FD_H_

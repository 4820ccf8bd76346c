// Running a helper program: taking what it prints, or speaking with it line by line.
#ifndef LANTERNFALL_PROCESS_H_
#define LANTERNFALL_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "net.h"

namespace lanternfall {

/// Runs `program` with `args` (args[0] its name), stdin and stderr on /dev/null, and returns its
/// standard output when it exits with 0. None when it cannot start, fails, is still running after
/// `limit` or prints `maxOutput` bytes or more (then it is killed).
std::optional<std::string> captureOutput(const std::string& program, std::vector<std::string> args,
                                         std::chrono::nanoseconds limit, size_t maxOutput);

/// A program started with its stdin on a pipe of ours (non-blocking on our side) and our own
/// stdout and stderr; none when it cannot start.
struct FedProcess {
  pid_t pid = -1;
  Fd input;
};
std::optional<FedProcess> startFed(const std::string& program, std::vector<std::string> args);
/// Waits for `pid` to end; its exit status as a shell reports it (128 + the signal that ended it).
int waitExitStatus(pid_t pid);

/// A helper program spoken to one line at a time over its stdin and stdout (stderr goes to
/// /dev/null), all before one deadline. It runs in a process group of its own, which is killed
/// and reaped when the channel goes, so nothing it started outlives it.
class HelperChannel {
 public:
  /// Starts `program` with `args` (args[0] its name); none when it cannot start.
  static std::optional<HelperChannel> start(const std::string& program,
                                            std::vector<std::string> args,
                                            Clock::time_point deadline);
  HelperChannel(HelperChannel&& other) noexcept;
  HelperChannel& operator=(HelperChannel&&) = delete;
  HelperChannel(const HelperChannel&) = delete;
  HelperChannel& operator=(const HelperChannel&) = delete;
  ~HelperChannel();

  /// Writes `line` and a line feed; false on an error or when the deadline passes.
  bool sendLine(std::string_view line);
  /// The next line it prints, without the line feed; none at the end of its output, on an error,
  /// when the deadline passes (then timedOut() says so), or past `kMaxLine` bytes.
  std::optional<std::string> readLine();
  bool timedOut() const { return timedOut_; }

  static constexpr size_t kMaxLine = size_t{16} << 20;

 private:
  HelperChannel(pid_t pid, Fd input, Fd output, Clock::time_point deadline)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)), deadline_(deadline) {}

  pid_t pid_ = -1;
  Fd input_;   // its stdin
  Fd output_;  // its stdout
  Clock::time_point deadline_;
  std::string pending_;  // read but not yet returned
  bool timedOut_ = false;
};

}  // namespace lanternfall

#endif  // LANTERNFALL_PROCESS_H_

// Running a helper program and taking what it prints.
#ifndef LANTERNFALL_PROCESS_H_
#define LANTERNFALL_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lanternfall {

/// Runs `program` with `args` (args[0] its name), stdin and stderr on /dev/null, and returns its
/// standard output when it exits with 0. None when it cannot start, fails, is still running after
/// `limit` or prints `maxOutput` bytes or more (then it is killed).
std::optional<std::string> captureOutput(const std::string& program, std::vector<std::string> args,
                                         std::chrono::nanoseconds limit, size_t maxOutput);

}  // namespace lanternfall

#endif  // LANTERNFALL_PROCESS_H_

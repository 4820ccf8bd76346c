// The entry point: mode selection over the command line.
#ifndef LANTERNFALL_MAIN_H_
#define LANTERNFALL_MAIN_H_

#include <string>
#include <string_view>
#include <vector>

namespace lanternfall {

inline constexpr char kVersion[] = "1.4.0";

/// The argument after the first `flag` that has one; empty when there is none.
std::string flagValue(const std::vector<std::string>& args, std::string_view flag);
/// Builds the start-up tables, picks the mode and returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace lanternfall

#endif  // LANTERNFALL_MAIN_H_

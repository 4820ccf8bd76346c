// Reading this program's command line.
#ifndef LANTERNFALL_ARGS_H_
#define LANTERNFALL_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace lanternfall {

/// The argument after the first `flag` that has one; empty when there is none.
std::string flagValue(const std::vector<std::string>& args, std::string_view flag);

}  // namespace lanternfall

#endif  // LANTERNFALL_ARGS_H_

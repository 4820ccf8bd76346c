// Reading this program's command line.
#ifndef LANTERNFALL_ARGS_H_
#define LANTERNFALL_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace lanternfall {

/// The status line's argument that carries the user's own status-line command; setup writes it
/// and uninstall reads it back.
inline constexpr std::string_view kWrapFlag = "--wrap";

/// The argument after the first `flag` that has one; empty when there is none.
std::string flagValue(const std::vector<std::string>& args, std::string_view flag);

}  // namespace lanternfall

#endif  // LANTERNFALL_ARGS_H_

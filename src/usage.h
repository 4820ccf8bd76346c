// -h, --help: how to call this program, in one screen.
#ifndef LANTERNFALL_USAGE_H_
#define LANTERNFALL_USAGE_H_

#include <string_view>

namespace lanternfall {

/// The usage text that --help prints.
extern const std::string_view kUsage;

/// Prints the usage on stdout; 0.
int printUsage();

}  // namespace lanternfall

#endif  // LANTERNFALL_USAGE_H_

// Lexical path operations (no file system access) in the usual Unix sense.
#ifndef LANTERNFALL_PATH_H_
#define LANTERNFALL_PATH_H_

#include <optional>
#include <string>
#include <string_view>

namespace lanternfall {

/// Shortest equivalent path: repeated slashes collapsed, "." removed, ".." resolved against the
/// element before it (and dropped at the root); "." for an empty result.
std::string cleanPath(std::string_view path);
/// Joins the non-empty parts with one slash and cleans the result; "" when all parts are empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
/// The relative path that leads from `base` to `target`, both cleaned first; none when one is
/// absolute and the other is not, or when `base` climbs above what can be known.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);
/// `path` made absolute against the working directory, then cleaned; none when the working
/// directory cannot be had.
std::optional<std::string> absolutePath(std::string_view path);

}  // namespace lanternfall

#endif  // LANTERNFALL_PATH_H_

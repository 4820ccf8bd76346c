#include "path.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

namespace lanternfall {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  const std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (base == target) return ".";
  const bool baseRooted = base[0] == '/';
  const bool targetRooted = target[0] == '/';
  if (baseRooted != targetRooted) return std::nullopt;
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view s(p);
    if (s == "." || s == "/") return parts;
    if (!s.empty() && s[0] == '/') s.remove_prefix(1);
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  const auto b = split(base);
  const auto t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // Climbing out of a ".." in the base would need to know what it names.
  for (size_t k = common; k < b.size(); ++k) {
    if (b[k] == "..") return std::nullopt;
  }
  std::string out;
  for (size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return std::nullopt;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace lanternfall

#include "tty.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <charconv>
#include <vector>

#include "fd.h"

namespace lanternfall {

namespace {

constexpr long long kPtsMajor = 136;

bool isDevPath(const std::string& path) { return path.compare(0, 5, "/dev/") == 0; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string ttyFromFd(int fd) {
  // A pipe or a socket (what an agent gives its hooks) links to no path, and its file system says
  // so for a fraction of the first look into /proc/self/fd. A named pipe has a path: it is read.
  if (struct statfs fs;
      ::fstatfs(fd, &fs) == 0 && (fs.f_type == PIPEFS_MAGIC || fs.f_type == SOCKFS_MAGIC)) {
    return "";
  }
  auto target = readLink("/proc/self/fd/" + std::to_string(fd));
  return target && isDevPath(*target) ? *target : std::string();
}

std::string ttyFromStat(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || stat.size() - close - 1 < 2) return "";
  std::string_view rest = stat.substr(close + 2);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size() && fields.size() < 5) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  if (fields.size() < 5) return "";
  long long ttyNr = 0;
  std::string_view field = fields[4];
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ttyNr);
  if (ec != std::errc() || ptr != field.data() + field.size()) ttyNr = 0;
  if (ttyNr == 0) return "";
  // Linux packs the device number as minor bits 0-7 and 20-31, major bits 8-19.
  const long long major = (ttyNr >> 8) & 0xfff;
  const long long minor = (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00);
  if (major != kPtsMajor) return "";
  return "/dev/pts/" + std::to_string(minor);
}

std::string ttyFromProc(int pid, const std::string& procRoot) {
  const std::string dir = procRoot + "/" + std::to_string(pid);
  auto stdinTarget = readLink(dir + "/fd/0");
  if (stdinTarget && isDevPath(*stdinTarget)) return *stdinTarget;
  auto stat = readFile(dir + "/stat");
  if (!stat) return "";
  return ttyFromStat(*stat);
}

json::Value detectTTY(int parent) {
  std::string sshTty = envOrEmpty("SSH_TTY");
  if (!sshTty.empty()) return json::Value(std::move(sshTty));
  if (std::string t = ttyFromFd(2); !t.empty()) return json::Value(std::move(t));
  if (std::string t = ttyFromProc(parent); !t.empty()) {
    return json::Value(std::move(t));
  }
  Fd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (tty) return json::Value("/dev/tty");
  return json::Value();
}

}  // namespace lanternfall

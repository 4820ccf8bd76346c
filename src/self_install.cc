#include "self_install.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "fd.h"
#include "path.h"
#include "settings.h"

namespace lanternfall {

namespace {

using State = CopyOutcome::State;

constexpr std::string_view kProgram = "lanternfall-hook";

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The bytes of the executable regular file at `path`, through links; opened so that a fifo
// planted there cannot block.
std::optional<std::string> executableBytes(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return std::nullopt;
  }
  return readToEnd(fd.get());
}

CopyOutcome failed(std::string reason) { return {State::kFailed, std::move(reason)}; }

}  // namespace

bool inNpxCache(std::string_view executable) {
  // Only the directories count: a program called _npx is no cache.
  const size_t last = executable.rfind('/');
  if (last == std::string_view::npos) return false;
  const std::string_view dirs = executable.substr(0, last + 1);
  for (size_t start = 0; start < dirs.size();) {
    const size_t end = dirs.find('/', start);
    if (dirs.substr(start, end - start) == "_npx") return true;
    start = end + 1;
  }
  return false;
}

std::string localCopyPath(const std::string& home) {
  return joinPath(home, ".local/bin", kProgram);
}

bool onSearchPath(const std::string& dir, std::string_view path) {
  struct stat wanted;
  const bool known = ::stat(dir.c_str(), &wanted) == 0;
  const std::string clean = cleanPath(dir);
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string entry(path.substr(start, end - start));
    start = end + 1;
    // A relative entry names another directory wherever the shell stands.
    if (entry.empty() || entry[0] != '/') continue;
    if (cleanPath(entry) == clean) return true;
    struct stat st;
    if (known && ::stat(entry.c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
        st.st_ino == wanted.st_ino) {
      return true;
    }
  }
  return false;
}

CopyOutcome installCopy(const std::string& bytes, const std::string& target) {
  struct stat st;
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) return failed(reasonText(errno));
  if (exists) {
    if (S_ISDIR(st.st_mode)) return failed("it is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return failed("it is not a regular file");
    const std::optional<std::string> current = executableBytes(target);
    if (current && *current == bytes) return {State::kUpToDate, ""};
  }
  const std::string dir = dirOf(target);
  if (!makeParentDirs(target)) return failed("cannot create " + dir + ": " + reasonText(errno));

  // A new name in the same directory, so the rename is atomic: a hook starting meanwhile runs
  // the old copy or the new one, never half of one. O_EXCL never opens what is already there,
  // a link planted under that name included.
  const std::string prefix =
      dir + "/." + std::string(kProgram) + ".new" + std::to_string(::getpid()) + "-";
  TempFile temp;
  Fd fd = temp.create(prefix, 0700);
  if (!fd) return failed("cannot write in " + dir + ": " + reasonText(errno));
  // 0755 whatever the umask: the copy is a program for the hooks to run.
  if (!writeAll(fd.get(), bytes) || ::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    return failed("cannot write " + temp.path() + ": " + reasonText(errno));
  }
  // Replaces a link itself, not the file it names.
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return failed(reasonText(errno));
  temp.keep();
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
  return {exists ? State::kReplaced : State::kInstalled, ""};
}

std::string executableForHooks(const std::string& home, const std::string& executable) {
  if (!inNpxCache(executable)) return executable;
  std::string copy = localCopyPath(home);
  // The running image itself, even if npm has replaced or removed the file since it started.
  std::optional<std::string> bytes = readFile("/proc/self/exe");
  if (!bytes) bytes = readFile(executable);
  const CopyOutcome outcome =
      bytes ? installCopy(*bytes, copy) : failed("cannot read " + executable);
  const std::string why = ", which the hooks run: npx's copy goes when npm clears its cache\n";
  switch (outcome.state) {
    case State::kInstalled:
      say("✓ Installed lanternfall-hook as " + copy + why);
      break;
    case State::kReplaced:
      say("✓ Updated " + copy + why);
      break;
    case State::kUpToDate:
      say("✓ " + copy + " is this lanternfall-hook already; the hooks run it\n");
      break;
    case State::kFailed:
      // The hooks must name a program that exists: npx's, for as long as npm keeps it.
      say("✗ Cannot install lanternfall-hook as " + copy + ": " + outcome.reason +
          "\n⚠ The hooks run npx's copy instead, which goes when npm clears its cache: " +
          executable +
          "\n  Mend the above and run setup again, or install it for good: npm install -g "
          "lanternfall-hook\n");
      return executable;
  }
  const std::string dir = dirOf(copy);
  if (!onSearchPath(dir, envOrEmpty("PATH"))) {
    say("  " + dir +
        " is not on PATH; to run lanternfall-hook yourself, add this line to ~/.profile: export "
        "PATH=\"$HOME/.local/bin:$PATH\"\n");
  }
  return copy;
}

void sayLocalCopyStays(const std::string& home) {
  const std::string copy = localCopyPath(home);
  struct stat st;
  if (::lstat(copy.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  say("✓ Kept " + copy +
      " (setup's copy for npx): remove it yourself when you no longer need it\n");
}

}  // namespace lanternfall

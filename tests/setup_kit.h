// Helpers for the tests of setup and uninstall: settings fixtures, merges watched in a child
// process, a bare root that looks like a container, and a plain home for SSH-host runs.
#ifndef LANTERNFALL_TESTS_SETUP_KIT_H_
#define LANTERNFALL_TESTS_SETUP_KIT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e.h"
#include "json.h"

namespace kit {

/// A file of tests/data/setup.
std::string dataFile(const std::string& name);
/// lstat of `path` (zeroed when it fails).
struct stat statOf(const std::string& path);
/// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
/// The JSON value in `text`; null (and a test failure) when it does not parse.
lanternfall::json::Value jsonValue(const std::string& text);

/// What a child process printed on stdout and how it ended.
struct Outcome {
  int status = -1;  // 0 true, 1 false, kSkipped when the child could not be prepared
  std::string out;
};
inline constexpr int kSkipped = 77;

struct ChildOptions {
  mode_t umask = 022;
  uid_t uid = 0;                  // run as this user when not 0
  std::function<bool()> prepare;  // runs first, as root; false skips the test
};

/// Runs `body` in a child process with its stdout captured, so merges can be watched under
/// another umask, user or mount namespace without touching this process.
Outcome inChild(const std::function<bool()>& body, const ChildOptions& options = {});
/// A private mount namespace for the calling process, so its mounts vanish with it.
bool privateMounts();

using Env = std::map<std::string, std::optional<std::string>>;

/// A fresh root with the static program at /bin/lanternfall-hook, a home at /home/u, and name
/// lookups from /etc/hosts only (so nothing leaves the machine). Needs chroot (see REQUIRE_CHROOT).
class ContainerRoot {
 public:
  ContainerRoot();

  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::string home(const std::string& rel) const { return path("home/u/" + rel); }
  void write(const std::string& rel, const std::string& content) const { dir_.write(rel, content); }
  void mkdir(const std::string& rel) const;
  /// An executable script at `rel`.
  void executable(const std::string& rel) const;

  void dockerenv() const { write(".dockerenv", ""); }
  /// /etc/hosts naming the host machine `name` (Docker's by default).
  void resolvable(const std::string& name = "host.docker.internal") const;
  /// /proc/net/route holding `table` (the root has no /proc of its own).
  void routes(const std::string& table) const { write("proc/net/route", table); }
  /// A static busybox as /bin/sh, for scripts run in the root.
  void shell() const;
  /// Claude Code's, Codex's and Gemini CLI's directories, with hand-edited settings.
  void agentClis() const;

  /// Runs the program in the root with `args`, HOME=/home/u and PATH=/bin unless `env` says;
  /// with `mountProc`, under a fresh /proc in a mount namespace of its own, which keeps the mount
  /// away from this machine.
  e2e::RunResult run(std::vector<std::string> args, Env env = {}, bool mountProc = false) const;
  e2e::RunResult setup(Env env = {}) const { return run({"--setup"}, std::move(env)); }
  /// Runs a hook command as setup wrote it (a program path, its words and assignments, split as
  /// the shell splits them) in the root, with `payload` on stdin.
  e2e::RunResult hook(const std::string& command, const std::string& payload, Env env = {}) const;

 private:
  e2e::TempDir dir_;
};

/// A home directory and a search path of its own, for runs of the program under test as on an
/// SSH host (no root needed).
class PlainHome {
 public:
  PlainHome();

  std::string home(const std::string& rel = "") const;
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  /// Writes `content` to `rel` under the home directory; the full path.
  std::string write(const std::string& rel, const std::string& content) const;
  /// Makes the directory `rel` under the home directory.
  void mkdir(const std::string& rel) const;
  /// An executable of that name on the search path.
  void executable(const std::string& name) const;

  /// Runs the program with `args`, with HOME and PATH set here unless `env` says.
  e2e::RunResult run(std::vector<std::string> args, Env env = {}) const;

 private:
  e2e::TempDir dir_;
};

/// The text of /proc/net/route with one default route through the IPv4 address `gateway`
/// (after a route of the bridge's own subnet).
std::string defaultRouteVia(const std::string& gateway);

/// What setup says when it could not have Codex trust the hooks of `hooksPath`.
std::string codexNotTrusted(const std::string& hooksPath,
                            const std::string& reason = "codex is not on the search path");
/// What uninstall says when it could not withdraw Codex's trust in the hooks it removed.
std::string codexTrustKept(const std::string& reason = "codex is not on the search path");

/// The program under test as it names itself (/proc/self/exe of the built binary).
std::string programPath();

}  // namespace kit

// clang-format off
#define REQUIRE_CHROOT() \
  if (!e2e::chrootWorks()) GTEST_SKIP() << "needs root and chroot() to run setup in a container-like root"
// The stand-in `ip` is run by a static busybox (Debian: busybox-static).
#define REQUIRE_BUSYBOX() \
  REQUIRE_CHROOT();       \
  if (::access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "needs a static /bin/busybox"
// clang-format on

#endif  // LANTERNFALL_TESTS_SETUP_KIT_H_

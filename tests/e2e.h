// Helpers for end-to-end tests: run the real binary, and a stand-in desktop app process.
//
// The same end-to-end tests check the release binary of another architecture (the test-arm64
// preset: aarch64 under qemu-aarch64-static). `run` starts every executable built for another
// machine under the emulator, inside a `root` too, where the emulator need not exist. So a test
// stays ready for that as long as it starts the program under test through `run` (the default
// program, or a copy of LANTERNFALL_STATIC_BIN anywhere), never through a shell or another
// program. Where the binary's architecture shows (uname's machine, say), LANTERNFALL_BIN_ARCH
// names it ("x86_64", "aarch64"). A test that cannot hold under emulation skips with
// GTEST_SKIP() when `emulated()`, saying why.
#ifndef LANTERNFALL_TESTS_E2E_H_
#define LANTERNFALL_TESTS_E2E_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace e2e {

/// A fresh directory under /tmp, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `relative` (creating parent directories) and returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

struct RunOptions {
  std::vector<std::string> args;
  std::string stdinData;
  bool closeStdin = false;        // stdin closed instead of a pipe
  bool closeStdout = false;       // the reader closes stdout before the program writes
  bool nonBlockingStdin = false;  // stdin is a non-blocking pipe...
  int stdinDelayMs = 0;           // ...whose data arrives this late
  /// The environment: PATH is kept, everything else comes from here. A nullopt value unsets.
  std::map<std::string, std::optional<std::string>> env;
  double timeoutSeconds = 30;
  std::string program;     // default: the lanternfall-hook under test
  std::string root;        // when set, run chrooted there (program path inside the root)
  std::string cwd;         // when set, the working directory (inside `root`, when both are)
  bool mountProc = false;  // with `root`: a fresh /proc there, in a mount namespace of its own
  uid_t uid = 0;           // when not 0, run as this user (and group of the same number)
  bool linux32 = false;    // the 32-bit personality: uname's machine is i686 on x86-64
  std::string netns;       // when set, run in this network namespace (a name of `ip netns`)
};

/// The exit status when the child could not enter `root` or mount /proc there (the reason on
/// stderr).
constexpr int kCannotPrepare = 126;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
};

RunResult run(const RunOptions& options);

/// Whether the program under test runs under an emulator (built for another machine).
bool emulated();

/// `err` without the lines that report a Codex lookup slower than 50 ms: whether one appears
/// depends on the machine's load, sanitizers and emulation, not on the behaviour under test.
std::string withoutSlowNotes(const std::string& err);

/// The JSON object in `text` (a test failure, and an empty object, when it is none).
lanternfall::json::Object object(std::string_view text);
/// `o` in the compact form.
std::string compact(const lanternfall::json::Object& o);

/// Starts the daemon `args` (its full path first) in the background: standard input from
/// /dev/null, standard output and error into the file `log`, with `env` as its environment
/// (ours when none), in a process group of its own with `ownGroup`. It is killed when this
/// process dies first, so a run ended by its time limit leaves no daemon behind. -1 when it
/// cannot be started; a program that cannot be executed ends at once with status 127.
pid_t spawnLogged(std::vector<std::string> args, const std::string& log,
                  const std::optional<std::vector<std::string>>& env = std::nullopt,
                  bool ownGroup = false);

/// `s` `n` times over.
std::string repeat(std::string_view s, size_t n);
/// `depth` lists, each the only element of the one around it: [[[]]].
std::string nestedLists(size_t depth);
/// `depth` objects, each the member "a" of the one around it: {"a":{"a":{}}}.
std::string nestedObjects(size_t depth);

/// A received record in compact form without the keys that depend on the test machine
/// (`_env`, `_ppid`, `_tty`), each of which must be there.
std::string withoutClientContext(const std::string& record);

/// Reads a fixture file from the repository's tests/data/fixtures.
std::string fixture(const std::string& relative);
std::string readFile(const std::string& path);

/// The stand-in desktop app as a child process; killed when destroyed.
class FakeDesktop {
 public:
  /// Starts it with `args` (see tools/fake_desktop.cc) and waits until it is listening; with
  /// `netns`, in that network namespace (a name of `ip netns`).
  explicit FakeDesktop(std::vector<std::string> args, const std::string& netns = "");
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  /// The TCP ports it listens on, in argument order.
  const std::vector<int>& ports() const { return ports_; }
  /// The records received so far, one per entry; waits up to `waitSeconds` for `atLeast`.
  std::vector<std::string> records(size_t atLeast = 0, double waitSeconds = 3) const;

 private:
  pid_t pid_ = -1;
  TempDir dir_;
  std::string outPath_;
  std::vector<int> ports_;
};

/// Sets or unsets an environment variable for one scope of an in-process test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Whether this process may chroot (root, and the call allowed), for tests that build a root.
bool chrootWorks();

/// A TCP port on 127.0.0.1 with nothing listening (connections are refused).
int refusedPort();

/// A listening loopback socket whose backlog is full, so new connects hang. Closed when
/// destroyed.
class HungPort {
 public:
  HungPort();
  ~HungPort();
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

/// Runs `body` on a thread whose stack is only 256 KiB, so recursion over a deep tree would crash.
void onSmallStack(std::function<void()> body);

}  // namespace e2e

#endif  // LANTERNFALL_TESTS_E2E_H_

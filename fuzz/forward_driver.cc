// Runs the forwarding driver in-process on arbitrary payloads and source names. The dialers are
// replaced by an in-memory connection (a socket pair) whose far end already holds a reply, so
// every branch of the exchange runs without a network.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codex.h"
#include "cursor.h"
#include "desktop.h"
#include "fd.h"
#include "forward.h"

namespace {

using lanternfall::Connection;
using lanternfall::Fd;
using lanternfall::Nanos;

// What the far end does, chosen by the first input byte.
struct Peer {
  bool connects;
  std::string reply;
  bool closeEarly;
};
Peer g_peer;

std::optional<Connection> memoryConnection() {
  if (!g_peer.connects) return std::nullopt;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  Fd far(fds[1]);
  // Room for any record the fuzzer can build, so the single write never blocks.
  int size = 8 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(far.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (!g_peer.reply.empty()) lanternfall::writeAll(far.get(), g_peer.reply);
  if (g_peer.closeEarly || !g_peer.reply.empty()) {
    ::shutdown(far.get(), SHUT_WR);  // the reply is complete; a read then ends
  }
  // The far end is closed here; what was sent stays readable, and a reply-less read sees EOF.
  return Connection(Fd(fds[0]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  lanternfall::ignoreSigpipe();
  lanternfall::loadCodexHookSpecs();
  lanternfall::buildCursorEventMap();
  // Keep lookups of Codex and Cursor files away from the real home.
  ::setenv("HOME", "/nonexistent-fuzz-home", 1);
  ::unsetenv("CODEX_HOME");
  ::unsetenv("LANTERNFALL_PORTS");
  lanternfall::socketDialer = [](Nanos) { return memoryConnection(); };
  lanternfall::tcpDialer = [](int, Nanos) { return memoryConnection(); };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* kSources[] = {"", "claude", "codex", "cursor", "gemini", "droid", "Codex"};
  const uint8_t mode = data[0];
  g_peer.connects = (mode & 1) != 0;
  g_peer.closeEarly = (mode & 2) != 0;
  g_peer.reply = (mode & 4) ? std::string("{\"ok\":true}") : std::string();
  std::vector<std::string> args{"--source", kSources[data[1] % 7]};
  if (mode & 8) args.insert(args.end(), {"--host", "box"});
  std::string payload(reinterpret_cast<const char*>(data) + 2, size - 2);
  lanternfall::forwardPayload(payload, args);
  return 0;
}

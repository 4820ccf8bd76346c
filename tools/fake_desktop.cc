// fake-desktop: a stand-in for the Lanternfall desktop app, for demos, end-to-end tests and
// benchmarks. It listens on Unix sockets and/or loopback TCP ports, finds the end of each JSON
// record in the stream, records it, and behaves as asked: answer, stay silent, close, reset.
//
//   fake-desktop [--unix PATH]... [--tcp PORT]... [--host ADDR] [--behavior B]
//                [--reply TEXT | --reply-file FILE] [--delay-ms N] [--out FILE] [--count N]
//                [--uid UID]
//
// Behaviors:
//   answer            read one record, then send the reply if one is set (default)
//   split             read one record, send the reply in two pieces 300 ms apart
//   silent            read one record, never answer, keep the connection open
//   never-read        accept and never read
//   close-on-accept   accept and close at once
//   close-after-read  read one record and close without answering
//   reset             read one record and reset the connection
//
// Port 0 picks a free port. Once listening it prints "tcp PORT" / "unix PATH" lines and then
// "ready" on stdout. Each record received is written on its own line to --out (default stdout).
// With --count N it exits after N records. With --uid it becomes that user (group of the same
// number) before it creates any socket, to stand for another local user's listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::vector<std::string> unixPaths;
  std::vector<int> tcpPorts;
  std::string host = "127.0.0.1";
  std::string behavior = "answer";
  std::string reply;
  int delayMs = 0;
  std::string out;
  long count = -1;
  long uid = -1;
};

Options g_options;
std::mutex g_outMutex;
int g_outFd = STDOUT_FILENO;
std::atomic<long> g_records{0};

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

[[noreturn]] void die(const std::string& msg) {
  std::string line = "fake-desktop: " + msg + ": " + std::strerror(errno) + "\n";
  writeAll(STDERR_FILENO, line);
  std::exit(2);
}

// Reads until one complete JSON value (object or list) has arrived; the record's bytes, or
// empty when the peer closed first. Tracks nesting, strings and escapes to find the end.
std::string readRecord(int fd) {
  std::string data;
  int depth = 0;
  bool inString = false, escaped = false, started = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
        started = true;
      } else if ((c == '}' || c == ']') && --depth == 0 && started) {
        data.append(buf, static_cast<size_t>(i + 1));
        return data;
      }
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

void record(const std::string& text) {
  std::lock_guard lock(g_outMutex);
  writeAll(g_outFd, text + "\n");
}

// With --count N, ends the process once N records were received and answered.
void countServed() {
  if (g_options.count > 0 && ++g_records >= g_options.count) {
    // Give the peer a moment to read its reply before the process goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }
}

void sendReply(int fd) {
  if (g_options.delayMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.delayMs));
  if (g_options.reply.empty()) return;
  if (g_options.behavior == "split") {
    const size_t half = g_options.reply.size() / 2;
    writeAll(fd, g_options.reply.substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeAll(fd, g_options.reply.substr(half));
  } else {
    writeAll(fd, g_options.reply);
  }
}

void serve(int fd) {
  const std::string& b = g_options.behavior;
  if (b == "close-on-accept") {
    ::close(fd);
    return;
  }
  if (b == "never-read") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::string text = readRecord(fd);
  if (!text.empty()) record(text);
  if (b == "silent") {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (b == "close-after-read") {
    ::close(fd);
    return;
  }
  if (b == "reset") {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return;
  }
  if (b == "answer" || b == "split") sendReply(fd);
  if (!text.empty()) countServed();
  // Let the client close first, so it reads the whole reply before our FIN.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 2000);
  ::close(fd);
}

void acceptLoop(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(serve, fd).detach();
  }
}

int listenTcp(const std::string& host, int& port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) die("bad host " + host);
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) die("bad host " + host);
    len = sizeof *a4;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("bind tcp");
  if (::listen(fd, 128) != 0) die("listen");
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) die("getsockname");
  port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind " + path);
  if (::listen(fd, 128) != 0) die("listen");
  return fd;
}

std::string readFileOrDie(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        writeAll(STDERR_FILENO, "fake-desktop: " + arg + " needs a value\n");
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--unix") {
      g_options.unixPaths.push_back(next());
    } else if (arg == "--tcp") {
      g_options.tcpPorts.push_back(std::atoi(next().c_str()));
    } else if (arg == "--host") {
      g_options.host = next();
    } else if (arg == "--behavior") {
      g_options.behavior = next();
    } else if (arg == "--reply") {
      g_options.reply = next();
    } else if (arg == "--reply-file") {
      g_options.reply = readFileOrDie(next());
    } else if (arg == "--delay-ms") {
      g_options.delayMs = std::atoi(next().c_str());
    } else if (arg == "--out") {
      g_options.out = next();
    } else if (arg == "--count") {
      g_options.count = std::atol(next().c_str());
    } else if (arg == "--uid") {
      g_options.uid = std::atol(next().c_str());
    } else {
      writeAll(STDERR_FILENO, "fake-desktop: unknown argument " + arg + "\n");
      return 2;
    }
  }
  if (!g_options.out.empty()) {
    g_outFd = ::open(g_options.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_outFd < 0) die("open " + g_options.out);
  }
  if (g_options.uid >= 0) {
    const auto id = static_cast<uid_t>(g_options.uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) die("setuid");
  }
  std::string banner;
  std::vector<int> listeners;
  for (const std::string& path : g_options.unixPaths) {
    listeners.push_back(listenUnix(path));
    banner += "unix " + path + "\n";
  }
  for (int port : g_options.tcpPorts) {
    listeners.push_back(listenTcp(g_options.host, port));
    banner += "tcp " + std::to_string(port) + "\n";
  }
  if (listeners.empty()) {
    writeAll(STDERR_FILENO, "fake-desktop: give at least one --unix or --tcp\n");
    return 2;
  }
  writeAll(STDOUT_FILENO, banner + "ready\n");
  for (size_t i = 1; i < listeners.size(); ++i) std::thread(acceptLoop, listeners[i]).detach();
  acceptLoop(listeners[0]);
  return 0;
}

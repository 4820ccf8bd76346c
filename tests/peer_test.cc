#include "peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "e2e.h"
#include "fd.h"

namespace lanternfall {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr uid_t kNobody = 65534;

std::string ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string ipv6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

// ---- The /proc fallback ----

TEST(PeerProcTest, ListenerUidComesFromTheListeningLineOfThatAddressAndPort) {
  // Written the way the kernel prints them on this machine: each 32-bit word as it is in memory.
  auto line = [](const std::string& hexAddress, int port, const char* state, int uid) {
    char text[256];
    snprintf(text, sizeof text,
             "   3: %s:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000 %5d        "
             "0 4242 1 0000000000000000 100 0 0 10 0\n",
             hexAddress.c_str(), port, state, uid);
    return std::string(text);
  };
  auto hex = [](const std::string& address) {
    std::string out;
    for (size_t word = 0; word < address.size(); word += 4) {
      uint32_t v;
      memcpy(&v, address.data() + word, 4);
      char buf[9];
      snprintf(buf, sizeof buf, "%08X", v);
      out += buf;
    }
    return out;
  };
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string loopback = ipv4("127.0.0.1");
  const std::string any4 = ipv4("0.0.0.0");
  struct Case {
    const char* what;
    std::string text;
    std::string address;
    int port;
    std::optional<uid_t> want;
  } cases[] = {
      {"exact listener", header + line(hex(loopback), 17891, "0A", 1000), loopback, 17891, 1000},
      {"established line of that port is not the listener",
       header + line(hex(loopback), 17891, "01", 1000), loopback, 17891, std::nullopt},
      {"other port", header + line(hex(loopback), 17892, "0A", 1000), loopback, 17891,
       std::nullopt},
      {"wildcard listener", header + line(hex(any4), 17891, "0A", 1001), loopback, 17891, 1001},
      {"exact address wins over wildcard, whatever the order",
       header + line(hex(any4), 17891, "0A", 1001) + line(hex(loopback), 17891, "0A", 1002),
       loopback, 17891, 1002},
      {"other loopback address", header + line(hex(ipv4("127.0.0.2")), 17891, "0A", 7), loopback,
       17891, std::nullopt},
      {"IPv6 loopback", header + line(hex(ipv6("::1")), 443, "0A", 33), ipv6("::1"), 443, 33},
      {"IPv6 wildcard", header + line(hex(ipv6("::")), 443, "0A", 34), ipv6("::1"), 443, 34},
      {"IPv4-mapped listener", header + line(hex(ipv6("::ffff:127.0.0.1")), 80, "0A", 35),
       ipv6("::ffff:127.0.0.1"), 80, 35},
      {"truncated line", header + "   0: 0100007F:45E3 00000000:0000 0A\n", loopback, 17891,
       std::nullopt},
      {"empty text", "", loopback, 17891, std::nullopt},
  };
  for (const Case& c : cases) {
    uid_t uid = 99999;
    const bool found = listenerUidFromProcText(c.text, c.address, c.port, uid);
    EXPECT_EQ(found, c.want.has_value()) << c.what;
    if (found && c.want) {
      EXPECT_EQ(uid, *c.want) << c.what;
    }
  }
}

// ---- Live sockets in this process ----

// A listener on an ephemeral loopback port of `family`, and a client connected to it.
struct LoopbackPair {
  Fd listener;
  Fd client;
  explicit LoopbackPair(const char* address) {
    sockaddr_storage ss{};
    socklen_t len;
    if (strchr(address, ':') != nullptr) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    listener = Fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    client = Fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
};

TEST(PeerOwnerTest, LoopbackListenersAndUnixPeersAreOwnedByThisProcessUser) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    LoopbackPair pair(address);
    const PeerOwner owner = peerOwner(pair.client.get());
    EXPECT_EQ(owner.status, PeerOwner::Status::kKnown) << address;
    EXPECT_EQ(owner.uid, ::geteuid()) << address;
    EXPECT_TRUE(peerTrusted(owner)) << address;
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  const PeerOwner owner = peerOwner(a.get());
  EXPECT_EQ(owner.status, PeerOwner::Status::kKnown);
  EXPECT_EQ(owner.uid, ::geteuid());
  // Not a socket at all: nothing can be learned, and nothing is refused for it.
  EXPECT_EQ(peerOwner(STDIN_FILENO).status, PeerOwner::Status::kUnknown);
}

TEST(PeerOwnerTest, TrustGoesToThisUserRootRemoteAndUnknownOwnersOnly) {
  using S = PeerOwner::Status;
  EXPECT_TRUE(peerTrusted({S::kKnown, ::getuid()}));
  EXPECT_TRUE(peerTrusted({S::kKnown, 0}));
  EXPECT_FALSE(peerTrusted({S::kKnown, ::getuid() + 4321}));
  EXPECT_TRUE(peerTrusted({S::kRemote, 4321}));
  EXPECT_TRUE(peerTrusted({S::kUnknown, 4321}));
  EXPECT_FALSE(peerTrusted({S::kNoListener, 0}));
}

// ---- The real binary against another user's listener ----

class OwnerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // Another user must be able to create its socket here.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  }
  std::string socketPath() const { return dir_.path() + "/app.sock"; }
  e2e::TempDir dir_;
};

const char kReply[] = "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"}}}";

TEST_F(OwnerCheckTest, AnotherUsersSocketGetsNothingAndCannotAnswer) {
  e2e::FakeDesktop stranger(
      {"--uid", std::to_string(kNobody), "--unix", socketPath(), "--reply", kReply});
  const int refused = e2e::refusedPort();
  const Env env = {{"LANTERNFALL_SOCKET", socketPath()},
                   {"LANTERNFALL_PORT", std::to_string(refused)}};
  struct Case {
    const char* source;
    std::string payload;
    const char* stdoutWant;
  } cases[] = {
      {"gemini", "{\"hook_event_name\":\"BeforeTool\"}", "{\"continue\":true}\n"},
      {"gemini", "{\"hook_event_name\":\"PermissionRequest\"}", "{\"continue\":true}\n"},
      {"claude", e2e::fixture("claude/PermissionRequest.json"), ""},
  };
  for (const Case& c : cases) {
    const e2e::RunResult r =
        e2e::run({.args = {"--source", c.source}, .stdinData = c.payload, .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.stdoutWant) << c.source << " " << c.payload;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(stranger.records(1, 0.3).empty());
}

TEST_F(OwnerCheckTest, AnotherUsersSocketIsPassedOverForTcp) {
  e2e::FakeDesktop stranger({"--uid", std::to_string(kNobody), "--unix", socketPath()});
  e2e::FakeDesktop own({"--tcp", "0"});
  const e2e::RunResult r =
      e2e::run({.args = {"--source", "gemini"},
                .stdinData = "{\"hook_event_name\":\"Stop\"}",
                .env = {{"LANTERNFALL_SOCKET", socketPath()},
                        {"LANTERNFALL_PORT", std::to_string(own.ports()[0])}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(own.records(1).size(), 1u);
  EXPECT_TRUE(stranger.records(1, 0.2).empty());
}

TEST_F(OwnerCheckTest, AnotherUsersLoopbackPortGetsNothing) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    e2e::FakeDesktop stranger(
        {"--uid", std::to_string(kNobody), "--host", host, "--tcp", "0", "--reply", kReply});
    const std::string port = std::to_string(stranger.ports()[0]);
    // The same listener through an IPv4-mapped address, where the family allows it.
    std::vector<std::string> hosts = {host};
    if (std::string(host) == "127.0.0.1") hosts.push_back("::ffff:127.0.0.1");
    for (const std::string& via : hosts) {
      const e2e::RunResult r = e2e::run(
          {.args = {"--source", "gemini"},
           .stdinData = "{\"hook_event_name\":\"PermissionRequest\"}",
           .env = {{"LANTERNFALL_HOST", via}, {"LANTERNFALL_PORT", port}, {"HOME", std::nullopt}}});
      EXPECT_EQ(r.out, "{\"continue\":true}\n") << via;
    }
    EXPECT_TRUE(stranger.records(1, 0.2).empty()) << host;
  }
}

TEST_F(OwnerCheckTest, AnotherUsersIpv4PortSendsEventsToTheUsersOwnIpv6Forward) {
  // What sshd does with the user's -R PORT forward when another user holds 127.0.0.1:PORT: it
  // binds [::1]:PORT alone, and says nothing.
  e2e::FakeDesktop stranger({"--uid", std::to_string(kNobody), "--host", "127.0.0.1", "--tcp", "0",
                             "--reply", "{\"from\":\"stranger\"}"});
  const std::string port = std::to_string(stranger.ports()[0]);
  e2e::FakeDesktop own({"--host", "::1", "--tcp", port, "--reply", kReply});
  e2e::FakeDesktop second({"--tcp", "0", "--reply", kReply, "--delay-ms", "100"});
  const std::string permission = R"({"hook_event_name":"PermissionRequest"})";
  for (const Env& env :
       std::vector<Env>{{{"LANTERNFALL_PORT", port}, {"HOME", std::nullopt}},
                        {{"LANTERNFALL_PORTS", port + "," + std::to_string(second.ports()[0])}}}) {
    const e2e::RunResult r =
        e2e::run({.args = {"--source", "gemini"}, .stdinData = permission, .env = env});
    EXPECT_EQ(r.out, kReply);
  }
  EXPECT_EQ(own.records(2).size(), 2u);
  // A host that is set is the only one tried: the stranger gets nothing there either.
  const e2e::RunResult r = e2e::run(
      {.args = {"--source", "gemini"},
       .stdinData = permission,
       .env = {
           {"LANTERNFALL_HOST", "127.0.0.1"}, {"LANTERNFALL_PORT", port}, {"HOME", std::nullopt}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(own.records(0, 0.2).size(), 2u);
  EXPECT_TRUE(stranger.records(1, 0.2).empty());
}

TEST_F(OwnerCheckTest, FanOutSkipsAnotherUsersPort) {
  e2e::FakeDesktop stranger(
      {"--uid", std::to_string(kNobody), "--tcp", "0", "--reply", "{\"from\":\"stranger\"}"});
  e2e::FakeDesktop own({"--tcp", "0", "--reply", kReply, "--delay-ms", "200"});
  const std::string ports =
      std::to_string(stranger.ports()[0]) + "," + std::to_string(own.ports()[0]);
  e2e::RunResult r = e2e::run({.args = {"--source", "gemini"},
                               .stdinData = "{\"hook_event_name\":\"PermissionRequest\"}",
                               .env = {{"LANTERNFALL_PORTS", ports}}});
  EXPECT_EQ(r.out, kReply);
  r = e2e::run({.args = {"--source", "gemini"},
                .stdinData = "{\"hook_event_name\":\"Stop\"}",
                .env = {{"LANTERNFALL_PORTS", ports}}});
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(own.records(2).size(), 2u);
  EXPECT_TRUE(stranger.records(1, 0.2).empty());
}

TEST_F(OwnerCheckTest, TheSameUserAndRootStillGetTheRecord) {
  // The clone may sit under a directory only root can enter (a private temporary one, say), so
  // that user runs a copy from the open directory.
  const std::string program = dir_.path() + "/lanternfall-hook";
  std::filesystem::copy_file(LANTERNFALL_BIN, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  e2e::FakeDesktop sameUser(
      {"--uid", std::to_string(kNobody), "--unix", socketPath(), "--reply", kReply});
  e2e::FakeDesktop root({"--tcp", "0", "--reply", kReply});
  const std::string refused = std::to_string(e2e::refusedPort());
  // The relay itself runs as that other user here.
  e2e::RunResult r =
      e2e::run({.args = {"--source", "gemini"},
                .stdinData = "{\"hook_event_name\":\"PermissionRequest\"}",
                .env = {{"LANTERNFALL_SOCKET", socketPath()}, {"LANTERNFALL_PORT", refused}},
                .program = program,
                .uid = kNobody});
  EXPECT_EQ(r.out, kReply);
  r = e2e::run(
      {.args = {"--source", "gemini"},
       .stdinData = "{\"hook_event_name\":\"PermissionRequest\"}",
       .env = {{"LANTERNFALL_PORT", std::to_string(root.ports()[0])}, {"HOME", std::nullopt}},
       .program = program,
       .uid = kNobody});
  EXPECT_EQ(r.out, kReply);
  EXPECT_EQ(sameUser.records(1).size(), 1u);
  EXPECT_EQ(root.records(1).size(), 1u);
}

}  // namespace
}  // namespace lanternfall

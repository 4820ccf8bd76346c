#include "setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cursor.h"
#include "e2e.h"
#include "fd.h"
#include "feature_kit.h"
#include "hooks.h"
#include "settings.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using kit::ContainerRoot;
using kit::dataFile;
using kit::listDir;
using kit::PlainHome;
using kit::replaceAll;
using kit::statOf;

// ---- The hook command and small parsers ----

TEST(SetupCommandTest, QuotesOnlyWhatAShellWouldSplit) {
  const struct {
    std::string host, exe, command;
  } cases[] = {
      {"host.docker.internal", "/usr/local/bin/lanternfall-hook",
       "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook"},
      {"172.17.0.1", "/opt/a_b/c-d/e+f=g,h@i%j:k",
       "LANTERNFALL_HOST=172.17.0.1 /opt/a_b/c-d/e+f=g,h@i%j:k"},
      {"fe80::1%eth0", "/x", "LANTERNFALL_HOST=fe80::1%eth0 /x"},
      {"h", "/home/me/My Tools/lanternfall-hook",
       "LANTERNFALL_HOST=h '/home/me/My Tools/lanternfall-hook'"},
      {"h", "/it's/lanternfall-hook", "LANTERNFALL_HOST=h '/it'\\''s/lanternfall-hook'"},
      {"h;rm -rf ~", "/a$(b)`c`", "LANTERNFALL_HOST='h;rm -rf ~' '/a$(b)`c`'"},
      {"h", "/a\nb", "LANTERNFALL_HOST=h '/a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(hookCommand(c.host, c.exe), c.command);

  EXPECT_EQ(sshHookCommand("/usr/local/bin/lanternfall-hook", "devbox.example.com"),
            "/usr/local/bin/lanternfall-hook --host devbox.example.com");
  EXPECT_EQ(sshHookCommand("/home/me/My Tools/lanternfall-hook", "my box;rm"),
            "'/home/me/My Tools/lanternfall-hook' --host 'my box;rm'");
}

TEST(SetupCommandTest, GatewayFromTheKernelRouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string bridge = "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
  const struct {
    const char* name;
    std::string table, gateway;
  } cases[] = {
      {"docker's default route",
       header + "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + bridge,
       "172.17.0.1"},
      {"the default route after others",
       header + bridge + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"the first of two default routes",
       header + "eth1\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"a default route without a gateway, then one with",
       header + "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.168.2.1"},
      {"a route that is down", header + "eth0\t00000000\t010011AC\t0002\t0\t0\t0\t00000000\n", ""},
      {"no default route", header + bridge, ""},
      {"only the header", header, ""},
      {"nothing", "", ""},
      {"no header line", "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\n", ""},
      {"short lines", header + "eth0\t00000000\t010011AC\t0003\n", ""},
      {"not hexadecimal", header + "eth0\t00000000\t0x0011AC\t0003\t0\t0\t0\t00000000\n", ""},
      {"too wide", header + "eth0\t00000000\t1010011AC\t0003\t0\t0\t0\t00000000\n", ""},
      {"binary noise", header + std::string("\0\xff\t\n\n\t", 6), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayFromRouteTable(c.table), c.gateway) << c.name;
}

TEST(SetupCommandTest, ProbePort) {
  const struct {
    std::string value;
    long long port;
  } cases[] = {
      {"", 17891},      {"abc", 17891},
      {"80", 80},       {"+80", 80},
      {"-5", -5},       {"0", 0},
      {"70000", 70000}, {" 80", 17891},
      {"80 ", 17891},   {"8o", 17891},
      {"+", 17891},     {"-", 17891},
      {"+-5", 17891},   {"99999999999999999999", 17891},
      {"0x50", 17891},
  };
  for (const auto& c : cases) EXPECT_EQ(probePort(c.value), c.port) << c.value;
}

TEST(SetupCommandTest, OwnExecutablePathIsTheRunningBinary) {
  const std::optional<std::string> exe = readLink("/proc/self/exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(ownExecutablePath("ignored"), *exe);
}

// ---- --setup end to end, in a bare root that looks like a container ----

const std::string kHeader = "Lanternfall Docker Setup\n========================\n";
const std::string kNoHost =
    "✗ Not running inside a container\n"
    "  --setup is for Docker/Podman containers only.\n"
    "  On macOS, Lanternfall configures hooks automatically.\n";
const std::string kNoRoute =
    "✗ No route to the host machine found\n"
    "  Start the container with --add-host=host.docker.internal:host-gateway (Docker Engine)\n";
const std::string kNoCli =
    "\n✗ No supported CLI tools found\n"
    "  Install Claude Code, Codex, Gemini CLI, Cursor, or droid first\n";
const std::string kDone = "\nSetup complete. Start a Claude Code session to test.\n";

std::string configuredRun(const std::string& host, const std::string& configured,
                          const std::string& probe) {
  return kHeader + "✓ Docker host: " + host + "\n✓ Configured " + configured + "\n" + probe + kDone;
}

std::string unreachable(const std::string& address) {
  return "⚠ Cannot reach Lanternfall at " + address +
         "\n  Make sure Lanternfall is running on your Mac\n";
}

TEST(SetupCommandE2ETest, NeedsAHomeDirectory) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const e2e::RunResult r = root.setup({{"HOME", home}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kHeader + "✗ Cannot determine home directory\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(SetupCommandE2ETest, NoHostWritesNothing) {
  REQUIRE_CHROOT();
  const struct {
    const char* name;
    std::function<void(const ContainerRoot&)> arrange;
    std::string out;
  } cases[] = {
      {"no container marker", [](const ContainerRoot& r) { r.resolvable(); }, kNoHost},
      {"cgroups of no container runtime",
       [](const ContainerRoot& r) {
         r.resolvable();
         r.write("proc/1/cgroup", "0::/init.scope\n");
       },
       kNoHost},
      // A container is never told it is none: it is told what is missing.
      {"container without host name or route table", [](const ContainerRoot& r) { r.dockerenv(); },
       kNoRoute},
      {"container whose route table has no default route",
       [](const ContainerRoot& r) {
         r.write("run/.containerenv", "");
         r.routes(
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
             "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\n");
       },
       kNoRoute},
      {"container with a malformed route table",
       [](const ContainerRoot& r) {
         r.dockerenv();
         r.routes("default via 172.17.0.1 dev eth0\n");
       },
       kNoRoute},
  };
  for (const auto& c : cases) {
    ContainerRoot root;
    root.agentClis();
    c.arrange(root);
    for (const char* flag : {"", "--exit-zero"}) {
      std::vector<std::string> args = {"--setup"};
      if (*flag != '\0') args.emplace_back(flag);
      const e2e::RunResult r = root.run(args);
      EXPECT_EQ(r.status, *flag != '\0' ? 0 : 1) << c.name;
      EXPECT_EQ(r.out, kHeader + c.out) << c.name;
    }
    EXPECT_EQ(e2e::readFile(root.home(".claude/settings.json")), dataFile("claude-settings.jsonc"));
    EXPECT_EQ(listDir(root.home(".codex")), std::vector<std::string>{"hooks.json"});
  }
}

TEST(SetupCommandE2ETest, ContainerMarkersWithoutAgentClis) {
  REQUIRE_CHROOT();
  const struct {
    std::string file, content;
  } markers[] = {
      {".dockerenv", ""},
      {"run/.containerenv", "engine=\"podman-4.3.1\"\n"},
      {"proc/1/cgroup", "0::/system.slice/docker-3f2a.scope\n"},
      {"proc/1/cgroup", "12:pids:/system.slice/containerd.service\n"},
      {"proc/1/cgroup", "0::/kubepods/burstable/pod1234\n"},
  };
  for (const auto& marker : markers) {
    ContainerRoot root;
    root.resolvable();
    root.write(marker.file, marker.content);
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1) << marker.file << ": " << marker.content;
    EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" + kNoCli) << marker.content;
    EXPECT_EQ(listDir(root.path("home/u")), std::vector<std::string>{});
  }
}

TEST(SetupCommandE2ETest, ConfiguresEveryAgentCliAndReportsAnUnreachableApp) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.agentClis();
  const std::string port = std::to_string(e2e::refusedPort());
  const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configuredRun("host.docker.internal", "3 CLI(s): Claude Code, Codex, Gemini CLI",
                                 kit::codexNotTrusted("/home/u/.codex/hooks.json") +
                                     unreachable("host.docker.internal:" + port)));
  EXPECT_EQ(r.err, "");

  // Without /proc the program names itself by argv[0].
  const std::string claude = e2e::readFile(root.home(".claude/settings.json"));
  const std::string codex = e2e::readFile(root.home(".codex/hooks.json"));
  const std::string gemini = e2e::readFile(root.home(".gemini/settings.json"));
  // Claude Code also gets the status line, which had none.
  json::Value expected = kit::jsonValue(dataFile("claude-settings.json"));
  json::Object statusLine;
  statusLine.set("command",
                 "LANTERNFALL_HOST=host.docker.internal /bin/lanternfall-hook --statusline");
  statusLine.set("type", "command");
  expected.asObject().set("statusLine", std::move(statusLine));
  EXPECT_EQ(claude, replaceAll(*settingsText(expected.asObject()),
                               "/usr/local/bin/lanternfall-hook", "/bin/lanternfall-hook"));
  EXPECT_EQ(codex, replaceAll(dataFile("codex-hooks.json"), "/usr/local/bin/lanternfall-hook",
                              "/bin/lanternfall-hook"));
  const std::optional<json::Object> geminiDoc =
      readSettingsLenient(root.home(".gemini/settings.json"));
  ASSERT_TRUE(geminiDoc);
  EXPECT_EQ(json::stringValue(*geminiDoc, "theme"), "Dracula");
  const json::Object* hooks = json::objectOrNone(*geminiDoc, "hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks->size(), 6u);
  for (const char* event :
       {"BeforeAgent", "AfterAgent", "BeforeTool", "AfterTool", "SessionStart", "SessionEnd"}) {
    const json::Value* groups = hooks->find(event);
    ASSERT_NE(groups, nullptr) << event;
    EXPECT_EQ(json::writeCompact(*groups),
              "[{\"hooks\":[{\"command\":\"LANTERNFALL_HOST=host.docker.internal "
              "/bin/lanternfall-hook --source gemini\",\"type\":\"command\"}]}]");
  }

  // A second run finds its own handlers and leaves every file as it is: the same bytes, the
  // same file (no rename over it) and the same modification time.
  std::vector<struct stat> before;
  for (const char* file : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json"}) {
    before.push_back(statOf(root.home(file)));
  }
  EXPECT_EQ(root.setup({{"LANTERNFALL_PORT", port}}).out, r.out);
  EXPECT_EQ(e2e::readFile(root.home(".claude/settings.json")), claude);
  EXPECT_EQ(e2e::readFile(root.home(".codex/hooks.json")), codex);
  EXPECT_EQ(e2e::readFile(root.home(".gemini/settings.json")), gemini);
  size_t i = 0;
  for (const char* file : {".claude/settings.json", ".codex/hooks.json", ".gemini/settings.json"}) {
    const struct stat after = statOf(root.home(file));
    EXPECT_EQ(after.st_ino, before[i].st_ino) << file;
    EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << file;
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << file;
    ++i;
  }
}

TEST(SetupCommandE2ETest, ExitZeroKeepsEveryMessage) {
  REQUIRE_CHROOT();
  // A container with no agent CLI yet; the flag may come first.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  const e2e::RunResult r = root.run({"--exit-zero", "--setup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" + kNoCli);
}

TEST(SetupCommandE2ETest, ProbesTheAppWithoutSendingAnything) {
  REQUIRE_CHROOT();
  e2e::FakeDesktop desktop({"--tcp", "0"});
  const std::string port = std::to_string(desktop.ports().at(0));
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            configuredRun("host.docker.internal", "1 CLI(s): Claude Code",
                          "✓ Connected to Lanternfall at host.docker.internal:" + port + "\n"));
  EXPECT_TRUE(desktop.records(1, 0.3).empty());
}

TEST(SetupCommandE2ETest, FallsBackToTheDefaultGateway) {
  REQUIRE_CHROOT();
  // No `ip` anywhere in the root: the kernel's route table alone names the gateway.
  e2e::FakeDesktop desktop({"--tcp", "0"});
  const std::string port = std::to_string(desktop.ports().at(0));
  ContainerRoot root;
  root.write("run/.containerenv", "");
  root.routes(kit::defaultRouteVia("127.0.0.1"));
  root.mkdir("home/u/.claude");
  const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configuredRun("127.0.0.1", "1 CLI(s): Claude Code",
                                 "✓ Connected to Lanternfall at 127.0.0.1:" + port + "\n"));
  EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                .find("\"command\": \"LANTERNFALL_HOST=127.0.0.1 /bin/lanternfall-hook\""),
            std::string::npos);
}

TEST(SetupCommandE2ETest, ProbePortFromTheEnvironment) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.codex");
  const struct {
    std::optional<std::string> value;
    std::string address;
  } cases[] = {
      {std::nullopt, "host.docker.internal:17891"},
      {"", "host.docker.internal:17891"},
      {"port", "host.docker.internal:17891"},
      {"70000", "host.docker.internal:70000"},
      {"-1", "host.docker.internal:-1"},
      {"0", "host.docker.internal:0"},
  };
  for (const auto& c : cases) {
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", c.value}});
    EXPECT_EQ(r.status, 0) << c.address;
    if (c.address.ends_with(":17891")) {
      // Something on this machine might answer at the default port; only the address matters.
      EXPECT_NE(r.out.find("Lanternfall at " + c.address + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, configuredRun("host.docker.internal", "1 CLI(s): Codex",
                                     kit::codexNotTrusted("/home/u/.codex/hooks.json") +
                                         unreachable(c.address)));
    }
  }
}

// What setup says of a settings file it cannot read or parse, which it leaves as it is.
std::string leftAlone(const std::string& cli, const std::string& path, const std::string& reason) {
  return "✗ " + cli + ": cannot parse " + path + ": " + reason + "\n" + kSettingsLeftAlone;
}

TEST(SetupCommandE2ETest, FailedMergesLeaveTheirCliOut) {
  REQUIRE_CHROOT();
  {
    // The others are still configured, but the run fails: the user has something to mend.
    ContainerRoot root;
    root.dockerenv();
    root.resolvable();
    root.agentClis();
    root.write("home/u/.codex/hooks.json", "{\"hooks\": [1 2]}\n");
    const std::string port = std::to_string(e2e::refusedPort());
    for (const char* flag : {"", "--exit-zero"}) {
      std::vector<std::string> args = {"--setup"};
      if (*flag != '\0') args.emplace_back(flag);
      const e2e::RunResult r = root.run(args, {{"LANTERNFALL_PORT", port}});
      EXPECT_EQ(r.status, *flag != '\0' ? 0 : 1);
      EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" +
                           leftAlone("Codex", "/home/u/.codex/hooks.json",
                                     "it stops being JSON at line 1, column 14") +
                           "✓ Configured 2 CLI(s): Claude Code, Gemini CLI\n" +
                           unreachable("host.docker.internal:" + port) +
                           "\nSetup incomplete: Codex left out (see above).\n");
      EXPECT_EQ(e2e::readFile(root.home(".codex/hooks.json")), "{\"hooks\": [1 2]}\n");
    }
  }
  {
    // A file that cannot be written fails the run as one that cannot be read does.
    ContainerRoot root;
    root.dockerenv();
    root.resolvable();
    root.mkdir("home/u/.claude");
    root.mkdir("home/u/.claude/settings.json");
    root.mkdir("home/u/.gemini");
    root.write("home/u/.gemini/settings.json", "// nothing but a comment\n");
    const e2e::RunResult r = root.setup();
    EXPECT_EQ(r.status, 1);
    const std::string path = "/home/u/.claude/settings.json";
    EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n  ✗ Failed to write " + path +
                         ": open " + path + ": is a directory\n" +
                         leftAlone("Gemini CLI", "/home/u/.gemini/settings.json",
                                   "it holds only comments") +
                         "\nSetup incomplete: Claude Code, Gemini CLI left out (see above).\n");
    EXPECT_EQ(e2e::readFile(root.home(".gemini/settings.json")), "// nothing but a comment\n");
  }
}

TEST(SetupCommandE2ETest, AgentCliFoundByItsExecutable) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.write("usr/bin/gemini", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(root.path("usr/bin/gemini").c_str(), 0755), 0);
  const std::string port = std::to_string(e2e::refusedPort());
  // Met first in a relative entry of PATH, it does not count.
  e2e::RunResult r = root.setup({{"PATH", "usr/bin:/usr/bin"}, {"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" + kNoCli);

  r = root.setup({{"PATH", "/bin:/usr/bin"}, {"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configuredRun("host.docker.internal", "1 CLI(s): Gemini CLI",
                                 unreachable("host.docker.internal:" + port)));
  EXPECT_EQ(statOf(root.home(".gemini")).st_mode & 07777, 0755u);
  EXPECT_NE(e2e::readFile(root.home(".gemini/settings.json")).find("--source gemini"),
            std::string::npos);
}

TEST(SetupCommandE2ETest, NamesItselfWithoutTheDeletedMark) {
  REQUIRE_CHROOT();
  if (e2e::emulated()) {
    GTEST_SKIP() << "qemu-user answers readlink(/proc/self/exe) itself, so a planted link cannot "
                    "stand in for a binary replaced while it runs";
  }
  // A binary replaced while it runs: the kernel's " (deleted)" mark is not part of the path, and
  // a path a shell would split is quoted.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  root.mkdir("proc");
  root.mkdir("proc/self");
  ASSERT_EQ(::symlink("/opt/Lanternfall Hook/lanternfall-hook (deleted)",
                      root.path("proc/self/exe").c_str()),
            0);
  ASSERT_EQ(root.setup({{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}}).status, 0);
  EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                .find("\"command\": \"LANTERNFALL_HOST=host.docker.internal "
                      "'/opt/Lanternfall Hook/lanternfall-hook'\""),
            std::string::npos);
}

TEST(SetupCommandE2ETest, NamesItselfByTheRunningExecutable) {
  REQUIRE_CHROOT();
  // With the real /proc, the path is the binary's own, not the link it was started through.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  root.mkdir("proc");
  root.mkdir("opt");
  root.mkdir("opt/lf");
  ASSERT_EQ(::rename(root.path("bin/lanternfall-hook").c_str(),
                     root.path("opt/lf/lanternfall-hook").c_str()),
            0);
  ASSERT_EQ(::symlink("/opt/lf/lanternfall-hook", root.path("bin/lanternfall-hook").c_str()), 0);
  const e2e::RunResult r =
      root.run({"--setup"}, {{"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}},
               /*mountProc=*/true);
  if (r.status == e2e::kCannotPrepare) GTEST_SKIP() << "cannot mount /proc here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                .find("\"command\": \"LANTERNFALL_HOST=host.docker.internal "
                      "/opt/lf/lanternfall-hook\""),
            std::string::npos);
}

// ---- Other container engines, Cursor and droid ----

TEST(SetupCommandE2ETest, EachEnginesHostNameInOrder) {
  REQUIRE_CHROOT();
  const std::string port = std::to_string(e2e::refusedPort());
  const struct {
    std::string names, host;
  } cases[] = {
      {"host.docker.internal", "host.docker.internal"},
      {"host.containers.internal", "host.containers.internal"},
      {"host.lima.internal", "host.lima.internal"},
      {"host.lima.internal host.containers.internal", "host.containers.internal"},
      {"host.lima.internal host.containers.internal host.docker.internal", "host.docker.internal"},
  };
  for (const auto& c : cases) {
    ContainerRoot root;
    root.write("run/.containerenv", "");
    root.resolvable(c.names);
    root.mkdir("home/u/.claude");
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.out,
              configuredRun(c.host, "1 CLI(s): Claude Code", unreachable(c.host + ":" + port)));
    EXPECT_NE(e2e::readFile(root.home(".claude/settings.json"))
                  .find("\"LANTERNFALL_HOST=" + c.host + " /bin/lanternfall-hook\""),
              std::string::npos)
        << c.names;
  }

  // Under Podman or colima on a Mac the gateway is the Linux VM: the engine's name comes first.
  ContainerRoot root;
  root.dockerenv();
  root.resolvable("host.lima.internal");
  root.routes(kit::defaultRouteVia("192.168.5.2"));
  root.mkdir("home/u/.claude");
  EXPECT_EQ(root.setup({{"LANTERNFALL_PORT", port}}).out,
            configuredRun("host.lima.internal", "1 CLI(s): Claude Code",
                          unreachable("host.lima.internal:" + port)));
}

// The hooks of `path` as a compact object, for comparing new files.
std::string compactHooks(const std::string& path) {
  const std::optional<json::Object> document = readSettingsLenient(path);
  const json::Object* hooks = document ? json::objectOrNone(*document, "hooks") : nullptr;
  return hooks != nullptr ? e2e::compact(*hooks) : "none";
}

TEST(SetupCommandE2ETest, CursorAndDroidFoundByDirectoryOrExecutable) {
  REQUIRE_CHROOT();
  const std::string port = std::to_string(e2e::refusedPort());
  const std::string command = "LANTERNFALL_HOST=host.docker.internal /bin/lanternfall-hook";
  std::string cursorHooks;
  for (std::string_view event : cursorEventNames()) {
    cursorHooks += (cursorHooks.empty() ? "{\"" : ",\"") + std::string(event) +
                   "\":[{\"command\":\"" + command + " --source cursor\"}]";
  }
  std::string droidHooks;
  for (const char* event : {"Notification", "PostToolUse", "PreCompact", "PreToolUse", "SessionEnd",
                            "SessionStart", "Stop", "SubagentStop", "UserPromptSubmit"}) {
    droidHooks += (droidHooks.empty() ? "{\"" : ",\"") + std::string(event) +
                  "\":[{\"hooks\":[{\"command\":\"" + command +
                  " --source droid\",\"type\":\"command\"}]}]";
  }
  // The order of the Cursor table is not the order of the keys in the file.
  std::optional<json::Value> cursorValue = json::parse(cursorHooks + "}");
  ASSERT_TRUE(cursorValue);

  for (const bool byExecutable : {false, true}) {
    ContainerRoot root;
    root.dockerenv();
    root.resolvable();
    if (byExecutable) {
      root.executable("usr/bin/cursor-agent");
      root.executable("usr/bin/droid");
    } else {
      root.mkdir("home/u/.cursor");
      root.mkdir("home/u/.factory");
    }
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}, {"PATH", "/bin:/usr/bin"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, configuredRun("host.docker.internal", "2 CLI(s): Cursor, droid",
                                   unreachable("host.docker.internal:" + port)));
    const std::optional<json::Object> cursor = readSettingsLenient(root.home(".cursor/hooks.json"));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(json::writeCompact(json::Value(*cursor)),
              "{\"hooks\":" + *json::writeCompact(*cursorValue) + ",\"version\":1}");
    // Without a hooks.json of the user's, droid's hooks go into its settings.json.
    EXPECT_EQ(listDir(root.home(".factory")), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(compactHooks(root.home(".factory/settings.json")), droidHooks + "}");
    EXPECT_EQ(statOf(root.home(".factory")).st_mode & 07777, 0755u);
  }
}

TEST(SetupCommandE2ETest, CursorAndDroidKeepTheUsersHooks) {
  REQUIRE_CHROOT();
  const std::string port = std::to_string(e2e::refusedPort());
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.write("home/u/.cursor/hooks.json", dataFile("cursor-hooks.jsonc"));
  root.write("home/u/.factory/hooks.json", dataFile("droid-hooks.jsonc"));
  root.write("home/u/.factory/settings.json", dataFile("droid-settings.jsonc"));
  auto expected = [](const std::string& name) {
    return replaceAll(dataFile(name), "/usr/local/bin/lanternfall-hook", "/bin/lanternfall-hook");
  };
  for (int run = 0; run < 2; ++run) {
    const e2e::RunResult r = root.setup({{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, configuredRun("host.docker.internal", "2 CLI(s): Cursor, droid",
                                   unreachable("host.docker.internal:" + port)));
    EXPECT_EQ(e2e::readFile(root.home(".cursor/hooks.json")), expected("cursor-hooks.json"));
    // droid takes its hooks.json first, so only that file is written.
    EXPECT_EQ(e2e::readFile(root.home(".factory/hooks.json")), expected("droid-hooks.json"));
    EXPECT_EQ(e2e::readFile(root.home(".factory/settings.json")), dataFile("droid-settings.jsonc"));
  }

  // Without the hooks file, droid's settings keep everything and gain the hooks.
  ASSERT_EQ(::unlink(root.home(".factory/hooks.json").c_str()), 0);
  ASSERT_EQ(root.setup({{"LANTERNFALL_PORT", port}}).status, 0);
  const std::optional<json::Object> settings =
      readSettingsLenient(root.home(".factory/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::stringValue(*settings, "model"), "claude-opus-4");
  EXPECT_EQ(json::stringValue(*settings, "autonomyLevel"), "medium");
  EXPECT_EQ(json::objectOrNone(*settings, "hooks")->size(), 9u);
  EXPECT_EQ(listDir(root.home(".factory")), std::vector<std::string>{"settings.json"});
}

TEST(SetupCommandE2ETest, UnparsableCursorAndDroidFilesAreLeftAlone) {
  REQUIRE_CHROOT();
  ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.write("home/u/.cursor/hooks.json", "{\"version\": 1, \"hooks\": {\n");
  root.write("home/u/.factory/hooks.json", "// nothing yet\n");
  const e2e::RunResult r = root.setup();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kHeader + "✓ Docker host: host.docker.internal\n" +
                       leftAlone("Cursor", "/home/u/.cursor/hooks.json",
                                 "it ends before its JSON does, at line 2, column 1") +
                       leftAlone("droid", "/home/u/.factory/hooks.json", "it holds only comments") +
                       "\nSetup incomplete: Cursor, droid left out (see above).\n");
  EXPECT_EQ(e2e::readFile(root.home(".cursor/hooks.json")), "{\"version\": 1, \"hooks\": {\n");
  EXPECT_EQ(e2e::readFile(root.home(".factory/hooks.json")), "// nothing yet\n");
  // droid's other file is no way round a hooks.json that cannot be read.
  EXPECT_EQ(listDir(root.home(".factory")), std::vector<std::string>{"hooks.json"});
}

// ---- --setup --host: an SSH host, in a plain home ----

const std::string kSshHeader = "Lanternfall SSH Setup\n=====================\n";

std::string sshUnreachable(const PlainHome& h, const std::string& port, const std::string& name) {
  return "⚠ Cannot reach Lanternfall at " + h.home(".lanternfall/run/lanternfall.sock") +
         " or 127.0.0.1:" + port + "\n  Connect to this host with the tunnel: ssh -R " + port +
         ":localhost:" + port + " " + name + "\n";
}

TEST(SetupSshE2ETest, ConfiguresWithoutAContainerTwiceAndUnderAnotherName) {
  PlainHome h;
  h.mkdir(".codex");
  h.executable("cursor-agent");
  // Claude Code's settings from a container setup: the SSH command takes that handler's place.
  h.write(".claude/settings.json",
          R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )"
          R"("LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook"}]}]}})");
  const std::string port = std::to_string(e2e::refusedPort());
  const std::string exe = kit::programPath();
  const std::vector<std::string> files = {".claude/settings.json", ".codex/hooks.json",
                                          ".cursor/hooks.json"};

  auto setup = [&](const std::string& name) {
    const e2e::RunResult r = h.run({"--setup", "--host", name}, {{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSshHeader + "✓ SSH host: " + name +
                         "\n✓ Configured 3 CLI(s): Claude Code, Codex, Cursor\n" +
                         kit::codexNotTrusted(h.home(".codex/hooks.json")) +
                         sshUnreachable(h, port, name) +
                         "\nSetup complete. Reconnect with the tunnel, then start a Claude Code "
                         "session to test.\n");
    std::vector<std::string> texts;
    for (const std::string& file : files) texts.push_back(e2e::readFile(h.home(file)));
    return texts;
  };
  const std::vector<std::string> first = setup("devbox");
  EXPECT_EQ(setup("devbox"), first);
  // Another name replaces the command wherever it stands: the files differ by the name alone.
  const std::vector<std::string> renamed = setup("buildhost");
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(renamed[i], replaceAll(first[i], "--host devbox", "--host buildhost")) << files[i];
  }

  for (const std::string& text : first) {
    EXPECT_EQ(text.find("LANTERNFALL_HOST"), std::string::npos) << text;
  }
  const std::optional<json::Object> claude = readSettingsLenient(h.home(".claude/settings.json"));
  ASSERT_TRUE(claude);
  const json::Object* hooks = json::objectOrNone(*claude, "hooks");
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(json::writeCompact(*hooks->find("Stop")),
            "[{\"hooks\":[{\"command\":\"" + exe + " --host buildhost\",\"type\":\"command\"}]}]");
  EXPECT_EQ(json::writeCompact(*hooks->find("PermissionRequest")),
            "[{\"hooks\":[{\"command\":\"" + exe +
                " --host buildhost\",\"timeout\":7200,\"type\":\"command\"}]}]");
  EXPECT_NE(renamed[1].find("\"command\": \"" + exe + " --host buildhost --source codex\""),
            std::string::npos);
  EXPECT_NE(renamed[2].find("\"command\": \"" + exe + " --host buildhost --source cursor\""),
            std::string::npos);
}

TEST(SetupSshE2ETest, ProbesTheSocketThenLoopback) {
  PlainHome h;
  h.mkdir(".claude");
  const std::string refused = std::to_string(e2e::refusedPort());
  const std::string done = "\nSetup complete. Start a Claude Code session to test.\n";
  auto connected = [&](const std::string& at) {
    return kSshHeader + "✓ SSH host: devbox\n✓ Configured 1 CLI(s): Claude Code\n" +
           "✓ Connected to Lanternfall at " + at + "\n" + done;
  };
  {
    const std::string socket = h.home(".lanternfall/run/lanternfall.sock");
    h.mkdir(".lanternfall");
    h.mkdir(".lanternfall/run");
    e2e::FakeDesktop desktop({"--unix", socket});
    const e2e::RunResult r =
        h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", refused}});
    EXPECT_EQ(r.out, connected(socket));
    EXPECT_TRUE(desktop.records(1, 0.3).empty());
  }
  {
    const std::string socket = h.path("app.sock");
    e2e::FakeDesktop desktop({"--unix", socket});
    const e2e::RunResult r = h.run({"--setup", "--host", "devbox"},
                                   {{"LANTERNFALL_PORT", refused}, {"LANTERNFALL_SOCKET", socket}});
    EXPECT_EQ(r.out, connected(socket));
  }
  {
    e2e::FakeDesktop desktop({"--tcp", "0"});
    const std::string port = std::to_string(desktop.ports().at(0));
    const e2e::RunResult r = h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, connected("127.0.0.1:" + port));
    EXPECT_TRUE(desktop.records(1, 0.3).empty());
  }
}

TEST(SetupSshE2ETest, NeedsAHostNameAHomeAndAnAgentCli) {
  PlainHome h;
  h.mkdir(".claude");
  const std::string noName =
      kSshHeader +
      "✗ --host needs this SSH host's name, as in: lanternfall-hook --setup --host devbox\n";
  // A name that looks like an option would turn every hook run into another mode.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--setup", "--host"},
           {"--setup", "--host", ""},
           {"--setup", "--host", "-v"},
           {"--host", "--setup"},
       }) {
    const e2e::RunResult r = h.run(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.out, noName);
  }
  EXPECT_EQ(listDir(h.home(".claude")), std::vector<std::string>{});

  e2e::RunResult r = h.run({"--setup", "--host", "devbox"}, {{"HOME", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSshHeader + "✗ Cannot determine home directory\n");

  PlainHome empty;
  r = empty.run({"--setup", "--host", "devbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSshHeader + "✓ SSH host: devbox\n" + kNoCli);
  EXPECT_EQ(listDir(empty.home()), std::vector<std::string>{});
}

// ---- Settings files as users leave them ----

// Each agent CLI's file, for a home in which only that CLI is installed.
const struct {
  std::string dir, rel, name;
} kSettingsFiles[] = {
    {".claude", ".claude/settings.json", "Claude Code"},
    {".codex", ".codex/hooks.json", "Codex"},
    {".gemini", ".gemini/settings.json", "Gemini CLI"},
    {".cursor", ".cursor/hooks.json", "Cursor"},
    {".factory", ".factory/settings.json", "droid"},
    {".factory", ".factory/hooks.json", "droid"},
};

TEST(SetupSettingsE2ETest, AByteOrderMarkIsReadAndNotWrittenBack) {
  const std::string port = std::to_string(e2e::refusedPort());
  for (const auto& f : kSettingsFiles) {
    PlainHome h;
    h.mkdir(f.dir);
    h.write(f.rel, "\xEF\xBB\xBF{\"mine\": true}\r\n");
    const e2e::RunResult r = h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", port}});
    EXPECT_EQ(r.status, 0) << f.rel << "\n" << r.out;
    EXPECT_NE(r.out.find("✓ Configured 1 CLI(s): " + f.name + "\n"), std::string::npos) << r.out;
    const std::string text = e2e::readFile(h.home(f.rel));
    EXPECT_EQ(text.substr(0, 1), "{") << f.rel;
    const std::optional<json::Object> document = readSettingsLenient(h.home(f.rel));
    ASSERT_TRUE(document) << f.rel;
    EXPECT_NE(document->find("mine"), nullptr) << f.rel;
    EXPECT_NE(text.find(" --host devbox"), std::string::npos) << f.rel;
  }
}

TEST(SetupSettingsE2ETest, ABrokenFileIsNamedLeftAsItIsAndFailsTheRun) {
  const std::string port = std::to_string(e2e::refusedPort());
  const struct {
    std::string text, reason;
  } broken[] = {
      {"{\"model\": }", "it stops being JSON at line 1, column 11"},
      {"{\n  \"model\": \"opus\",\n  \"hooks\": {\"Stop\": [}\n}\n",
       "it stops being JSON at line 3, column 22"},
      {"", "it is empty"},
      {"[]\n", "it holds a list, not an object"},
  };
  for (const auto& f : kSettingsFiles) {
    for (const auto& b : broken) {
      PlainHome h;
      h.mkdir(f.dir);
      h.write(f.rel, b.text);
      // Another CLI is still configured.
      const bool gemini = f.name == "Gemini CLI";
      h.mkdir(gemini ? ".claude" : ".gemini");
      const std::string other = gemini ? "Claude Code" : "Gemini CLI";
      const std::string named = "✗ " + f.name + ": cannot parse " + h.home(f.rel) + ": " +
                                b.reason + "\n" + kSettingsLeftAlone;
      const e2e::RunResult r = h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", port}});
      EXPECT_EQ(r.status, 1) << f.rel << ": " << b.text;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("✓ Configured 1 CLI(s): " + other + "\n"), std::string::npos) << r.out;
      EXPECT_TRUE(r.out.ends_with("\nSetup incomplete: " + f.name + " left out (see above).\n"))
          << r.out;
      EXPECT_EQ(e2e::readFile(h.home(f.rel)), b.text) << f.rel;
      // The doctor names the file in the same words.
      const e2e::RunResult doctor = h.run({"--doctor"}, {{"LANTERNFALL_PORT", port}});
      EXPECT_EQ(doctor.status, 1);
      EXPECT_NE(doctor.out.find("\n" + named), std::string::npos) << doctor.out;
      const json::Value report =
          kit::jsonValue(h.run({"--doctor", "--json"}, {{"LANTERNFALL_PORT", port}}).out);
      bool listed = false;
      for (const json::Value& cli : *json::listOrNone(report.asObject(), "agent_clis")) {
        if (json::stringValue(cli.asObject(), "name") != f.name) continue;
        listed = true;
        EXPECT_EQ(json::stringValue(cli.asObject(), "settings_state"), "unparsable");
        EXPECT_EQ(json::stringValue(cli.asObject(), "settings_problem"), b.reason);
      }
      EXPECT_TRUE(listed) << f.name;
      EXPECT_EQ(e2e::readFile(h.home(f.rel)), b.text) << f.rel;
    }
  }
}

// ---- A cloud workspace: the SSH road under the workspace's own name ----

// A container of each cloud platform, its variables set as the platform sets them. The app is
// reached through the tunnel the user opens into the workspace, which ends on its loopback: a
// listener there stands for it.
struct CloudPlatform {
  const char* title;  // as setup names it
  kit::Env env;
  std::string name;
  std::function<std::string(const std::string& port)> tunnel;
};

std::vector<CloudPlatform> cloudPlatforms() {
  return {
      {"GitHub Codespaces",
       {{"CODESPACES", "true"}, {"CODESPACE_NAME", "octocat-literate-space-parakeet-mld5"}},
       "octocat-literate-space-parakeet-mld5",
       [](const std::string& p) {
         return "gh codespace ssh -c octocat-literate-space-parakeet-mld5 -- -R " + p +
                ":localhost:" + p;
       }},
      {"Coder",
       {{"CODER", "true"},
        {"CODER_AGENT_URL", "https://coder.example.com/"},
        {"CODER_WORKSPACE_NAME", "dev"},
        {"CODER_WORKSPACE_AGENT_NAME", "main"}},
       "dev",
       [](const std::string& p) { return "coder ssh -R " + p + ":localhost:" + p + " dev"; }},
      {"Gitpod",
       {{"GITPOD_WORKSPACE_ID", "gitpodio-demo-8dhs7ue0nd"},
        {"GITPOD_WORKSPACE_URL", "https://gitpodio-demo-8dhs7ue0nd.ws-eu114.gitpod.io"},
        {"GITPOD_WORKSPACE_CLUSTER_HOST", "ws-eu114.gitpod.io"}},
       "gitpodio-demo-8dhs7ue0nd",
       [](const std::string& p) {
         return "ssh -R " + p + ":localhost:" + p +
                " gitpodio-demo-8dhs7ue0nd@gitpodio-demo-8dhs7ue0nd.ssh.ws-eu114.gitpod.io";
       }},
  };
}

// A workspace's container: Docker's host name resolves there too, and is not taken.
void workspaceContainer(const ContainerRoot& root) {
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.claude");
  root.mkdir("home/u/.gemini");
}

const std::vector<std::string> kWorkspaceFiles = {".claude/settings.json", ".gemini/settings.json"};

TEST(SetupWorkspaceE2ETest, EachPlatformIsSetUpAsAnSshHostReachedThroughItsTunnel) {
  REQUIRE_CHROOT();
  e2e::FakeDesktop tunnelEnd({"--tcp", "0"});
  const std::string port = std::to_string(tunnelEnd.ports().at(0));
  size_t records = 0;
  for (CloudPlatform& platform : cloudPlatforms()) {
    SCOPED_TRACE(platform.title);
    ContainerRoot root;
    workspaceContainer(root);
    kit::Env env = platform.env;
    env.emplace("LANTERNFALL_PORT", port);
    const e2e::RunResult r = root.setup(env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSshHeader + "✓ " + platform.title + " workspace: " + platform.name +
                         "\n✓ SSH host: " + platform.name +
                         "\n✓ Configured 2 CLI(s): Claude Code, Gemini CLI\n" +
                         "✓ Connected to Lanternfall at 127.0.0.1:" + port +
                         "\n  Tunnel from your Mac: " + platform.tunnel(port) + "\n" + kDone);

    std::vector<std::string> texts;
    std::vector<struct stat> stats;
    for (const std::string& file : kWorkspaceFiles) {
      texts.push_back(e2e::readFile(root.home(file)));
      stats.push_back(statOf(root.home(file)));
      EXPECT_EQ(texts.back().find("LANTERNFALL_HOST"), std::string::npos) << texts.back();
      EXPECT_NE(texts.back().find("/bin/lanternfall-hook --host " + platform.name),
                std::string::npos)
          << texts.back();
    }

    // The command written reaches the listener, the record naming the workspace.
    const std::string command = kit::firstStopCommand(texts[0]);
    EXPECT_EQ(command, "/bin/lanternfall-hook --host " + platform.name);
    const e2e::RunResult hook = root.hook(command, e2e::fixture("claude/Stop.json"), env);
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.out, "");
    const std::vector<std::string> got = tunnelEnd.records(++records);
    ASSERT_EQ(got.size(), records);
    EXPECT_EQ(json::stringValue(e2e::object(got.back()), "_ssh_host"), platform.name);

    // A second setup changes nothing: the same bytes, the same files, the same times.
    EXPECT_EQ(root.setup(env).out, r.out);
    for (size_t i = 0; i < kWorkspaceFiles.size(); ++i) {
      const struct stat after = statOf(root.home(kWorkspaceFiles[i]));
      EXPECT_EQ(e2e::readFile(root.home(kWorkspaceFiles[i])), texts[i]) << kWorkspaceFiles[i];
      EXPECT_EQ(after.st_ino, stats[i].st_ino) << kWorkspaceFiles[i];
      EXPECT_EQ(after.st_mtim.tv_sec, stats[i].st_mtim.tv_sec) << kWorkspaceFiles[i];
      EXPECT_EQ(after.st_mtim.tv_nsec, stats[i].st_mtim.tv_nsec) << kWorkspaceFiles[i];
    }
  }
}

TEST(SetupWorkspaceE2ETest, WithoutTheTunnelItNamesTheTunnelToOpen) {
  REQUIRE_CHROOT();
  const std::string refused = std::to_string(e2e::refusedPort());
  const CloudPlatform platform = cloudPlatforms()[0];
  ContainerRoot root;
  workspaceContainer(root);
  // A container setup of before: its host machine's address, where nothing listens for the app.
  root.write("home/u/.claude/settings.json",
             R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": )"
             R"("LANTERNFALL_HOST=172.17.0.1 /bin/lanternfall-hook"}]}]}})");
  kit::Env env = platform.env;
  env.emplace("LANTERNFALL_PORT", refused);
  // The Feature's start-up command: no option says where it runs.
  e2e::RunResult r = root.run({"--setup", "--exit-zero"}, env);
  EXPECT_EQ(r.status, 0);
  const std::string head = kSshHeader + "✓ GitHub Codespaces workspace: " + platform.name + "\n";
  const std::string tail =
      "✓ Configured 2 CLI(s): Claude Code, Gemini CLI\n"
      "⚠ Cannot reach Lanternfall at /home/u/.lanternfall/run/lanternfall.sock"
      " or 127.0.0.1:" +
      refused + "\n  Open the tunnel from your Mac: " + platform.tunnel(refused) +
      "\n\nSetup complete. Open the tunnel, then start a Claude Code session "
      "to test.\n";
  EXPECT_EQ(r.out, head + "✓ SSH host: " + platform.name + "\n" + tail);
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(root.home(".claude/settings.json"))),
            "/bin/lanternfall-hook --host " + platform.name);

  // --host names the host for the app; the tunnel still goes into the workspace by its name.
  r = root.run({"--setup", "--host", "devbox"}, env);
  EXPECT_EQ(r.out, head + "✓ SSH host: devbox\n" + tail);
  EXPECT_EQ(kit::firstStopCommand(e2e::readFile(root.home(".claude/settings.json"))),
            "/bin/lanternfall-hook --host devbox");

  // A name that a command would take for an option is refused, and nothing is written.
  ContainerRoot other;
  workspaceContainer(other);
  r = other.setup({{"CODESPACES", "true"}, {"CODESPACE_NAME", "-oProxyCommand=x"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSshHeader +
                       "✗ CODESPACE_NAME begins with '-', which commands would take for an option: "
                       "-oProxyCommand=x\n");
  EXPECT_EQ(listDir(other.home(".claude")), std::vector<std::string>{});
}

}  // namespace
}  // namespace lanternfall

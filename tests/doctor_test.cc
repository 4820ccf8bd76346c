#include "doctor.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "doctor_findings.h"
#include "e2e.h"
#include "json.h"
#include "setup_kit.h"

namespace lanternfall {
namespace {

using Env = kit::Env;
using json::Object;
using json::Value;

// ---- The report on the real binary ----

// The doctor runs each hook command's executable with -v. Under qemu-user (no binfmt_misc) the
// kernel cannot start the aarch64 executable a command names, so that check cannot pass there.
constexpr char kCommandsCannotRunEmulated[] =
    "under qemu-user the aarch64 executables that hook commands name cannot be started by the "
    "emulated doctor (no binfmt_misc), so a command's version check cannot pass";

Object report(const e2e::RunResult& r) {
  EXPECT_EQ(r.err, "");
  return e2e::object(r.out);
}

const Object& member(const Object& o, const char* key) {
  static const Object kEmpty;
  const Object* found = json::objectOrNone(o, key);
  EXPECT_NE(found, nullptr) << key;
  return found ? *found : kEmpty;
}

const json::List& list(const Object& o, const char* key) {
  static const json::List kEmpty;
  const json::List* found = json::listOrNone(o, key);
  EXPECT_NE(found, nullptr) << key;
  return found ? *found : kEmpty;
}

// The endpoints of a JSON report as "kind address used" lines.
std::vector<std::string> endpoints(const Object& doctor) {
  std::vector<std::string> lines;
  for (const Value& e : list(member(doctor, "delivery"), "endpoints")) {
    const Object& o = e.asObject();
    const Value* used = o.find("used");
    lines.push_back(json::stringValue(o, "kind") + " " + json::stringValue(o, "address") + " " +
                    (used && used->isBool() && used->asBool() ? "used" : "-"));
  }
  return lines;
}

const Object* cli(const Object& doctor, const std::string& name) {
  for (const Value& c : list(doctor, "agent_clis")) {
    if (json::stringValue(c.asObject(), "name") == name) return &c.asObject();
  }
  ADD_FAILURE() << name;
  return nullptr;
}

bool flag(const Object& o, const char* key) {
  const Value* v = o.find(key);
  return v && v->isBool() && v->asBool();
}

// A machine that is no container (a bare root: no marker files, no /proc), where setup has
// configured Gemini CLI for the SSH host name box.
struct SshHost {
  kit::ContainerRoot root;
  SshHost() {
    root.mkdir("home/u/.gemini");
    const e2e::RunResult setup =
        root.run({"--setup", "--host", "box"}, {{"LANTERNFALL_PORT", "1"}});
    EXPECT_EQ(setup.status, 0) << setup.out;
  }
  e2e::RunResult doctor(std::vector<std::string> args, Env env = {}) const {
    args.insert(args.begin(), "--doctor");
    return root.run(std::move(args), std::move(env));
  }
};

TEST(DoctorE2ETest, FollowsTheEventToTheSocketTcpOrEveryPort) {
  REQUIRE_CHROOT();
  SshHost host;
  e2e::FakeDesktop app({"--unix", host.root.path("app.sock"), "--tcp", "0", "--tcp", "0"});
  const std::string p1 = std::to_string(app.ports()[0]);
  const std::string p2 = std::to_string(app.ports()[1]);
  const struct {
    const char* what;
    Env env;
    std::vector<std::string> want;
  } cases[] = {
      {"socket",
       {{"LANTERNFALL_SOCKET", "/app.sock"}, {"LANTERNFALL_PORT", p1}},
       {"unix /app.sock used", "tcp 127.0.0.1:" + p1 + " -"}},
      {"tcp",
       {{"LANTERNFALL_PORT", p1}},
       {"unix /home/u/.lanternfall/run/lanternfall.sock -", "tcp 127.0.0.1:" + p1 + " used"}},
      {"fan-out",
       {{"LANTERNFALL_PORTS", p1 + "," + p2}},
       {"tcp 127.0.0.1:" + p1 + " used", "tcp 127.0.0.1:" + p2 + " used"}},
  };
  std::vector<e2e::RunResult> runs;
  for (const auto& k : cases) {
    runs.push_back(host.doctor({"--json"}, k.env));
    const Object doctor = report(runs.back());
    EXPECT_EQ(endpoints(doctor), k.want) << k.what;
    EXPECT_TRUE(flag(member(doctor, "delivery"), "reachable")) << k.what;
    EXPECT_FALSE(flag(member(doctor, "environment"), "container"));
  }
  // The text report says the same; the app saw connections, never a record.
  const e2e::RunResult text =
      host.doctor({}, {{"LANTERNFALL_SOCKET", "/app.sock"}, {"LANTERNFALL_PORT", p1}});
  for (const std::string& line : std::vector<std::string>{
           "✓ unix /app.sock: connected; the listener is yours (uid 0)",
           // (Under qemu-user in a root without /proc its owner cannot be learned.)
           "  tcp 127.0.0.1:" + p1 + ": connected",
           "✓ A hook event reaches the desktop app at unix /app.sock",
           "  Claude Code: not installed",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  EXPECT_TRUE(app.records(1, 0.2).empty());

  if (e2e::emulated()) GTEST_SKIP() << kCommandsCannotRunEmulated;
  for (const e2e::RunResult& r : runs) {
    EXPECT_EQ(r.status, 0) << r.out;
    const Object doctor = report(r);
    const Object* gemini = cli(doctor, "Gemini CLI");
    ASSERT_NE(gemini, nullptr);
    EXPECT_TRUE(flag(*gemini, "configured")) << r.out;
  }
  EXPECT_EQ(text.status, 0);
  for (const char* line :
       {"✓ Gemini CLI: /home/u/.gemini/settings.json, 6 of 6 events run lanternfall-hook",
        "  ✓ /bin/lanternfall-hook --host box --source gemini"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
}

TEST(DoctorE2ETest, NothingListeningOnAnSshHostNamesTheTunnel) {
  REQUIRE_CHROOT();
  SshHost host;
  const std::string port = std::to_string(e2e::refusedPort());
  const e2e::RunResult r = host.doctor({}, {{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ tcp 127.0.0.1:" + port + ": connection refused"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✗ A hook event reaches nothing"), std::string::npos);
  // The name comes from the hook commands that setup wrote, unless given here.
  EXPECT_NE(r.out.find(":localhost:" + port + " box\n"), std::string::npos) << r.out;
  EXPECT_NE(kit::replaceAll(r.out, "\n  ", " ").find("ssh -R " + port + ":localhost:"),
            std::string::npos);
  const e2e::RunResult named = host.doctor({"--host", "devbox"}, {{"LANTERNFALL_PORT", port}});
  EXPECT_NE(named.out.find("ssh -R " + port + ":localhost:" + port + " devbox\n"),
            std::string::npos)
      << named.out;
}

TEST(DoctorE2ETest, HostThatDoesNotResolve) {
  REQUIRE_CHROOT();
  SshHost host;
  const e2e::RunResult r =
      host.doctor({"--json"}, {{"LANTERNFALL_HOST", "nowhere.invalid"}, {"LANTERNFALL_PORT", "1"}});
  EXPECT_EQ(r.status, 1);
  const Object doctor = report(r);
  const Object& delivery = member(doctor, "delivery");
  EXPECT_TRUE(delivery.find("host_addresses")->isNull());
  EXPECT_NE(json::stringValue(delivery, "hint").find("nowhere.invalid does not resolve"),
            std::string::npos);
}

TEST(DoctorE2ETest, StaleUnconfiguredAndForeignVersionsAreMarked) {
  REQUIRE_BUSYBOX();
  kit::ContainerRoot root;
  e2e::FakeDesktop app({"--tcp", "0"});
  const Env env = {{"LANTERNFALL_PORT", std::to_string(app.ports()[0])}};
  // Claude Code: found, no settings file. Gemini CLI: a command whose binary is gone. droid: a
  // command that runs another version.
  root.mkdir("home/u/.claude");
  root.write("home/u/.gemini/settings.json",
             R"({"hooks":{"BeforeTool":[{"hooks":[{"type":"command",)"
             R"("command":"/gone/lanternfall-hook --source gemini"}]}]}})");
  root.shell();
  root.write("opt/old/lanternfall-hook", "#!/bin/sh\necho lanternfall-hook 1.3.0\n");
  ASSERT_EQ(::chmod(root.path("opt/old/lanternfall-hook").c_str(), 0755), 0);
  root.write("home/u/.factory/settings.json",
             R"({"hooks":{"Stop":[{"hooks":[{"type":"command",)"
             R"("command":"/opt/old/lanternfall-hook --source droid"}]}]}})");
  const std::string before = e2e::readFile(root.home(".gemini/settings.json"));
  const e2e::RunResult r = root.run({"--doctor"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  for (const std::string& line : std::vector<std::string>{
           "✗ Claude Code: /home/u/.claude/settings.json does not exist (run lanternfall-hook "
           "--setup)",
           "✗ Gemini CLI: /home/u/.gemini/settings.json, 1 of 6 events run lanternfall-hook",
           "  ✗ /gone/lanternfall-hook --source gemini",
           "    /gone/lanternfall-hook does not exist",
           "    /opt/old/lanternfall-hook is lanternfall-hook 1.3.0, this is lanternfall-hook "
           "1.4.0",
           "  Codex: not installed",
       }) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("✗ No agent CLI is fully configured"), std::string::npos);
  // It writes no file.
  EXPECT_EQ(e2e::readFile(root.home(".gemini/settings.json")), before);
  EXPECT_EQ(::access(root.home(".claude/settings.json").c_str(), F_OK), -1);
}

TEST(DoctorE2ETest, CodexTrustAsCodexReportsIt) {
  kit::PlainHome h;
  h.mkdir(".codex");
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, {{"LANTERNFALL_PORT", "1"}}).status, 0);
  const std::string trustStep =
      "  ⚠ Codex skips hooks it does not trust: run lanternfall-hook --setup again where codex is "
      "on\n    the search path, or start codex, enter /hooks and trust them.\n";

  // No codex here: the doctor says it cannot know, and does not count it against Codex.
  e2e::RunResult r = h.run({"--doctor", "--host", "devbox"}, {{"LANTERNFALL_PORT", "1"}});
  if (!e2e::emulated()) {
    EXPECT_NE(r.out.find("6 of 6 events run lanternfall-hook\n  ✓ "), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("  ⚠ Codex's trust in these hooks cannot be read here (codex is not on the "
                       "search path).\n    Codex skips"),
            std::string::npos)
      << r.out;

  // Codex that trusts none of them: each is named untrusted, and Codex is not configured.
  ASSERT_EQ(::symlink(FAKE_CODEX_BIN, h.path("bin/codex").c_str()), 0);
  const kit::Env env = {{"LANTERNFALL_PORT", "1"}, {"FAKE_CODEX_STATE", h.path("trust.json")}};
  r = h.run({"--doctor", "--host", "devbox"}, env);
  EXPECT_NE(r.out.find("✗ Codex: " + h.home(".codex/hooks.json")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ✗ Codex trusts 0 of these 6 hooks\n    PermissionRequest: "
                       "untrusted\n    PostToolUse: untrusted\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(trustStep), std::string::npos) << r.out;
  const json::Value report = kit::jsonValue(h.run({"--doctor", "--json"}, env).out);
  const json::Value& codex = json::listOrNone(report.asObject(), "agent_clis")->at(1);
  const json::List* trust = json::listOrNone(codex.asObject(), "trust");
  ASSERT_NE(trust, nullptr);
  EXPECT_EQ(trust->size(), 6u);
  EXPECT_EQ(json::writeCompact(trust->at(0)),
            R"({"event":"PermissionRequest","status":"untrusted"})");

  // After a setup that trusts them.
  ASSERT_EQ(h.run({"--setup", "--host", "devbox"}, env).status, 0);
  r = h.run({"--doctor", "--host", "devbox"}, env);
  EXPECT_NE(r.out.find("  ✓ Codex trusts these 6 hooks\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(trustStep), std::string::npos) << r.out;
}

TEST(DoctorE2ETest, AnotherUsersListenerIsNamed) {
  REQUIRE_CHROOT();
  kit::ContainerRoot root;
  // Another user must reach into the root to create its socket there.
  ASSERT_EQ(::chmod(root.path("").c_str(), 0755), 0);
  root.mkdir("run");
  ASSERT_EQ(::chmod(root.path("run").c_str(), 0777), 0);
  e2e::FakeDesktop stranger({"--uid", "65534", "--unix", root.path("run/app.sock")});
  const e2e::RunResult r =
      root.run({"--doctor"}, {{"LANTERNFALL_SOCKET", "/run/app.sock"},
                              {"LANTERNFALL_PORT", std::to_string(e2e::refusedPort())}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ unix /run/app.sock: connected, but the listener belongs to uid 65534, "
                       "another user"),
            std::string::npos)
      << r.out;
}

TEST(DoctorE2ETest, InAContainerTheHostComesFromTheHookCommands) {
  REQUIRE_CHROOT();
  kit::ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.gemini");
  ASSERT_EQ(root.setup({{"LANTERNFALL_PORT", "1"}}).status, 0);
  e2e::FakeDesktop app({"--tcp", "0"});
  const std::string port = std::to_string(app.ports()[0]);
  const e2e::RunResult reached = root.run({"--doctor"}, {{"LANTERNFALL_PORT", port}});
  e2e::RunResult r = reached;
  EXPECT_NE(r.out.find("  LANTERNFALL_HOST: host.docker.internal, as the hook commands set it "
                       "(127.0.0.1)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ tcp host.docker.internal:" + port), std::string::npos) << r.out;

  const std::string refused = std::to_string(e2e::refusedPort());
  r = root.run({"--doctor"}, {{"LANTERNFALL_PORT", refused}});
  EXPECT_EQ(r.status, 1);
  // The hint is wrapped for the terminal.
  EXPECT_NE(kit::replaceAll(r.out, "\n  ", " ")
                .find("The desktop app must be running on your Mac and reachable from this "
                      "container as host.docker.internal on port " +
                      refused + "."),
            std::string::npos)
      << r.out;
  // ... and names the two ways a container on a Linux host behind an SSH tunnel reaches the app.
  EXPECT_NE(kit::replaceAll(r.out, "\n  ", " ").find("(docker run --network host)"),
            std::string::npos);
  EXPECT_NE(kit::replaceAll(r.out, "\n  ", " ")
                .find("GatewayPorts clientspecified in that machine's sshd_config and connect "
                      "with ssh -R 172.17.0.1:" +
                      refused + ":localhost:" + refused + " NAME."),
            std::string::npos)
      << r.out;

  // No host name and no default route: the doctor says so, and how to mend it.
  root.write("etc/hosts", "127.0.0.1 localhost\n");
  r = root.run({"--doctor"}, {{"LANTERNFALL_PORT", refused}});
  EXPECT_NE(r.out.find("⚠ No route to the host machine found (no container host name resolves, no "
                       "default route)\n  Start the container with "
                       "--add-host=host.docker.internal:host-gateway (Docker Engine)\n"),
            std::string::npos)
      << r.out;

  // A host the engine no longer gives: the commands are stale.
  root.resolvable("host.containers.internal");
  r = root.run({"--doctor"}, {{"LANTERNFALL_PORT", port}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("its LANTERNFALL_HOST is host.docker.internal, but setup would now write "
                       "host.containers.internal"),
            std::string::npos)
      << r.out;

  if (e2e::emulated()) GTEST_SKIP() << kCommandsCannotRunEmulated;
  EXPECT_EQ(reached.status, 0) << reached.out;
}

TEST(DoctorE2ETest, InACloudWorkspaceItNamesThePlatformItsTunnelAndTheSocketNotInUse) {
  REQUIRE_CHROOT();
  kit::ContainerRoot root;
  root.dockerenv();
  root.resolvable();
  root.mkdir("home/u/.gemini");
  const Env codespace = {{"CODESPACES", "true"}, {"CODESPACE_NAME", "fluffy-space-r4x9"}};
  Env env = codespace;
  env.emplace("LANTERNFALL_PORT", "1");
  ASSERT_EQ(root.setup(env).status, 0);
  e2e::FakeDesktop tunnelEnd({"--tcp", "0"});
  const std::string port = std::to_string(tunnelEnd.ports()[0]);
  const std::string tunnel =
      "gh codespace ssh -c fluffy-space-r4x9 -- -R " + port + ":localhost:" + port;
  env["LANTERNFALL_PORT"] = port;

  const e2e::RunResult text = root.run({"--doctor"}, env);
  for (const std::string& line : std::vector<std::string>{
           "  GitHub Codespaces workspace fluffy-space-r4x9: the app is reached through your "
           "tunnel, as on an SSH host\n  Tunnel from your Mac: " +
               tunnel + "\n",
           "  unix /home/u/.lanternfall/run/lanternfall.sock: not in use: no socket is there, and "
           "hook events go over TCP (",
           "✓ tcp 127.0.0.1:" + port + ": connected",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  // No host machine is looked for: the app is not there.
  EXPECT_EQ(text.out.find("host machine"), std::string::npos) << text.out;

  const Object doctor = report(root.run({"--doctor", "--json"}, env));
  const Object& place = member(doctor, "environment");
  EXPECT_TRUE(place.find("setup_host")->isNull());
  EXPECT_EQ(e2e::compact(member(place, "cloud_workspace")),
            R"({"name":"fluffy-space-r4x9","platform":"codespaces","tunnel_command":")" + tunnel +
                R"("})");
  std::vector<std::string> statuses;
  for (const Value& e : list(member(doctor, "delivery"), "endpoints")) {
    statuses.push_back(json::stringValue(e.asObject(), "status"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"not_in_use", "used"}));

  // Nothing answers: the tunnel to open, and the missing socket is one of the failures again.
  env["LANTERNFALL_PORT"] = std::to_string(e2e::refusedPort());
  const e2e::RunResult unreachable = root.run({"--doctor"}, env);
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.out.find("✗ unix /home/u/.lanternfall/run/lanternfall.sock: no such file"),
            std::string::npos)
      << unreachable.out;
  EXPECT_NE(kit::replaceAll(unreachable.out, "\n  ", " ")
                .find("Nothing answers in this GitHub Codespaces workspace. Open the tunnel from "
                      "your Mac: gh codespace ssh -c fluffy-space-r4x9 -- -R " +
                      env["LANTERNFALL_PORT"].value()),
            std::string::npos)
      << unreachable.out;

  // Commands from a container setup of before send events to a host machine: stale here.
  root.write(
      "home/u/.gemini/settings.json",
      R"({"hooks":{"BeforeTool":[{"hooks":[{"type":"command",)"
      R"("command":"LANTERNFALL_HOST=172.17.0.1 /bin/lanternfall-hook --source gemini"}]}]}})");
  const e2e::RunResult stale = root.run({"--doctor"}, env);
  EXPECT_NE(stale.out.find("its LANTERNFALL_HOST is 172.17.0.1, but in this GitHub Codespaces "
                           "workspace the app is reached through your tunnel on this machine's "
                           "loopback: run lanternfall-hook --setup"),
            std::string::npos)
      << stale.out;
}

TEST(DoctorE2ETest, ASquattedIpv4PortIsNamedWithItsHolderAndTheUsersOwnForward) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kNobody = 65534;
  const passwd* entry = ::getpwuid(kNobody);
  const std::string holder =
      "uid 65534" + (entry != nullptr ? " (" + std::string(entry->pw_name) + ")" : std::string());
  kit::PlainHome h;
  e2e::FakeDesktop stranger(
      {"--uid", std::to_string(kNobody), "--host", "127.0.0.1", "--tcp", "0"});
  const std::string port = std::to_string(stranger.ports()[0]);
  std::optional<e2e::FakeDesktop> own(std::in_place,
                                      std::vector<std::string>{"--host", "::1", "--tcp", port});
  const Env env = {{"LANTERNFALL_PORT", port}};

  e2e::RunResult r = h.run({"--doctor"}, env);
  for (const std::string& line : std::vector<std::string>{
           "✗ tcp 127.0.0.1:" + port + ": connected, but the listener belongs to " + holder +
               ", another user: no record is sent there and no answer is taken (",
           "✓ tcp [::1]:" + port + ": connected; the listener is yours (uid 0) (",
           "  127.0.0.1:" + port + " is held by " + holder + ", another user; your own forward " +
               "holds [::1]:" + port + ", where hook events go\n",
           "✓ A hook event reaches the desktop app at tcp [::1]:" + port + "\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  Object delivery = member(report(h.run({"--doctor", "--json"}, env)), "delivery");
  const json::List& squatted = list(delivery, "squatted");
  ASSERT_EQ(squatted.size(), 1u);
  const Object& s = squatted[0].asObject();
  EXPECT_EQ(json::stringValue(s, "address"), "127.0.0.1:" + port);
  EXPECT_EQ(json::writeCompact(*s.find("owner_uid")), "65534");
  EXPECT_EQ(json::stringValue(s, "own_forward"), "[::1]:" + port);

  own.reset();
  r = h.run({"--doctor"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  127.0.0.1:" + port + " is held by " + holder +
                       ", another user; nothing of yours listens on [::1]:" + port + "\n"),
            std::string::npos)
      << r.out;
  delivery = member(report(h.run({"--doctor", "--json"}, env)), "delivery");
  EXPECT_TRUE(list(delivery, "squatted").at(0).asObject().find("own_forward")->isNull());
  EXPECT_TRUE(stranger.records(1, 0.2).empty());
}

}  // namespace
}  // namespace lanternfall

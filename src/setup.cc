#include "setup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "agents.h"
#include "codex_trust.h"
#include "desktop.h"
#include "fd.h"
#include "net.h"
#include "path.h"
#include "self_install.h"
#include "settings.h"
#include "shell.h"
#include "workspace.h"

namespace lanternfall {

namespace {

// The names container engines give the host machine, in the order they are tried: Docker's
// (also Docker Desktop's and OrbStack's), Podman's, and Lima's (colima). Under Podman and Lima
// on a Mac the default gateway is the Linux VM, not the Mac, so every name comes before it.
constexpr const char* kHostNames[] = {"host.docker.internal", "host.containers.internal",
                                      "host.lima.internal"};
constexpr long long kDefaultProbePort = 17891;
constexpr auto kProbeTimeout = std::chrono::seconds(3);

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

bool pathExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool resolves(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
  const bool any = result != nullptr;
  ::freeaddrinfo(result);
  return any;
}

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void sayNoCli() {
  say("\n✗ No supported CLI tools found\n  Install " + agentCliList() + " first\n");
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

void sayConfigured(const std::vector<std::string>& configured) {
  say("✓ Configured " + std::to_string(configured.size()) + " CLI(s): " + joinedNames(configured) +
      "\n");
}

// An agent CLI that setup found but could not configure makes the run a failure, whatever it did
// for the others, so that neither the user nor a script takes it for done.
int sayIncomplete(const std::vector<std::string>& leftOut) {
  say("\nSetup incomplete: " + joinedNames(leftOut) + " left out (see above).\n");
  return 1;
}

// After the configured CLIs were found none: whether any CLI was found at all.
int sayNoneConfigured(const ConfiguredClis& clis) {
  if (!clis.leftOut.empty()) return sayIncomplete(clis.leftOut);
  sayNoCli();
  return 1;
}

bool validPort(long long port) { return port >= 0 && port <= 65535; }

// Codex skips hooks its user has not trusted, so the hooks just written are trusted through Codex
// itself; when that cannot be done, the user is told the one step that does it by hand.
void trustWrittenCodexHooks(const std::vector<std::string>& configured, const std::string& home) {
  for (const AgentCli& cli : agentClis()) {
    if (cli.source != "codex") continue;
    if (std::find(configured.begin(), configured.end(), cli.displayName) == configured.end()) {
      return;
    }
    const std::string path = settingsPath(cli, settingsFileToWrite(cli, home), home);
    const CodexTrustOutcome outcome = trustCodexHooks(path, home, cli.events.size());
    if (outcome.ok) {
      say("✓ Codex: trusted the " + std::to_string(outcome.count) + " hooks written here\n");
    } else {
      say("⚠ Codex: the hooks written here are not trusted yet (" + outcome.failure +
          ")\n  Codex skips them until then: start codex here, enter /hooks and trust the " +
          std::to_string(cli.events.size()) + " hooks of " + path + "\n");
    }
    return;
  }
}

int runContainerSetup(const std::string& argv0) {
  say("Lanternfall Docker Setup\n========================\n");
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    say("✗ Cannot determine home directory\n");
    return 1;
  }
  if (!inContainer()) {
    say("✗ Not running inside a container\n"
        "  --setup is for Docker/Podman containers only.\n"
        "  On macOS, Lanternfall configures hooks automatically.\n");
    return 1;
  }
  const std::string host = detectDockerHost();
  if (host.empty()) {
    say(std::string("✗ ") + kNoRouteToHost + "\n  " + kNoRouteHint + "\n");
    return 1;
  }
  say("✓ Docker host: " + host + "\n");

  const ConfiguredClis clis =
      configureCLIs(home, hookCommand(host, executableForHooks(home, ownExecutablePath(argv0))));
  const std::vector<std::string>& configured = clis.configured;
  if (configured.empty()) return sayNoneConfigured(clis);
  sayConfigured(configured);
  trustWrittenCodexHooks(configured, home);

  // The probe only reports; setup has done its work whatever it finds.
  const long long port = probePort(envOrEmpty("LANTERNFALL_PORT"));
  const std::string address = tcpAddress(host, port);
  // Connected and closed again at once: nothing is sent.
  const bool reached =
      validPort(port) && connectTcp(host, static_cast<int>(port), kProbeTimeout).has_value();
  if (reached) {
    say("✓ Connected to Lanternfall at " + address + "\n");
  } else {
    say("⚠ Cannot reach Lanternfall at " + address +
        "\n"
        "  Make sure Lanternfall is running on your Mac\n");
  }
  if (!clis.leftOut.empty()) return sayIncomplete(clis.leftOut);
  say("\nSetup complete. Start a Claude Code session to test.\n");
  return 0;
}

// On an SSH host the app is reached through the user's reverse tunnel, on the socket path or on
// loopback, so the command names no host to connect to: only the host's name for the app. A
// cloud workspace is reached the same way, through its platform's own tunnel command.
int runSshSetup(const std::optional<std::string>& sshHost,
                const std::optional<CloudWorkspace>& workspace, const std::string& argv0) {
  say("Lanternfall SSH Setup\n=====================\n");
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    say("✗ Cannot determine home directory\n");
    return 1;
  }
  if (workspace) {
    // The name goes into the tunnel command too, where a leading '-' would be an option.
    if (workspace->name[0] == '-') {
      say("✗ " + std::string(workspace->nameVariable) +
          " begins with '-', which commands would take for an option: " +
          shellQuote(workspace->name) + "\n");
      return 1;
    }
    say("✓ " + std::string(workspace->platform) + " workspace: " + workspace->name + "\n");
  }
  // A name that looks like an option would make every hook run read it as one.
  if (!sshHost || sshHost->empty() || (*sshHost)[0] == '-') {
    say("✗ --host needs this SSH host's name, as in: lanternfall-hook --setup --host devbox\n");
    return 1;
  }
  say("✓ SSH host: " + *sshHost + "\n");

  const ConfiguredClis clis = configureCLIs(
      home, sshHookCommand(executableForHooks(home, ownExecutablePath(argv0)), *sshHost));
  const std::vector<std::string>& configured = clis.configured;
  if (configured.empty()) return sayNoneConfigured(clis);
  sayConfigured(configured);
  trustWrittenCodexHooks(configured, home);

  // The same endpoints a hook event tries, in the same order, under the same owner check;
  // nothing is sent.
  const std::string socket = desktopSocketPath();
  const long long port = probePort(envOrEmpty("LANTERNFALL_PORT"));
  const std::string p = std::to_string(port);
  const std::string tunnel = workspace
                                 ? tunnelCommand(*workspace, port)
                                 : "ssh -R " + p + ":localhost:" + p + " " + shellQuote(*sshHost);
  std::string_view answered = kLoopbackIpv4;
  std::string reachedAt;
  if (dialSocket(kProbeTimeout)) {
    reachedAt = socket;
  } else if (validPort(port) && dialLoopback(static_cast<int>(port), kProbeTimeout, &answered)) {
    reachedAt = tcpAddress(std::string(answered), port);
  }
  std::string next = "Start a ";
  if (!reachedAt.empty()) {
    say("✓ Connected to Lanternfall at " + reachedAt + "\n" +
        (workspace ? "  Tunnel from your Mac: " + tunnel + "\n" : ""));
  } else if (workspace) {
    say("⚠ Cannot reach Lanternfall at " + socket + " or " + tcpAddress("127.0.0.1", port) +
        "\n  Open the tunnel from your Mac: " + tunnel + "\n");
    next = "Open the tunnel, then start a ";
  } else {
    say("⚠ Cannot reach Lanternfall at " + socket + " or " + tcpAddress("127.0.0.1", port) +
        "\n  Connect to this host with the tunnel: " + tunnel + "\n");
    next = "Reconnect with the tunnel, then start a ";
  }
  if (!clis.leftOut.empty()) return sayIncomplete(clis.leftOut);
  say("\nSetup complete. " + next + configured.front() + " session to test.\n");
  return 0;
}

}  // namespace

std::string gatewayFromRouteTable(std::string_view table) {
  // Flags of a route that is up and goes through a gateway (linux/route.h).
  constexpr unsigned long kUp = 0x1;
  constexpr unsigned long kGateway = 0x2;
  auto hex = [](std::string_view field) -> std::optional<uint32_t> {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return {};
    return value;
  };
  bool header = true;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (std::exchange(header, false)) continue;  // "Iface Destination Gateway Flags ..."
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && isFieldSpace(line[i])) ++i;
      const size_t from = i;
      while (i < line.size() && !isFieldSpace(line[i])) ++i;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    // Iface, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask, ...
    if (fields.size() < 8) continue;
    const std::optional<uint32_t> destination = hex(fields[1]);
    const std::optional<uint32_t> gateway = hex(fields[2]);
    const std::optional<uint32_t> flags = hex(fields[3]);
    const std::optional<uint32_t> mask = hex(fields[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    if (*destination != 0 || *mask != 0 || (*flags & (kUp | kGateway)) != (kUp | kGateway) ||
        *gateway == 0) {
      continue;
    }
    // The kernel prints the address as the word it stores, in network byte order: its bytes in
    // memory are the address's bytes.
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    std::memcpy(&address.s_addr, &*gateway, sizeof address.s_addr);
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "";
    return text;
  }
  return "";
}

std::string getDefaultGateway() {
  // The kernel's own table: no helper program, so images without `ip` find it too.
  const std::optional<std::string> table = readFile("/proc/net/route");
  return table ? gatewayFromRouteTable(*table) : "";
}

bool inContainer() {
  if (pathExists("/.dockerenv") || pathExists("/run/.containerenv")) return true;
  const std::optional<std::string> cgroup = readFile("/proc/1/cgroup");
  if (!cgroup) return false;
  for (std::string_view runtime : {"docker", "containerd", "kubepods"}) {
    if (cgroup->find(runtime) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string_view> containerHostNames() {
  return std::vector<std::string_view>(std::begin(kHostNames), std::end(kHostNames));
}

std::string detectDockerHost() {
  if (!inContainer()) return "";
  // The name, not its address, goes into the hook command: it follows the host if that moves.
  for (const char* name : kHostNames) {
    if (resolves(name)) return name;
  }
  return getDefaultGateway();
}

ConfiguredClis configureCLIs(const std::string& home, const std::string& hookCommand) {
  ConfiguredClis result;
  for (const AgentCli& cli : agentClis()) {
    if (!isInstalled(cli, home)) continue;
    const SettingsFile& file = settingsFileToWrite(cli, home);
    const std::string path = settingsPath(cli, file, home);
    SettingsRead read = readSettings(path);
    if (read.state != SettingsRead::State::kRead && read.state != SettingsRead::State::kMissing) {
      say("✗ " + std::string(cli.displayName) + ": " + readFailureText(path, read) + "\n" +
          kSettingsLeftAlone);
      result.leftOut.emplace_back(cli.displayName);
      continue;
    }
    // The status line takes the hook command as it is: it is Claude Code's alone.
    const bool written = installHooksInRead(
        path, std::move(read), file.shape, commandFor(cli, hookCommand), cli.events, cli.marker,
        file.statusLine ? std::optional(hookCommand) : std::nullopt);
    (written ? result.configured : result.leftOut).emplace_back(cli.displayName);
  }
  return result;
}

std::string hookCommand(std::string_view host, std::string_view executable) {
  return "LANTERNFALL_HOST=" + shellQuote(host) + " " + shellQuote(executable);
}

std::string sshHookCommand(std::string_view executable, std::string_view sshHost) {
  return shellQuote(executable) + " --host " + shellQuote(sshHost);
}

std::string ownExecutablePath(const std::string& argv0) {
  std::string path = argv0;
  if (std::optional<std::string> exe = readLink("/proc/self/exe")) {
    // The kernel marks a binary replaced on disk while it runs; the path is still the one to use.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->size() > kDeleted.size() && exe->ends_with(kDeleted)) {
      exe->resize(exe->size() - kDeleted.size());
    }
    path = std::move(*exe);
  }
  return absolutePath(path).value_or(path);
}

long long probePort(const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '-') return kDefaultProbePort;
  }
  long long port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return kDefaultProbePort;
  }
  return port;
}

int runSetup(const std::vector<std::string>& args, const std::string& argv0) {
  const auto host = std::find(args.begin(), args.end(), "--host");
  // A cloud workspace is set up as an SSH host under its own name unless --host names one; a
  // container's host machine is not where its app is.
  const std::optional<CloudWorkspace> workspace = detectCloudWorkspace();
  int status;
  if (host != args.end()) {
    status = runSshSetup(host + 1 != args.end() ? std::optional(*(host + 1)) : std::nullopt,
                         workspace, argv0);
  } else if (workspace) {
    status = runSshSetup(workspace->name, workspace, argv0);
  } else {
    status = runContainerSetup(argv0);
  }
  // A container's start-up command must not fail the start: every message stays, the status goes.
  const bool exitZero = std::find(args.begin(), args.end(), "--exit-zero") != args.end();
  return exitZero ? 0 : status;
}

}  // namespace lanternfall

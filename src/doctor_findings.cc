#include "doctor_findings.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "args.h"
#include "codex_trust.h"
#include "desktop.h"
#include "fd.h"
#include "hooks.h"
#include "json.h"
#include "net.h"
#include "peer.h"
#include "process.h"
#include "setup.h"
#include "shell.h"
#include "version.h"

namespace lanternfall {

namespace {

// Every probe is bounded, so the whole report takes a few seconds at worst.
constexpr Nanos kConnectLimit{1'000'000'000};
constexpr Nanos kLookupLimit{2'000'000'000};
constexpr auto kVersionRunLimit = std::chrono::seconds(2);

std::string reason(int err) {
  std::string text = ::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armhf";
#else
  return "unknown";
#endif
}

std::string machineName() {
  utsname name{};
  return ::uname(&name) == 0 ? name.machine : "";
}

}  // namespace

// ---- The program, and where it runs ----

Program examineProgram(const std::string& argv0) {
  Program program;
  program.executable = ownExecutablePath(argv0);
  program.architecture = buildArchitecture();
  program.machine = machineName();
  return program;
}

Place examinePlace() {
  Place place;
  place.container = inContainer();
  place.sshSession = !envOrEmpty("SSH_CONNECTION").empty() || !envOrEmpty("SSH_TTY").empty() ||
                     !envOrEmpty("SSH_CLIENT").empty();
  place.home = envOrEmpty("HOME");
  place.workspace = detectCloudWorkspace();
  // In a cloud workspace setup writes no host machine: the app is behind the user's tunnel.
  if (place.container && !place.workspace) {
    for (std::string_view name : containerHostNames()) {
      const auto found = resolveAddresses(std::string(name), kLookupLimit);
      if (found && !found->empty()) {
        place.setupHost = std::string(name);
        break;
      }
    }
    if (place.setupHost.empty()) place.setupHost = getDefaultGateway();
  }
  return place;
}

// ---- Delivery ----

namespace {

// The name of `uid` in the text of /etc/passwd.
std::optional<std::string> userNameFromPasswd(std::string_view passwd, uid_t uid) {
  const std::string id = std::to_string(uid);
  while (!passwd.empty()) {
    const size_t end = passwd.find('\n');
    const std::string_view line = passwd.substr(0, end);
    passwd.remove_prefix(end == std::string_view::npos ? passwd.size() : end + 1);
    // name:password:uid:...
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos || first == 0) continue;
    if (line.substr(second + 1, third - second - 1) == id)
      return std::string(line.substr(0, first));
  }
  return std::nullopt;
}

std::optional<std::string> userName(uid_t uid) {
  const std::optional<std::string> passwd = readFile("/etc/passwd");
  return passwd ? userNameFromPasswd(*passwd, uid) : std::nullopt;
}

// What a real event meets at an open connection: records go only to this user or root.
void judgeOwner(const Connection& conn, Endpoint& endpoint) {
  const PeerOwner owner = peerOwner(conn.fd());
  endpoint.connected = true;
  endpoint.usable = peerTrusted(owner);
  switch (owner.status) {
    case PeerOwner::Status::kKnown:
      endpoint.ownerUid = owner.uid;
      endpoint.ownerName = userName(owner.uid);
      if (!endpoint.usable) {
        endpoint.outcome = "connected, but the listener belongs to " +
                           uidText(owner.uid, endpoint.ownerName) +
                           ", another user: no record is sent there and no answer is taken";
      } else if (owner.uid == ::getuid()) {
        endpoint.outcome =
            "connected; the listener is yours (uid " + std::to_string(owner.uid) + ")";
      } else {
        endpoint.outcome = "connected; the listener is root's";
      }
      break;
    case PeerOwner::Status::kRemote:
      endpoint.outcome = "connected (another machine; its owner is not checked)";
      break;
    case PeerOwner::Status::kUnknown:
      endpoint.outcome = "connected (the listener's owner cannot be learned here)";
      break;
    case PeerOwner::Status::kNoListener:
      endpoint.outcome =
          "connected, but no listening socket is there any more: no record is sent there";
      break;
  }
}

// Times `connect`, then judges the connection's owner or names why there is none.
template <typename Connect>
Endpoint connectAndJudge(Endpoint endpoint, Connect connect) {
  const auto start = Clock::now();
  errno = 0;
  std::optional<Connection> conn = connect();
  const int err = errno;
  endpoint.milliseconds = millisecondsSince(start);
  if (conn) {
    judgeOwner(*conn, endpoint);
  } else {
    endpoint.refused = err == ECONNREFUSED;
    endpoint.outcome = err != 0 ? reason(err) : "no connection";
  }
  return endpoint;
}

Endpoint probeSocket(const std::string& path) {
  Endpoint endpoint;
  endpoint.kind = "unix";
  endpoint.address = path;
  return connectAndJudge(endpoint, [&] { return connectUnix(path, kConnectLimit); });
}

Endpoint probeTcp(const std::string& host, bool resolves, int port) {
  Endpoint endpoint;
  endpoint.kind = "tcp";
  endpoint.address = tcpAddress(host, port);
  if (!resolves) {
    endpoint.outcome = "the host does not resolve";
    return endpoint;
  }
  return connectAndJudge(endpoint, [&] { return connectTcp(host, port, kConnectLimit); });
}

bool allLoopback(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  for (const std::string& a : addresses) {
    if (a != "::1" && a.rfind("127.", 0) != 0 && a.rfind("::ffff:127.", 0) != 0) return false;
  }
  return true;
}

// How the Mac reaches this machine: --host on this command line, else the one the hook commands
// name, else this machine's own name.
std::string tunnelHostName(const std::vector<CliCheck>& clis,
                           const std::vector<std::string>& args) {
  std::string name = flagValue(args, "--host");
  if (!name.empty()) return name;
  for (const CliCheck& cli : clis) {
    for (const CommandCheck& command : cli.commands) {
      if (!command.sshHost.empty()) return command.sshHost;
    }
  }
  char text[256] = {};
  if (::gethostname(text, sizeof text - 1) == 0 && text[0] != '\0') return text;
  return "HOST";
}

bool commandsNameAnSshHost(const std::vector<CliCheck>& clis) {
  for (const CliCheck& cli : clis) {
    for (const CommandCheck& command : cli.commands) {
      if (!command.sshHost.empty()) return true;
    }
  }
  return false;
}

std::string deliveryHint(const Delivery& delivery, const Place& place,
                         const std::vector<CliCheck>& clis, const std::vector<std::string>& args) {
  if (!delivery.addresses) {
    return "LANTERNFALL_HOST " + delivery.host +
           " does not resolve here: correct it, or run lanternfall-hook --setup again.";
  }
  const std::string port = std::to_string(delivery.ports.front());
  if (place.workspace) {
    const std::string tunnel = tunnelCommand(*place.workspace, delivery.ports.front());
    if (delivery.hostVariable) {
      return "LANTERNFALL_HOST is " + delivery.host +
             ", but in a cloud workspace the app is "
             "reached only through your tunnel, on this machine's loopback: run lanternfall-hook "
             "--setup, then open the tunnel from your Mac: " +
             tunnel;
    }
    return "Nothing answers in this " + std::string(place.workspace->platform) +
           " workspace. Open the tunnel from your Mac: " + tunnel;
  }
  const bool sshStyle = !place.container || commandsNameAnSshHost(clis);
  if (allLoopback(*delivery.addresses) && sshStyle) {
    return "Nothing answers on this machine. On an SSH host, forward the desktop app's port when "
           "you connect from your Mac: ssh -R " +
           port + ":localhost:" + port + " " + shellQuote(tunnelHostName(clis, args));
  }
  if (place.container && !delivery.hostVariable) {
    return "In a container, 127.0.0.1 is the container itself, and no hook command names the "
           "host machine: run lanternfall-hook --setup, which writes LANTERNFALL_HOST=" +
           (place.setupHost.empty() ? std::string("<host>") : place.setupHost) + " into them.";
  }
  if (place.container) {
    // A Linux host reached over SSH: the tunnel's port is on that host's loopback, which is not
    // the container's.
    return "The desktop app must be running on your Mac and reachable from this container as " +
           delivery.host + " on port " + port +
           ". If this container runs on a Linux machine that you reach over SSH, the tunnel's "
           "port (ssh -R " +
           port + ":localhost:" + port +
           ") listens only on that machine's loopback, which a container on a bridge network "
           "cannot reach. Either run the container on the host network (docker run --network "
           "host) and set it up as an SSH host (lanternfall-hook --setup --host NAME), or bind "
           "the tunnel to the bridge address: put GatewayPorts clientspecified in that machine's "
           "sshd_config and connect with ssh -R 172.17.0.1:" +
           port + ":localhost:" + port + " NAME.";
  }
  return "Make sure Lanternfall is running on your Mac and reachable as " + delivery.host +
         " on port " + port + ".";
}

// The LANTERNFALL_HOST that the configured hook commands set, when they agree on one.
std::optional<std::string> hostOfCommands(const std::vector<CliCheck>& clis) {
  std::optional<std::string> host;
  for (const CliCheck& cli : clis) {
    for (const CommandCheck& command : cli.commands) {
      if (!command.host) continue;
      if (host && *host != *command.host) return std::nullopt;
      host = command.host;
    }
  }
  return host;
}

}  // namespace

Delivery examineDelivery(const Place& place, const std::vector<CliCheck>& clis,
                         const std::vector<std::string>& args) {
  Delivery delivery;
  delivery.ports = parsePorts();
  if (std::optional<std::string> host = getEnv("LANTERNFALL_HOST"); host && !host->empty()) {
    delivery.hostVariable = host;
  } else if ((delivery.hostVariable = hostOfCommands(clis))) {
    // A shell has no LANTERNFALL_HOST; the agent CLIs' hook commands set it for each event.
    delivery.hostFromCommands = true;
  }
  delivery.host = delivery.hostVariable.value_or(std::string(kLoopbackIpv4));
  delivery.addresses = resolveAddresses(delivery.host, kLookupLimit);
  if (delivery.ports.size() == 1) {
    delivery.socketPath = desktopSocketPath();
    struct stat st;
    delivery.socketPresent = !delivery.socketPath.empty() &&
                             ::stat(delivery.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!delivery.socketPath.empty())
      delivery.endpoints.push_back(probeSocket(delivery.socketPath));
  }
  const bool resolves = delivery.addresses && !delivery.addresses->empty();
  for (int port : delivery.ports) {
    Endpoint ipv4 = probeTcp(delivery.host, resolves, port);
    // With no host set, an event tries [::1] after a refused or foreign 127.0.0.1, as here.
    const bool tryIpv6 =
        !delivery.hostVariable && (ipv4.refused || (ipv4.connected && !ipv4.usable));
    SquattedPort squat;
    const bool squatted = ipv4.connected && !ipv4.usable && ipv4.ownerUid;
    if (squatted) squat = {port, ipv4.ownerUid.value_or(0), ipv4.ownerName, false};
    delivery.endpoints.push_back(std::move(ipv4));
    if (!tryIpv6) continue;
    Endpoint ipv6 = probeTcp(std::string(kLoopbackIpv6), true, port);
    squat.ownForward = ipv6.usable;
    if (squatted) delivery.squatted.push_back(std::move(squat));
    delivery.endpoints.push_back(std::move(ipv6));
  }
  // One port: the socket, and TCP only when the socket takes nothing. Several: every port.
  for (Endpoint& endpoint : delivery.endpoints) {
    endpoint.used = endpoint.usable && (delivery.ports.size() > 1 || !delivery.reachable);
    delivery.reachable = delivery.reachable || endpoint.used;
  }
  // The default socket that is not there is simply not in use while TCP takes the events.
  const bool defaultSocket = envOrEmpty("LANTERNFALL_SOCKET").empty();
  if (delivery.reachable && defaultSocket && !delivery.socketPresent &&
      !delivery.endpoints.empty() && delivery.endpoints.front().kind == "unix") {
    Endpoint& socket = delivery.endpoints.front();
    socket.notInUse = true;
    socket.outcome = "not in use: no socket is there, and hook events go over TCP";
  }
  if (!delivery.reachable) delivery.hint = deliveryHint(delivery, place, clis, args);
  return delivery;
}

// ---- The agent CLIs ----

namespace {

// Lines of the text report; the JSON report joins them with spaces.
constexpr char kCodexTrustStep[] =
    "Codex skips hooks it does not trust: run lanternfall-hook --setup again where codex is on\n"
    "the search path, or start codex, enter /hooks and trust them.";

// Asks Codex itself which of our hooks in its hooks.json it trusts; Codex skips the others, so
// a hook it does not trust leaves Codex not configured.
void examineCodexTrust(CliCheck& check, const Place& place) {
  const CodexListing listing = listCodexHooks(place.home);
  if (!listing.server) {
    check.note = "Codex's trust in these hooks cannot be read here (" + listing.failure + ").\n" +
                 kCodexTrustStep;
    return;
  }
  const std::vector<std::string>& warnings = listing.warnings;
  std::vector<HookTrust> trust;
  for (const CodexHook& hook : ourCodexHooks(listing.hooks, check.settingsPath)) {
    trust.push_back({codexEventTitle(hook.eventName), hook.trustStatus});
  }
  const bool allTrusted = std::all_of(trust.begin(), trust.end(),
                                      [](const HookTrust& t) { return codexRunsHook(t.status); });
  if (trust.size() < check.events.size() || !allTrusted) {
    check.configured = false;
    check.note = trust.empty()
                     ? "Codex lists none of these hooks" +
                           (warnings.empty() ? std::string(".") : ": " + warnings.front()) + "\n" +
                           kCodexTrustStep
                     : std::string(kCodexTrustStep);
  }
  check.trust = std::move(trust);
}

// Runs `program -v` and returns its first output line; none when it cannot be run or does not
// finish in time.
std::optional<std::string> versionLine(const std::string& program) {
  std::optional<std::string> out = captureOutput(program, {program, "-v"}, kVersionRunLimit, 4096);
  if (!out) return std::nullopt;
  const size_t lineEnd = out->find('\n');
  return lineEnd == std::string::npos ? *out : out->substr(0, lineEnd);
}

CommandCheck checkCommand(const std::string& command, const AgentCli& cli, const Place& place) {
  CommandCheck check;
  check.command = command;
  const std::optional<ShellCommand> parsed = parseShellCommand(command);
  if (!parsed || parsed->words.empty()) return check;
  check.parsed = true;
  check.executable = parsed->words[0];
  struct stat st;
  check.exists = ::stat(check.executable.c_str(), &st) == 0;
  check.runnable = check.exists && S_ISREG(st.st_mode) &&
                   ::access(check.executable.c_str(), X_OK) == 0 && check.executable[0] == '/';
  if (check.runnable) check.version = versionLine(check.executable);
  check.sameVersion = check.version == std::string("lanternfall-hook ") + kVersion;
  for (const auto& [name, value] : parsed->assignments) {
    if (name == "LANTERNFALL_HOST") check.host = value;
  }
  check.sshHost = flagValue(parsed->words, "--host");
  if (place.workspace) {
    // Behind a tunnel the app is on this machine's loopback: any host sends events elsewhere.
    if (check.host) {
      check.hostOk = false;
      check.hostNote = "its LANTERNFALL_HOST is " + *check.host + ", but in this " +
                       std::string(place.workspace->platform) +
                       " workspace the app is reached through your tunnel on this machine's "
                       "loopback: run lanternfall-hook --setup";
    }
  } else if (place.container && check.host) {
    check.hostOk = !place.setupHost.empty() && *check.host == place.setupHost;
    if (!check.hostOk) {
      check.hostNote = "its LANTERNFALL_HOST is " + *check.host + ", but setup would now write " +
                       (place.setupHost.empty() ? "no host (none is found)" : place.setupHost);
    }
  } else if (place.container && check.sshHost.empty()) {
    // Neither a host machine nor an SSH tunnel: 127.0.0.1 is the container itself.
    check.hostOk = false;
    check.hostNote =
        "it sets no LANTERNFALL_HOST, so it reaches only this container; "
        "lanternfall-hook --setup writes one";
  } else if (!place.container && check.host) {
    check.hostNote = "it sets LANTERNFALL_HOST=" + *check.host +
                     "; outside a container setup writes none (the app is reached on this "
                     "machine or through your SSH tunnel)";
  }
  if (!cli.source.empty()) {
    const std::string source = flagValue(parsed->words, "--source");
    check.sourceOk = source == cli.source;
  }
  return check;
}

// Whether `document` holds any entry at all for `event`.
bool eventHasEntries(const json::Object& document, HookShape shape, const std::string& event) {
  const json::Object* hooks =
      shape == HookShape::kTopLevel ? &document : json::objectOrNone(document, "hooks");
  if (hooks == nullptr) return false;
  const json::List* list = json::listOrNone(*hooks, event);
  return list != nullptr && !list->empty();
}

// Our commands under `event`: droid reads two files, and the first that names the event at all
// is the one it runs for that event; the other CLIs have one file.
std::vector<std::string> commandsForEvent(const AgentCli& cli,
                                          const std::vector<SettingsRead>& reads,
                                          const std::string& event) {
  for (size_t i = 0; i < cli.files.size(); ++i) {
    if (reads[i].state != SettingsRead::State::kRead) continue;
    if (!eventHasEntries(reads[i].document, cli.files[i].shape, event)) continue;
    return ourCommands(reads[i].document, cli.files[i].shape, event, cli.marker);
  }
  return {};
}

}  // namespace

CliCheck checkCli(const AgentCli& cli, const Place& place) {
  CliCheck check;
  check.name = std::string(cli.displayName);
  check.found = !place.home.empty() && isInstalled(cli, place.home);
  if (!check.found) return check;
  std::vector<SettingsRead> reads;
  for (const SettingsFile& file : cli.files) {
    reads.push_back(readSettings(settingsPath(cli, file, place.home)));
  }
  const SettingsFile& written = settingsFileToWrite(cli, place.home);
  check.settingsPath = settingsPath(cli, written, place.home);
  const SettingsRead& main = reads[static_cast<size_t>(&written - cli.files.data())];
  check.state = main.state;
  if (!main.reason.empty()) check.readFailure = readFailureText(check.settingsPath, main);
  check.readProblem = main.reason;

  std::vector<std::string> commands;
  for (const HookEvent& event : cli.events) {
    std::vector<std::string> found = commandsForEvent(cli, reads, event.name);
    check.events.push_back(EventCheck{event.name, !found.empty()});
    for (std::string& command : found) {
      if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
        commands.push_back(std::move(command));
      }
    }
  }
  for (const std::string& command : commands) {
    check.commands.push_back(checkCommand(command, cli, place));
  }
  const auto hooked = [](const EventCheck& e) { return e.hooked; };
  const auto runs = [](const CommandCheck& c) { return c.ok(); };
  check.configured = check.state == SettingsRead::State::kRead && !check.commands.empty() &&
                     std::all_of(check.events.begin(), check.events.end(), hooked) &&
                     std::all_of(check.commands.begin(), check.commands.end(), runs);
  if (cli.source == "codex" && !check.commands.empty()) examineCodexTrust(check, place);
  return check;
}

// ---- All of it ----

std::string uidText(uid_t uid, const std::optional<std::string>& name) {
  return "uid " + std::to_string(uid) + (name ? " (" + *name + ")" : "");
}

Findings examine(const std::vector<std::string>& args, const std::string& argv0) {
  Findings f;
  f.program = examineProgram(argv0);
  f.place = examinePlace();
  for (const AgentCli& cli : agentClis()) f.clis.push_back(checkCli(cli, f.place));
  f.delivery = examineDelivery(f.place, f.clis, args);
  f.anyConfigured =
      std::any_of(f.clis.begin(), f.clis.end(), [](const CliCheck& c) { return c.configured; });
  f.ok = f.delivery.reachable && f.anyConfigured;
  return f;
}

}  // namespace lanternfall

#include "doctor.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agents.h"
#include "args.h"
#include "desktop.h"
#include "fd.h"
#include "hooks.h"
#include "json.h"
#include "net.h"
#include "peer.h"
#include "process.h"
#include "settings.h"
#include "setup.h"
#include "version.h"

namespace lanternfall {

namespace {

// Every probe is bounded, so the whole report takes a few seconds at worst.
constexpr Nanos kConnectLimit{1'000'000'000};
constexpr Nanos kLookupLimit{2'000'000'000};
constexpr auto kVersionRunLimit = std::chrono::seconds(2);

// Lines of the text report; the JSON report joins them with spaces.
constexpr char kCodexTrustNote[] =
    "Codex runs only the hooks you have trusted, and a changed hook command must be trusted\n"
    "again; this program cannot see that state. To trust them, start codex interactively: it\n"
    "lists the hooks from ~/.codex/hooks.json that wait for your trust.";

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

std::string reason(int err) {
  std::string text = ::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "0.3 ms": tenths of a millisecond are what a connect on one machine shows.
std::string formatMilliseconds(double ms) {
  const long long tenths = std::llround(ms * 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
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

// ---- Findings ----

struct Program {
  std::string executable;
  std::string machine;  // what the kernel says; differs from the build under emulation
};

struct Place {
  bool container = false;
  bool sshSession = false;
  std::string home;
  std::string setupHost;  // the host container setup would write now; empty outside containers
};

struct Endpoint {
  std::string kind;     // "unix" or "tcp"
  std::string address;  // the socket path, or host:port
  bool connected = false;
  bool usable = false;  // connected, and the listener may have records
  bool used = false;    // a real hook event sends its record here
  std::string outcome;
  double milliseconds = 0;
  std::optional<uid_t> ownerUid;
};

struct Delivery {
  std::vector<int> ports;
  std::optional<std::string> hostVariable;            // LANTERNFALL_HOST as set
  bool hostFromCommands = false;                      // unset here, so taken from the hook commands
  std::string host;                                   // what TCP connects to
  std::optional<std::vector<std::string>> addresses;  // none: the host does not resolve
  std::string socketPath;                             // empty: no socket is tried
  bool socketPresent = false;
  std::vector<Endpoint> endpoints;
  bool reachable = false;
  std::string hint;  // the likely cause when nothing answers
};

struct CommandCheck {
  std::string command;
  std::string executable;
  bool parsed = false;
  bool exists = false;
  bool runnable = false;
  std::optional<std::string> version;  // the version line it printed
  bool sameVersion = false;
  std::optional<std::string> host;  // its LANTERNFALL_HOST
  std::string sshHost;              // its --host
  bool hostOk = true;
  std::string hostNote;
  bool sourceOk = true;
  bool ok() const { return parsed && exists && runnable && sameVersion && hostOk && sourceOk; }
};

struct EventCheck {
  std::string name;
  bool hooked = false;
};

struct CliCheck {
  std::string name;
  bool found = false;
  std::string settingsPath;
  SettingsRead::State state = SettingsRead::State::kMissing;
  std::string readFailure;
  std::vector<EventCheck> events;
  std::vector<CommandCheck> commands;
  bool configured = false;
  std::string note;
};

struct Findings {
  Program program;
  Place place;
  Delivery delivery;
  std::vector<CliCheck> clis;
  bool ok = false;
};

// ---- Where it runs, and delivery ----

Place examinePlace() {
  Place place;
  place.container = inContainer();
  place.sshSession = !envOrEmpty("SSH_CONNECTION").empty() || !envOrEmpty("SSH_TTY").empty() ||
                     !envOrEmpty("SSH_CLIENT").empty();
  place.home = envOrEmpty("HOME");
  if (place.container) {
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

// What a real event meets at an open connection: records go only to this user or root.
void judgeOwner(const Connection& conn, Endpoint& endpoint) {
  const PeerOwner owner = peerOwner(conn.fd());
  endpoint.connected = true;
  endpoint.usable = peerTrusted(owner);
  switch (owner.status) {
    case PeerOwner::Status::kKnown:
      endpoint.ownerUid = owner.uid;
      if (!endpoint.usable) {
        endpoint.outcome = "connected, but the listener belongs to uid " +
                           std::to_string(owner.uid) +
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

Endpoint probeTcp(const Delivery& delivery, int port) {
  Endpoint endpoint;
  endpoint.kind = "tcp";
  endpoint.address = tcpAddress(delivery.host, port);
  if (!delivery.addresses || delivery.addresses->empty()) {
    endpoint.outcome = "the host does not resolve";
    return endpoint;
  }
  return connectAndJudge(endpoint, [&] { return connectTcp(delivery.host, port, kConnectLimit); });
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
    return "The desktop app must be running on your Mac and reachable from this container as " +
           delivery.host + " on port " + port + ".";
  }
  return "Make sure Lanternfall is running on your Mac and reachable as " + delivery.host +
         " on port " + port + ".";
}

// `text` broken into lines of at most about `width` columns, each after the first indented.
std::string wrapped(const std::string& text, size_t width, const std::string& indent) {
  std::string out;
  size_t lineStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t next = text.find(' ', i);
    if (next == std::string::npos) next = text.size();
    if (next - lineStart > width && i > lineStart) {
      out.back() = '\n';
      out += indent;
      lineStart = i;
    }
    out.append(text, i, next - i);
    if (next < text.size()) out += ' ';
    i = next + 1;
  }
  return out;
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
  delivery.host = delivery.hostVariable.value_or("127.0.0.1");
  delivery.addresses = resolveAddresses(delivery.host, kLookupLimit);
  if (delivery.ports.size() == 1) {
    delivery.socketPath = envOrEmpty("LANTERNFALL_SOCKET");
    if (delivery.socketPath.empty() && !place.home.empty()) {
      delivery.socketPath = place.home + "/.lanternfall/run/lanternfall.sock";
    }
    struct stat st;
    delivery.socketPresent = !delivery.socketPath.empty() &&
                             ::stat(delivery.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!delivery.socketPath.empty())
      delivery.endpoints.push_back(probeSocket(delivery.socketPath));
  }
  for (int port : delivery.ports) delivery.endpoints.push_back(probeTcp(delivery, port));
  // One port: the socket, and TCP only when the socket takes nothing. Several: every port.
  for (Endpoint& endpoint : delivery.endpoints) {
    endpoint.used = endpoint.usable && (delivery.ports.size() > 1 || !delivery.reachable);
    delivery.reachable = delivery.reachable || endpoint.used;
  }
  if (!delivery.reachable) delivery.hint = deliveryHint(delivery, place, clis, args);
  return delivery;
}

// ---- The agent CLIs ----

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
  if (place.container && check.host) {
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

CliCheck checkCli(const AgentCli& cli, const Place& place) {
  CliCheck check;
  check.name = std::string(cli.displayName);
  if (cli.source == "codex") check.note = kCodexTrustNote;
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
  check.readFailure = main.reason;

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
  return check;
}

// ---- The text report ----

std::string mark(bool ok) { return ok ? "✓ " : "✗ "; }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void printProgramAndPlace(const Findings& f) {
  std::string text =
      "Program\n  lanternfall-hook " + std::string(kVersion) + ", built for " + buildArchitecture();
  if (!f.program.machine.empty() && f.program.machine != buildArchitecture()) {
    text += " (this machine: " + f.program.machine + ")";
  }
  text += "\n  " + f.program.executable + "\nWhere it runs\n";
  text += std::string("  ") + (f.place.container ? "inside a container" : "not in a container") +
          (f.place.sshSession ? ", in an SSH session" : ", not in an SSH session") + "\n";
  text += f.place.home.empty() ? "✗ HOME is not set\n" : "  HOME " + f.place.home + "\n";
  if (f.place.container) {
    text += f.place.setupHost.empty()
                ? "⚠ No host machine found (no container host name resolves, no default route)\n"
                : "  The host machine is reachable as " + f.place.setupHost + "\n";
  }
  say(text);
}

void printDelivery(const Delivery& d) {
  std::vector<std::string> ports;
  for (int port : d.ports) ports.push_back(std::to_string(port));
  std::string text = "Delivery\n  Ports: " + joined(ports, ", ") +
                     (d.ports.size() == 1 ? " (one port: the Unix socket first, then TCP)\n"
                                          : " (several ports: TCP to every port at once)\n");
  text += "  LANTERNFALL_HOST: " + (d.hostVariable ? *d.hostVariable : "not set, so 127.0.0.1");
  if (d.hostFromCommands) text += ", as the hook commands set it";
  if (!d.addresses) {
    text += "\n✗ " + d.host + " does not resolve\n";
  } else {
    text += " (" + (d.addresses->empty() ? std::string("no address") : joined(*d.addresses, ", ")) +
            ")\n";
  }
  if (d.ports.size() == 1) {
    text += d.socketPath.empty()
                ? "  Socket: none (HOME and LANTERNFALL_SOCKET are not set)\n"
                : "  Socket: " + d.socketPath + (d.socketPresent ? " (there)\n" : " (not there)\n");
  }
  for (const Endpoint& e : d.endpoints) {
    text += (e.used     ? "✓ "
             : e.usable ? "  "
                        : "✗ ") +
            e.kind + " " + e.address + ": " + e.outcome + " (" +
            formatMilliseconds(e.milliseconds) + ")" +
            (e.usable && !e.used ? "; not used while the socket answers" : "") + "\n";
  }
  if (d.reachable) {
    std::vector<std::string> used;
    for (const Endpoint& e : d.endpoints) {
      if (e.used) used.push_back(e.kind + " " + e.address);
    }
    text += "✓ A hook event reaches the desktop app at " + joined(used, " and ") + "\n";
  } else {
    text += "✗ A hook event reaches nothing\n  " + wrapped(d.hint, 96, "  ") + "\n";
  }
  say(text);
}

void printCli(const CliCheck& c) {
  if (!c.found) {
    say("  " + c.name + ": not installed\n");
    return;
  }
  std::string text;
  switch (c.state) {
    case SettingsRead::State::kMissing:
      text += "✗ " + c.name + ": " + c.settingsPath +
              " does not exist (run lanternfall-hook --setup)\n";
      break;
    case SettingsRead::State::kUnreadable:
      text += "✗ " + c.name + ": cannot read " + c.settingsPath + ": " + c.readFailure + "\n";
      break;
    case SettingsRead::State::kUnparsable:
      text += "✗ " + c.name + ": " + c.settingsPath + " is not a JSON object\n";
      break;
    case SettingsRead::State::kRead: {
      std::vector<std::string> missing;
      for (const EventCheck& e : c.events) {
        if (!e.hooked) missing.push_back(e.name);
      }
      const size_t hooked = c.events.size() - missing.size();
      text += mark(c.configured) + c.name + ": " + c.settingsPath + ", " + std::to_string(hooked) +
              " of " + std::to_string(c.events.size()) + " events run lanternfall-hook\n";
      if (!missing.empty()) text += "  not hooked: " + joined(missing, ", ") + "\n";
      for (const CommandCheck& k : c.commands) {
        text += std::string("  ") + mark(k.ok()) + k.command + "\n";
        if (!k.parsed) {
          text += "    cannot tell which program this runs\n";
          continue;
        }
        if (!k.exists) {
          text += "    " + k.executable + " does not exist\n";
        } else if (!k.runnable) {
          text += "    " + k.executable + " is not an executable file given by its full path\n";
        } else if (!k.version) {
          text += "    " + k.executable + " -v did not answer\n";
        } else if (!k.sameVersion) {
          text += "    " + k.executable + " is " + *k.version + ", this is lanternfall-hook " +
                  kVersion + "\n";
        }
        if (!k.sourceOk) text += "    its --source is not the one this CLI needs\n";
        if (!k.hostNote.empty())
          text += std::string(k.hostOk ? "    ⚠ " : "    ") + k.hostNote + "\n";
      }
      break;
    }
  }
  if (!c.note.empty()) text += "  ⚠ " + replaceAll(c.note, "\n", "\n    ") + "\n";
  say(text);
}

// ---- The JSON report ----

json::Value stringOrNull(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

const char* stateName(SettingsRead::State state) {
  switch (state) {
    case SettingsRead::State::kMissing:
      return "missing";
    case SettingsRead::State::kRead:
      return "read";
    case SettingsRead::State::kUnreadable:
      return "unreadable";
    case SettingsRead::State::kUnparsable:
      return "unparsable";
  }
  return "missing";
}

json::Object deliveryJson(const Delivery& d) {
  json::Object o;
  json::List ports;
  for (int port : d.ports) ports.emplace_back(port);
  o.set("ports", std::move(ports));
  o.set("host", d.host);
  o.set("host_variable", stringOrNull(d.hostVariable));
  o.set("host_from_commands", d.hostFromCommands);
  if (d.addresses) {
    json::List addresses;
    for (const std::string& a : *d.addresses) addresses.emplace_back(a);
    o.set("host_addresses", std::move(addresses));
  } else {
    o.set("host_addresses", json::Value());
  }
  if (d.socketPath.empty()) {
    o.set("socket", json::Value());
  } else {
    json::Object socket;
    socket.set("path", d.socketPath);
    socket.set("present", d.socketPresent);
    o.set("socket", std::move(socket));
  }
  json::List endpoints;
  for (const Endpoint& e : d.endpoints) {
    json::Object item;
    item.set("kind", e.kind);
    item.set("address", e.address);
    item.set("connected", e.connected);
    item.set("owner_allowed", e.connected ? json::Value(e.usable) : json::Value());
    item.set("used", e.used);
    item.set("outcome", e.outcome);
    item.set("milliseconds", e.milliseconds);
    item.set("owner_uid",
             e.ownerUid ? json::Value(static_cast<int64_t>(*e.ownerUid)) : json::Value());
    endpoints.emplace_back(std::move(item));
  }
  o.set("endpoints", std::move(endpoints));
  o.set("reachable", d.reachable);
  o.set("hint", d.hint.empty() ? json::Value() : json::Value(d.hint));
  return o;
}

json::Object cliJson(const CliCheck& c) {
  json::Object o;
  o.set("name", c.name);
  o.set("found", c.found);
  o.set("settings", c.settingsPath.empty() ? json::Value() : json::Value(c.settingsPath));
  o.set("settings_state", c.found ? json::Value(stateName(c.state)) : json::Value());
  json::List events;
  for (const EventCheck& e : c.events) {
    json::Object item;
    item.set("event", e.name);
    item.set("hooked", e.hooked);
    events.emplace_back(std::move(item));
  }
  o.set("events", std::move(events));
  json::List commands;
  for (const CommandCheck& k : c.commands) {
    json::Object item;
    item.set("command", k.command);
    item.set("executable", k.parsed ? json::Value(k.executable) : json::Value());
    item.set("exists", k.exists);
    item.set("runnable", k.runnable);
    item.set("version", stringOrNull(k.version));
    item.set("same_version", k.sameVersion);
    item.set("host", stringOrNull(k.host));
    item.set("host_ok", k.hostOk);
    item.set("host_note", k.hostNote.empty() ? json::Value() : json::Value(k.hostNote));
    item.set("ssh_host", k.sshHost.empty() ? json::Value() : json::Value(k.sshHost));
    item.set("source_ok", k.sourceOk);
    item.set("ok", k.ok());
    commands.emplace_back(std::move(item));
  }
  o.set("commands", std::move(commands));
  o.set("configured", c.configured);
  o.set("note", c.note.empty() ? json::Value() : json::Value(replaceAll(c.note, "\n", " ")));
  return o;
}

void printJson(const Findings& f) {
  json::Object program;
  program.set("version", kVersion);
  program.set("architecture", buildArchitecture());
  program.set("machine", f.program.machine);
  program.set("executable", f.program.executable);
  json::Object place;
  place.set("container", f.place.container);
  place.set("ssh_session", f.place.sshSession);
  place.set("home", f.place.home.empty() ? json::Value() : json::Value(f.place.home));
  place.set("setup_host",
            f.place.setupHost.empty() ? json::Value() : json::Value(f.place.setupHost));
  json::List clis;
  for (const CliCheck& c : f.clis) clis.emplace_back(cliJson(c));
  json::Object root;
  root.set("ok", f.ok);
  root.set("program", std::move(program));
  root.set("environment", std::move(place));
  root.set("delivery", deliveryJson(f.delivery));
  root.set("agent_clis", std::move(clis));
  say(json::writeIndented(json::Value(std::move(root))).value_or("{}") + "\n");
}

std::string machineName() {
  utsname name{};
  return ::uname(&name) == 0 ? name.machine : "";
}

}  // namespace

std::optional<ShellCommand> parseShellCommand(std::string_view command) {
  ShellCommand out;
  std::string word;
  bool inWord = false;
  size_t quoteAt = std::string::npos;  // where the first quoted character of the word went
  auto endWord = [&] {
    if (!inWord) return;
    const size_t eq = word.find('=');
    const bool name = eq != std::string::npos && eq > 0 && eq < quoteAt &&
                      std::all_of(word.begin(), word.begin() + static_cast<long>(eq),
                                  [](char c) {
                                    return c == '_' || (c >= 'A' && c <= 'Z') ||
                                           (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                                  }) &&
                      !(word[0] >= '0' && word[0] <= '9');
    if (name && out.words.empty()) {
      out.assignments.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    } else {
      out.words.push_back(word);
    }
    word.clear();
    inWord = false;
    quoteAt = std::string::npos;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      endWord();
      continue;
    }
    if (std::string_view("$`|&;<>()").find(c) != std::string_view::npos) return std::nullopt;
    if (c == '#' && !inWord) return std::nullopt;
    inWord = true;
    if (c == '\\') {
      if (++i == command.size()) return std::nullopt;
      if (quoteAt == std::string::npos) quoteAt = word.size();
      word += command[i];
    } else if (c == '\'') {
      if (quoteAt == std::string::npos) quoteAt = word.size();
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      if (quoteAt == std::string::npos) quoteAt = word.size();
      for (++i;; ++i) {
        if (i == command.size()) return std::nullopt;
        const char d = command[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < command.size() &&
            std::string_view("\\\"$`\n").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  endWord();
  return out;
}

int runDoctor(const std::vector<std::string>& args, const std::string& argv0) {
  Findings f;
  f.program.executable = ownExecutablePath(argv0);
  f.program.machine = machineName();
  f.place = examinePlace();
  for (const AgentCli& cli : agentClis()) f.clis.push_back(checkCli(cli, f.place));
  f.delivery = examineDelivery(f.place, f.clis, args);
  const bool anyConfigured =
      std::any_of(f.clis.begin(), f.clis.end(), [](const CliCheck& c) { return c.configured; });
  f.ok = f.delivery.reachable && anyConfigured;

  if (std::find(args.begin(), args.end(), "--json") != args.end()) {
    printJson(f);
    return f.ok ? 0 : 1;
  }
  say("Lanternfall Doctor\n==================\n");
  printProgramAndPlace(f);
  printDelivery(f.delivery);
  say("Agent CLIs\n");
  for (const CliCheck& c : f.clis) printCli(c);
  if (f.ok) {
    say("\n✓ Hook events reach the desktop app.\n");
  } else if (!anyConfigured) {
    say("\n✗ No agent CLI is fully configured: run lanternfall-hook --setup (add --host NAME on an "
        "SSH host).\n");
  } else {
    say("\n✗ Hook events do not reach the desktop app.\n");
  }
  return f.ok ? 0 : 1;
}

}  // namespace lanternfall

// The doctor's examination: this program, where it runs, where a hook event would be delivered
// and what each agent CLI runs. Gathered once, then rendered as text or JSON.
#ifndef LANTERNFALL_DOCTOR_FINDINGS_H_
#define LANTERNFALL_DOCTOR_FINDINGS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents.h"
#include "settings.h"
#include "workspace.h"

namespace lanternfall {

struct Program {
  std::string executable;
  std::string architecture;  // what it was built for
  std::string machine;       // what the kernel says; differs from the build under emulation
};

struct Place {
  bool container = false;
  bool sshSession = false;
  std::string home;
  std::string setupHost;  // the host container setup would write now; empty outside containers
                          // and in cloud workspaces
  std::optional<CloudWorkspace> workspace;
};

struct Endpoint {
  std::string kind;     // "unix" or "tcp"
  std::string address;  // the socket path, or host:port
  bool connected = false;
  bool refused = false;   // nothing listens there
  bool usable = false;    // connected, and the listener may have records
  bool used = false;      // a real hook event sends its record here
  bool notInUse = false;  // the default socket is not there, and another endpoint takes events
  std::string outcome;
  double milliseconds = 0;
  std::optional<uid_t> ownerUid;
  std::optional<std::string> ownerName;
};

/// 127.0.0.1:port held by another local user, which sends hook events on to [::1]:port.
struct SquattedPort {
  int port = 0;
  uid_t ownerUid = 0;
  std::optional<std::string> ownerName;
  bool ownForward = false;  // [::1]:port is this user's (their tunnel's) and takes the events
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
  std::vector<SquattedPort> squatted;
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

/// What Codex says of one of our hooks.
struct HookTrust {
  std::string event;   // as hooks.json names it: "SessionStart"
  std::string status;  // "trusted", "untrusted", "modified", "managed"
};

struct CliCheck {
  std::string name;
  bool found = false;
  std::string settingsPath;
  SettingsRead::State state = SettingsRead::State::kMissing;
  std::string readFailure;  // "cannot parse PATH: ..." when the file could not be had
  std::string readProblem;  // its reason alone: "it stops being JSON at line 1, column 11"
  std::vector<EventCheck> events;
  std::vector<CommandCheck> commands;
  bool configured = false;
  std::string note;  // lines for the user (Codex: hook trust), each renderer lays them out
  // Codex only: its trust in each hook of ours, when Codex could be asked.
  std::optional<std::vector<HookTrust>> trust;
};

struct Findings {
  Program program;
  Place place;
  Delivery delivery;
  std::vector<CliCheck> clis;
  bool anyConfigured = false;  // some agent CLI is fully configured with a command that runs
  bool ok = false;             // and a hook event reaches the desktop app
};

/// "uid 1002 (alice)", or "uid 1002" where the name cannot be told.
std::string uidText(uid_t uid, const std::optional<std::string>& name);

/// Everything the doctor reports, for the command line `args`. Writes no file and sends no
/// record; every probe is bounded, so this takes a few seconds at worst.
Findings examine(const std::vector<std::string>& args, const std::string& argv0);

Program examineProgram(const std::string& argv0);
Place examinePlace();
/// What `cli` runs for each of its events, and whether each hook command would run this program.
CliCheck checkCli(const AgentCli& cli, const Place& place);
/// Where a hook event would go from here, each endpoint probed; the CLIs' hook commands supply
/// the host when this shell sets none.
Delivery examineDelivery(const Place& place, const std::vector<CliCheck>& clis,
                         const std::vector<std::string>& args);

}  // namespace lanternfall

#endif  // LANTERNFALL_DOCTOR_FINDINGS_H_

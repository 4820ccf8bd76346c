// --setup: writes the hook command into every installed agent CLI's settings, inside a container
// (finding the host machine) or, with --host or in a cloud workspace, on an SSH host.
#ifndef LANTERNFALL_SETUP_H_
#define LANTERNFALL_SETUP_H_

#include <string>
#include <string_view>
#include <vector>

namespace lanternfall {

/// Runs setup for the command line `args` (SSH setup with --host or in a cloud workspace, else
/// container setup), reporting on stdout; 0 when it reached its end, 1 otherwise (always 0 with
/// --exit-zero).
int runSetup(const std::vector<std::string>& args, const std::string& argv0);

/// What setup and the doctor say in a container where no host name resolves and no default
/// route exists, and how to mend it.
inline constexpr char kNoRouteToHost[] = "No route to the host machine found";
inline constexpr char kNoRouteHint[] =
    "Start the container with --add-host=host.docker.internal:host-gateway (Docker Engine)";

/// True inside a Docker or Podman container (its marker files, or a container cgroup of PID 1).
bool inContainer();
/// The names container engines give the host machine, in the order setup tries them.
std::vector<std::string_view> containerHostNames();
/// The host machine's name or address as seen from this container: the first of the container
/// engines' host names that resolves, else the default gateway; empty outside a container or
/// when nothing is found.
std::string detectDockerHost();
/// The IPv4 gateway of the first default route in /proc/net/route; empty when none.
std::string getDefaultGateway();
/// The gateway of the first default route (up, through a gateway) in the text of
/// /proc/net/route, as a dotted address; empty when there is none or the text is malformed.
std::string gatewayFromRouteTable(std::string_view table);
/// What setup did to the installed agent CLIs: the display names of those whose settings now
/// hold the hook command, and of those left out because their settings could not be read,
/// parsed or written.
struct ConfiguredClis {
  std::vector<std::string> configured;
  std::vector<std::string> leftOut;
};
/// Configures every installed agent CLI under `home`; a settings file that cannot be read or
/// parsed is named, with where it stops being JSON, and left as it is.
ConfiguredClis configureCLIs(const std::string& home, const std::string& hookCommand);

/// The line after a settings file that setup (and so the doctor) cannot read.
inline constexpr char kSettingsLeftAlone[] =
    "  Setup leaves it unchanged: fix it, then run setup again\n";

/// The container's hook command: the host in LANTERNFALL_HOST, then this program.
std::string hookCommand(std::string_view host, std::string_view executable);
/// The SSH host's hook command: this program, naming the host with --host.
std::string sshHookCommand(std::string_view executable, std::string_view sshHost);
/// This program's own path: /proc/self/exe (a " (deleted)" suffix dropped), else `argv0`,
/// made absolute.
std::string ownExecutablePath(const std::string& argv0);
/// The probe port for a LANTERNFALL_PORT value: the decimal integer it holds, else 17891.
long long probePort(const std::string& value);

}  // namespace lanternfall

#endif  // LANTERNFALL_SETUP_H_

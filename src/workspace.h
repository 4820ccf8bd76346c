// Cloud workspaces (GitHub Codespaces, Coder, Gitpod): recognised from the variables each
// platform sets, and the command that opens the reverse tunnel from the Mac into one.
#ifndef LANTERNFALL_WORKSPACE_H_
#define LANTERNFALL_WORKSPACE_H_

#include <optional>
#include <string>
#include <string_view>

namespace lanternfall {

/// A cloud workspace this program runs in. The desktop app is reached there as on an SSH host:
/// through a reverse tunnel the user opens into the workspace, on its own loopback.
struct CloudWorkspace {
  std::string_view platform;      // "GitHub Codespaces", "Coder", "Gitpod"
  std::string_view key;           // "codespaces", "coder", "gitpod"
  std::string_view nameVariable;  // where the name comes from: "CODESPACE_NAME", ...
  std::string name;               // the workspace's name on its platform
  std::string sshHost;            // Gitpod: the workspace's SSH host, when it can be told
};

/// The cloud workspace this process runs in, from its platform's variables alone: Codespaces
/// (CODESPACES=true and CODESPACE_NAME), Coder (CODER_WORKSPACE_NAME with CODER=true or
/// CODER_AGENT_URL), Gitpod (GITPOD_WORKSPACE_ID); none elsewhere.
std::optional<CloudWorkspace> detectCloudWorkspace();

/// The command that opens the tunnel for `port` from the Mac: the platform's own, with the
/// workspace's name quoted for the shell.
std::string tunnelCommand(const CloudWorkspace& workspace, long long port);

}  // namespace lanternfall

#endif  // LANTERNFALL_WORKSPACE_H_

#include "workspace.h"

#include <algorithm>

#include "fd.h"
#include "shell.h"

namespace lanternfall {

namespace {

// A host name as DNS writes it, so it can stand in a command the user copies.
bool plainHostName(std::string_view host) {
  return !host.empty() && host.front() != '-' && host.front() != '.' &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
         });
}

// Gitpod's SSH gateway serves each workspace as ID@ID.ssh.CLUSTER, CLUSTER being the host its
// URLs are under: GITPOD_WORKSPACE_CLUSTER_HOST, else what follows the ID in
// GITPOD_WORKSPACE_URL (https://ID.CLUSTER).
std::string gitpodSshHost(const std::string& id) {
  std::string cluster = envOrEmpty("GITPOD_WORKSPACE_CLUSTER_HOST");
  if (cluster.empty()) {
    const std::string urlText = envOrEmpty("GITPOD_WORKSPACE_URL");
    std::string_view url = urlText;
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find('/'));
    const std::string prefix = id + ".";
    if (url.starts_with(prefix)) cluster = std::string(url.substr(prefix.size()));
  }
  return plainHostName(cluster) ? id + ".ssh." + cluster : "";
}

}  // namespace

std::optional<CloudWorkspace> detectCloudWorkspace() {
  if (envOrEmpty("CODESPACES") == "true") {
    if (std::string name = envOrEmpty("CODESPACE_NAME"); !name.empty()) {
      return CloudWorkspace{"GitHub Codespaces", "codespaces", "CODESPACE_NAME", std::move(name),
                            ""};
    }
  }
  if (std::string name = envOrEmpty("CODER_WORKSPACE_NAME");
      !name.empty() && (envOrEmpty("CODER") == "true" || !envOrEmpty("CODER_AGENT_URL").empty())) {
    return CloudWorkspace{"Coder", "coder", "CODER_WORKSPACE_NAME", std::move(name), ""};
  }
  if (std::string id = envOrEmpty("GITPOD_WORKSPACE_ID"); !id.empty()) {
    std::string sshHost = gitpodSshHost(id);
    return CloudWorkspace{"Gitpod", "gitpod", "GITPOD_WORKSPACE_ID", std::move(id),
                          std::move(sshHost)};
  }
  return std::nullopt;
}

std::string tunnelCommand(const CloudWorkspace& workspace, long long port) {
  const std::string p = std::to_string(port);
  const std::string forward = "-R " + p + ":localhost:" + p;
  const std::string name = shellQuote(workspace.name);
  if (workspace.key == "codespaces") return "gh codespace ssh -c " + name + " -- " + forward;
  if (workspace.key == "coder") return "coder ssh " + forward + " " + name;
  if (!workspace.sshHost.empty()) {
    return "ssh " + forward + " " + shellQuote(workspace.name + "@" + workspace.sshHost);
  }
  return "ssh " + forward + " with the workspace's SSH address from Gitpod's dashboard";
}

}  // namespace lanternfall

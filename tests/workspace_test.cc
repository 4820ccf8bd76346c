#include "workspace.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "e2e.h"

namespace lanternfall {
namespace {

// Every variable the detection reads, so that a case sets exactly what it names.
constexpr const char* kVariables[] = {
    "CODESPACES",
    "CODESPACE_NAME",
    "CODER",
    "CODER_AGENT_URL",
    "CODER_WORKSPACE_NAME",
    "GITPOD_WORKSPACE_ID",
    "GITPOD_WORKSPACE_URL",
    "GITPOD_WORKSPACE_CLUSTER_HOST",
};

std::optional<CloudWorkspace> detectWith(const std::map<std::string, std::string>& env) {
  std::vector<std::unique_ptr<e2e::ScopedEnv>> scoped;
  for (const char* name : kVariables) {
    const auto found = env.find(name);
    scoped.push_back(std::make_unique<e2e::ScopedEnv>(
        name, found == env.end() ? nullptr : found->second.c_str()));
  }
  return detectCloudWorkspace();
}

TEST(WorkspaceTest, EachPlatformIsKnownByItsOwnVariablesAlone) {
  const struct {
    std::map<std::string, std::string> env;
    const char* key;  // nullptr: no workspace
    const char* name;
    const char* tunnel;  // for port 17891
  } cases[] = {
      {{{"CODESPACES", "true"}, {"CODESPACE_NAME", "octocat-literate-space-parakeet-mld5"}},
       "codespaces",
       "octocat-literate-space-parakeet-mld5",
       "gh codespace ssh -c octocat-literate-space-parakeet-mld5 -- -R 17891:localhost:17891"},
      {{{"CODESPACES", "true"}}, nullptr, "", ""},
      {{{"CODESPACES", "1"}, {"CODESPACE_NAME", "x"}}, nullptr, "", ""},
      {{{"CODESPACE_NAME", "x"}}, nullptr, "", ""},
      {{{"CODER", "true"}, {"CODER_WORKSPACE_NAME", "dev"}},
       "coder",
       "dev",
       "coder ssh -R 17891:localhost:17891 dev"},
      {{{"CODER_AGENT_URL", "https://coder.example.com/"}, {"CODER_WORKSPACE_NAME", "dev"}},
       "coder",
       "dev",
       "coder ssh -R 17891:localhost:17891 dev"},
      // Coder's own CLI outside a workspace reads CODER_URL, never these two.
      {{{"CODER_WORKSPACE_NAME", "dev"}}, nullptr, "", ""},
      {{{"CODER", "true"}}, nullptr, "", ""},
      {{{"GITPOD_WORKSPACE_ID", "gitpodio-demo-8dhs7ue0nd"},
        {"GITPOD_WORKSPACE_CLUSTER_HOST", "ws-eu114.gitpod.io"}},
       "gitpod",
       "gitpodio-demo-8dhs7ue0nd",
       "ssh -R 17891:localhost:17891 "
       "gitpodio-demo-8dhs7ue0nd@gitpodio-demo-8dhs7ue0nd.ssh.ws-eu114.gitpod.io"},
      // The cluster host is also what the workspace's URL is under.
      {{{"GITPOD_WORKSPACE_ID", "gitpodio-demo-8dhs7ue0nd"},
        {"GITPOD_WORKSPACE_URL", "https://gitpodio-demo-8dhs7ue0nd.ws-us108.gitpod.io"}},
       "gitpod",
       "gitpodio-demo-8dhs7ue0nd",
       "ssh -R 17891:localhost:17891 "
       "gitpodio-demo-8dhs7ue0nd@gitpodio-demo-8dhs7ue0nd.ssh.ws-us108.gitpod.io"},
      {{{"GITPOD_WORKSPACE_ID", "w1"}, {"GITPOD_WORKSPACE_CLUSTER_HOST", "-oProxyCommand=x"}},
       "gitpod",
       "w1",
       "ssh -R 17891:localhost:17891 with the workspace's SSH address from Gitpod's dashboard"},
      {{}, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
    const std::optional<CloudWorkspace> w = detectWith(c.env);
    if (c.key == nullptr) {
      EXPECT_FALSE(w) << label;
      continue;
    }
    ASSERT_TRUE(w) << label;
    EXPECT_EQ(w->key, c.key) << label;
    EXPECT_EQ(w->name, c.name) << label;
    EXPECT_EQ(tunnelCommand(*w, 17891), c.tunnel) << label;
  }
}

TEST(WorkspaceTest, ANameIsQuotedForTheShellInItsTunnelCommand) {
  const std::optional<CloudWorkspace> w =
      detectWith({{"CODER", "true"}, {"CODER_WORKSPACE_NAME", "it's; rm"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(tunnelCommand(*w, 4000), "coder ssh -R 4000:localhost:4000 'it'\\''s; rm'");
}

}  // namespace
}  // namespace lanternfall

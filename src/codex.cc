#include "codex.h"

#include <unistd.h>

#include <cstdlib>

namespace lanternfall {

namespace {

// The hook groups this program owns in Codex's hooks.json, one object per line.
constexpr char kCodexHookManifest[] =
    "[\n"
    "  {\"event_name\":\"SessionStart\",\"timeout\":5},\n"
    "  {\"event_name\":\"Stop\",\"timeout\":5},\n"
    "  {\"event_name\":\"UserPromptSubmit\",\"timeout\":5},\n"
    "  {\"event_name\":\"PermissionRequest\",\"timeout\":7200},\n"
    "  {\"event_name\":\"PostToolUse\",\"timeout\":5,\"matcher\":\"\"},\n"
    "  {\"event_name\":\"SubagentStop\",\"timeout\":5}\n"
    "]\n";

}  // namespace

std::vector<codexHookSpec> codexHookSpecs;

void loadCodexHookSpecs() {
  std::vector<codexHookSpec> specs;
  if (!json::decodeCodexHookSpecs(kCodexHookManifest, specs) || specs.empty()) {
    writeAll(STDERR_FILENO, "invalid embedded hook manifest\n");
    std::_Exit(2);
  }
  codexHookSpecs = std::move(specs);
}

// TODO(codex adaptation): the functions below are placeholders until the adaptation lands.
bool normalizeCodexPayload(json::Object&) { return true; }

}  // namespace lanternfall

// The settings filters and the hook merges on arbitrary file contents: nothing crashes, the
// filters never grow their input, a document that reads leniently survives a merge, a second
// merge gives the same bytes as the first, and in every shape a removal takes out all that an
// install put in.
#include "settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex.h"
#include "fd.h"
#include "hooks.h"

namespace {

std::string g_dir;

void writeFile(const std::string& path, const std::string& data) {
  lanternfall::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd) lanternfall::writeAll(fd.get(), data);
}

std::string readBack(const std::string& path) {
  return lanternfall::readFile(path).value_or(std::string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/lanternfall-fuzz-settings-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  lanternfall::loadCodexHookSpecs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string noComments = lanternfall::stripJSONComments(text);
  if (noComments.size() > text.size()) abort();
  const std::string noCommas = lanternfall::stripTrailingCommas(noComments);
  if (noCommas.size() > noComments.size()) abort();

  const std::string path = g_dir + "/settings.json";
  writeFile(path, text);
  const bool readable = lanternfall::readSettingsLenient(path).has_value();
  const std::string command =
      "LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook";

  const bool merged = lanternfall::mergeNestedHooks(path, command, {{"Stop"}, {"PreToolUse"}});
  if (merged != readable) abort();
  if (merged) {
    const std::string once = readBack(path);
    if (!lanternfall::mergeNestedHooks(path, command, {{"Stop"}, {"PreToolUse"}})) abort();
    if (readBack(path) != once) abort();
  } else if (readBack(path) != text) {
    abort();  // a failed merge leaves the file as it was
  }

  writeFile(path, text);
  const bool managed = lanternfall::mergeManagedHookSet(path, command + " --source codex");
  if (managed != readable) abort();
  if (managed) {
    const std::string once = readBack(path);
    if (!lanternfall::mergeManagedHookSet(path, command + " --source codex")) abort();
    if (readBack(path) != once) abort();
  } else if (readBack(path) != text) {
    abort();
  }
  writeFile(path, text);
  const std::optional<lanternfall::json::Object> document = lanternfall::readSettingsLenient(path);
  if (!document) return 0;
  using lanternfall::HookShape;
  constexpr std::string_view kMarker = lanternfall::kManagedMarker;
  const std::vector<lanternfall::HookEvent> events = {{"Stop", 7200, {}}, {"stop", {}, ""}};
  for (HookShape shape :
       {HookShape::kNested, HookShape::kTopLevel, HookShape::kManaged, HookShape::kFlat}) {
    lanternfall::json::Object d = *document;
    lanternfall::installHooks(d, shape, command, events, kMarker);
    for (const auto& event : events) {
      if (lanternfall::ourCommands(d, shape, event.name, kMarker).empty()) abort();
    }
    lanternfall::removeHooks(d, shape, events, kMarker);
    for (const auto& event : events) {
      if (!lanternfall::ourCommands(d, shape, event.name, kMarker).empty()) abort();
    }
    if (lanternfall::removeHooks(d, shape, events, kMarker) != 0) abort();
  }
  return 0;
}

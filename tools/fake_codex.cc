// A stand-in for `codex app-server`, for tests: newline-delimited JSON-RPC on stdin and stdout,
// with `initialize`, `hooks/list` and `config/batchWrite` as Codex answers them. It lists the
// command hooks of $CODEX_HOME/hooks.json (else ~/.codex/hooks.json) under Codex's keys, with a
// hash of its own, and keeps trust in a JSON file (FAKE_CODEX_STATE, else trust.json beside
// hooks.json). Every request it reads is appended to FAKE_CODEX_LOG when that is set.
//
// FAKE_CODEX_MODE picks a misbehaviour: "slow" (never answers), "exit" (ends after reading the
// first request), "garbage" (answers with text that is not JSON), "refuse" (answers every
// config/batchWrite with an error), "ignore" (accepts config/batchWrite but stores nothing).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fd.h"
#include "json.h"
#include "settings.h"

namespace {

using lanternfall::json::List;
using lanternfall::json::Object;
using lanternfall::json::Value;

std::string env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

std::string hooksPath() {
  const std::string codexHome = env("CODEX_HOME");
  return (codexHome.empty() ? env("HOME") + "/.codex" : codexHome) + "/hooks.json";
}

std::string statePath() {
  std::string state = env("FAKE_CODEX_STATE");
  if (!state.empty()) return state;
  const std::string hooks = hooksPath();
  return hooks.substr(0, hooks.rfind('/')) + "/trust.json";
}

void send(const Value& message) {
  lanternfall::writeAll(STDOUT_FILENO,
                        lanternfall::json::writeCompact(message).value_or("") + "\n");
}

void log(const std::string& line) {
  const std::string path = env("FAKE_CODEX_LOG");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    (void)std::fprintf(f, "%s\n", line.c_str());
    (void)std::fclose(f);
  }
}

// "PermissionRequest" -> "permission_request"; "permissionRequest" as Codex's event name.
std::string snakeCase(std::string_view event) {
  std::string out;
  for (char c : event) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string camelCase(std::string_view event) {
  std::string out(event);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

// Not Codex's hash, which tests must never rely on: only stable for one handler.
std::string hashOf(const Value& handler) {
  const std::string text = lanternfall::json::writeCompact(handler).value_or("");
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  char out[32];
  (void)std::snprintf(out, sizeof out, "fake:%016llx", h);
  return out;
}

Object readState() { return lanternfall::readSettingsLenient(statePath()).value_or(Object()); }

void writeState(Object state) {
  if (const auto text = lanternfall::settingsText(std::move(state))) {
    lanternfall::writeSettingsFile(statePath(), *text);
  }
}

Value listHooks() {
  const std::string path = hooksPath();
  const Object state = readState();
  List hooks;
  const std::optional<Object> document = lanternfall::readSettingsLenient(path);
  const Object* events = document ? lanternfall::json::objectOrNone(*document, "hooks") : nullptr;
  if (events != nullptr) {
    for (const auto& [event, groups] : *events) {
      if (!groups.isList()) continue;
      for (size_t g = 0; g < groups.asList().size(); ++g) {
        const Value& group = groups.asList()[g];
        const List* handlers =
            group.isObject() ? lanternfall::json::listOrNone(group.asObject(), "hooks") : nullptr;
        if (handlers == nullptr) continue;
        for (size_t h = 0; h < handlers->size(); ++h) {
          if (!(*handlers)[h].isObject()) continue;
          const Object& handler = (*handlers)[h].asObject();
          const std::string key =
              path + ":" + snakeCase(event) + ":" + std::to_string(g) + ":" + std::to_string(h);
          const std::string hash = hashOf((*handlers)[h]);
          const Object* entry = lanternfall::json::objectOrNone(state, key);
          const std::string trusted =
              entry != nullptr ? lanternfall::json::stringValue(*entry, "trusted_hash") : "";
          Object hook;
          hook.set("key", key);
          hook.set("eventName", camelCase(event));
          hook.set("handlerType", "command");
          hook.set("command", lanternfall::json::stringValue(handler, "command"));
          hook.set("sourcePath", path);
          hook.set("source", "user");
          hook.set("currentHash", hash);
          hook.set("trustStatus", trusted.empty()   ? "untrusted"
                                  : trusted == hash ? "trusted"
                                                    : "modified");
          hooks.emplace_back(std::move(hook));
        }
      }
    }
  }
  Object entry;
  entry.set("cwd", "/");
  entry.set("hooks", std::move(hooks));
  entry.set("warnings", List{});
  entry.set("errors", List{});
  Object result;
  result.set("data", List{Value(std::move(entry))});
  return result;
}

// Applies the edits as Codex does: "upsert" merges an object into a table, "replace" with null
// removes the entry a quoted key path names.
void batchWrite(const Object& params) {
  Object state = readState();
  const List* edits = lanternfall::json::listOrNone(params, "edits");
  for (const Value& edit : edits != nullptr ? *edits : List{}) {
    if (!edit.isObject()) continue;
    const std::string& keyPath = lanternfall::json::stringValue(edit.asObject(), "keyPath");
    const std::string& strategy = lanternfall::json::stringValue(edit.asObject(), "mergeStrategy");
    const Value* value = edit.asObject().find("value");
    if (keyPath == "hooks.state" && strategy == "upsert" && value != nullptr && value->isObject()) {
      for (const auto& [key, entry] : value->asObject()) state.set(key, entry);
    } else if (keyPath.rfind("hooks.state.\"", 0) == 0 && keyPath.back() == '"' &&
               strategy == "replace" && value != nullptr && value->isNull()) {
      std::string key;
      for (size_t i = 13; i + 1 < keyPath.size(); ++i) {
        if (keyPath[i] == '\\' && i + 2 < keyPath.size()) ++i;
        key += keyPath[i];
      }
      state.erase(key);
    }
  }
  writeState(std::move(state));
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test tool may die
  if (argc < 2 || std::string_view(argv[1]) != "app-server") return 2;
  const std::string mode = env("FAKE_CODEX_MODE");
  lanternfall::ignoreSigpipe();
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;  // Codex ends when its input does
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      log(line);
      if (mode == "exit") return 0;
      if (mode == "slow") continue;
      if (mode == "garbage") {
        lanternfall::writeAll(STDOUT_FILENO, "ready when you are\n");
        continue;
      }
      const std::optional<Value> message = lanternfall::json::parse(line);
      if (!message || !message->isObject()) continue;
      const Object& request = message->asObject();
      const Value* id = request.find("id");
      if (id == nullptr) continue;  // a notification
      const std::string& method = lanternfall::json::stringValue(request, "method");
      const Object* params = lanternfall::json::objectOrNone(request, "params");
      // Codex sends notifications of its own at any time; clients must pass over them.
      Object notice;
      notice.set("method", "configWarning");
      notice.set("params", Object());
      send(notice);
      Object reply;
      reply.set("id", *id);
      if (method == "initialize") {
        Object result;
        result.set("userAgent", "fake-codex");
        reply.set("result", std::move(result));
      } else if (method == "hooks/list") {
        reply.set("result", listHooks());
      } else if (method == "config/batchWrite" && mode == "refuse") {
        Object error;
        error.set("code", -32600);
        error.set("message", "config.toml is read-only");
        reply.set("error", std::move(error));
      } else if (method == "config/batchWrite") {
        if (mode != "ignore" && params != nullptr) batchWrite(*params);
        Object result;
        result.set("status", "ok");
        reply.set("result", std::move(result));
      } else {
        Object error;
        error.set("code", -32601);
        error.set("message", "unknown method");
        reply.set("error", std::move(error));
      }
      send(reply);
    }
  }
}

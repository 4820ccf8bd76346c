#include "codex_trust.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>

#include "agents.h"
#include "hooks.h"
#include "version.h"

namespace lanternfall {

namespace {

// Two paths name one file when they do after every link is resolved; a path that cannot be
// resolved only equals itself.
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char resolvedA[PATH_MAX];
  char resolvedB[PATH_MAX];
  return ::realpath(a.c_str(), resolvedA) != nullptr &&
         ::realpath(b.c_str(), resolvedB) != nullptr && std::string_view(resolvedA) == resolvedB;
}

// The config key path of one trust entry: the key quoted, since it holds dots and colons.
std::string trustKeyPath(std::string_view key) {
  std::string path = "hooks.state.\"";
  for (char c : key) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  path += '"';
  return path;
}

// What a JSON-RPC error says, for a failure line.
std::string errorText(const json::Value& error) {
  if (error.isObject()) {
    const std::string& message = json::stringValue(error.asObject(), "message");
    if (!message.empty()) return message;
  }
  return json::writeCompact(error).value_or("an error");
}

bool isOurId(const json::Object& message, int64_t id) {
  const json::Value* value = message.find("id");
  return value != nullptr && value->isNumber() && value->asNumber() == static_cast<double>(id);
}

}  // namespace

std::optional<CodexAppServer> CodexAppServer::open(const std::string& codex,
                                                   Clock::time_point deadline,
                                                   std::string& failure) {
  std::optional<HelperChannel> channel =
      HelperChannel::start(codex, {"codex", "app-server"}, deadline);
  if (!channel) {
    failure = codex + " app-server could not be started";
    return std::nullopt;
  }
  CodexAppServer server(std::move(*channel));
  json::Object clientInfo;
  clientInfo.set("name", "lanternfall-hook");
  clientInfo.set("version", kVersion);
  json::Object params;
  params.set("clientInfo", std::move(clientInfo));
  if (!server.call("initialize", std::move(params), failure)) return std::nullopt;
  if (!server.channel_.sendLine(R"({"method":"initialized"})")) {
    failure = "codex app-server stopped reading";
    return std::nullopt;
  }
  return server;
}

std::optional<json::Value> CodexAppServer::call(std::string_view method, json::Object params,
                                                std::string& failure) {
  const int64_t id = nextId_++;
  json::Object request;
  request.set("id", id);
  request.set("method", method);
  request.set("params", std::move(params));
  const std::optional<std::string> text = json::writeCompact(json::Value(std::move(request)));
  if (!text || !channel_.sendLine(*text)) {
    failure = "codex app-server stopped reading";
    return std::nullopt;
  }
  for (;;) {
    const std::optional<std::string> line = channel_.readLine();
    if (!line) {
      failure = channel_.timedOut()
                    ? "codex app-server did not answer " + std::string(method) + " in time"
                    : "codex app-server ended before answering " + std::string(method);
      return std::nullopt;
    }
    std::optional<json::Value> message = json::parse(*line);
    if (!message || !message->isObject()) {
      failure = "codex app-server answered " + std::string(method) + " with something not JSON-RPC";
      return std::nullopt;
    }
    // Notifications and requests of its own come between; only our answer counts.
    if (!isOurId(message->asObject(), id) || message->asObject().find("method") != nullptr) {
      continue;
    }
    if (const json::Value* error = message->asObject().find("error")) {
      failure = "codex app-server refused " + std::string(method) + ": " + errorText(*error);
      return std::nullopt;
    }
    if (json::Value* result = message->asObject().find("result")) return std::move(*result);
    failure = "codex app-server answered " + std::string(method) + " without a result";
    return std::nullopt;
  }
}

std::optional<std::vector<CodexHook>> CodexAppServer::listHooks(const std::string& cwd,
                                                                std::vector<std::string>& warnings,
                                                                std::string& failure) {
  json::Object params;
  params.set("cwds", json::List{json::Value(cwd)});
  const std::optional<json::Value> result = call("hooks/list", std::move(params), failure);
  if (!result) return std::nullopt;
  const json::List* data =
      result->isObject() ? json::listOrNone(result->asObject(), "data") : nullptr;
  if (data == nullptr) {
    failure = "codex app-server answered hooks/list without a list of hooks";
    return std::nullopt;
  }
  std::vector<CodexHook> hooks;
  for (const json::Value& entry : *data) {
    if (!entry.isObject()) continue;
    for (const char* kind : {"warnings", "errors"}) {
      if (const json::List* notes = json::listOrNone(entry.asObject(), kind)) {
        for (const json::Value& note : *notes) {
          if (note.isString()) {
            warnings.push_back(note.asString());
          } else if (note.isObject()) {
            warnings.push_back(json::stringValue(note.asObject(), "message"));
          }
        }
      }
    }
    const json::List* listed = json::listOrNone(entry.asObject(), "hooks");
    if (listed == nullptr) continue;
    for (const json::Value& item : *listed) {
      if (!item.isObject()) continue;
      const json::Object& hook = item.asObject();
      hooks.push_back({json::stringValue(hook, "key"), json::stringValue(hook, "eventName"),
                       json::stringValue(hook, "command"), json::stringValue(hook, "sourcePath"),
                       json::stringValue(hook, "trustStatus"),
                       json::stringValue(hook, "currentHash")});
    }
  }
  return hooks;
}

bool CodexAppServer::trust(const std::vector<CodexHook>& hooks, std::string& failure) {
  json::Object state;
  for (const CodexHook& hook : hooks) {
    json::Object entry;
    entry.set("trusted_hash", hook.currentHash);
    state.set(hook.key, std::move(entry));
  }
  json::Object edit;
  edit.set("keyPath", "hooks.state");
  edit.set("mergeStrategy", "upsert");
  edit.set("value", std::move(state));
  json::Object params;
  params.set("edits", json::List{json::Value(std::move(edit))});
  params.set("reloadUserConfig", false);
  return call("config/batchWrite", std::move(params), failure).has_value();
}

bool CodexAppServer::forget(const std::vector<std::string>& keys, std::string& failure) {
  // A null that replaces an entry removes it.
  json::List edits;
  for (const std::string& key : keys) {
    json::Object edit;
    edit.set("keyPath", trustKeyPath(key));
    edit.set("mergeStrategy", "replace");
    edit.set("value", json::Value());
    edits.emplace_back(std::move(edit));
  }
  json::Object params;
  params.set("edits", std::move(edits));
  params.set("reloadUserConfig", false);
  return call("config/batchWrite", std::move(params), failure).has_value();
}

std::vector<CodexHook> ourCodexHooks(const std::vector<CodexHook>& hooks,
                                     const std::string& hooksPath) {
  std::vector<CodexHook> ours;
  for (const CodexHook& hook : hooks) {
    if (hook.command.find(kManagedMarker) == std::string::npos) continue;
    if (!sameFile(hook.sourcePath, hooksPath)) continue;
    ours.push_back(hook);
  }
  return ours;
}

CodexListing listCodexHooks(const std::string& cwd) {
  CodexListing listing;
  const std::optional<std::string> codex = lookPath("codex");
  if (!codex) {
    listing.failure = "codex is not on the search path";
    return listing;
  }
  std::optional<CodexAppServer> server =
      CodexAppServer::open(*codex, deadlineAfter(kCodexExchangeLimit), listing.failure);
  if (!server) return listing;
  std::optional<std::vector<CodexHook>> hooks =
      server->listHooks(cwd, listing.warnings, listing.failure);
  if (!hooks) return listing;
  listing.hooks = std::move(*hooks);
  listing.server.emplace(std::move(*server));
  return listing;
}

CodexTrustOutcome trustCodexHooks(const std::string& hooksPath, const std::string& cwd,
                                  size_t expected) {
  CodexTrustOutcome outcome;
  CodexListing listing = listCodexHooks(cwd);
  if (!listing.server) {
    outcome.failure = listing.failure;
    return outcome;
  }
  std::vector<CodexHook> ours = ourCodexHooks(listing.hooks, hooksPath);
  if (ours.size() < expected) {
    outcome.failure = "Codex lists " + std::to_string(ours.size()) + " of the " +
                      std::to_string(expected) + " hooks written here";
    if (!listing.warnings.empty()) outcome.failure += ": " + listing.warnings.front();
    return outcome;
  }
  const auto notRun = [](const CodexHook& hook) { return !codexRunsHook(hook.trustStatus); };
  std::vector<CodexHook> untrusted;
  std::copy_if(ours.begin(), ours.end(), std::back_inserter(untrusted), notRun);
  if (!untrusted.empty()) {
    if (!listing.server->trust(untrusted, outcome.failure)) return outcome;
    // Codex is asked again, so that what is reported is what Codex itself now says.
    std::vector<std::string> warnings;
    const std::optional<std::vector<CodexHook>> listed =
        listing.server->listHooks(cwd, warnings, outcome.failure);
    if (!listed) return outcome;
    ours = ourCodexHooks(*listed, hooksPath);
    const auto stillUntrusted = std::count_if(ours.begin(), ours.end(), notRun);
    if (stillUntrusted > 0) {
      outcome.failure = "Codex still lists " + std::to_string(stillUntrusted) + " of them as " +
                        "untrusted after storing their trust";
      return outcome;
    }
  }
  outcome.ok = true;
  outcome.count = ours.size();
  return outcome;
}

std::string codexEventTitle(std::string_view eventName) {
  std::string title(eventName);
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

}  // namespace lanternfall

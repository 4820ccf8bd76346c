#include "hooks.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "args.h"
#include "codex.h"
#include "fd.h"
#include "settings.h"
#include "shell.h"

namespace lanternfall {

namespace {

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

json::Object takeHooks(json::Object& document) {
  json::Value* hooks = document.find("hooks");
  if (hooks != nullptr && hooks->isObject()) return std::move(hooks->asObject());
  return {};
}

json::Object newHandler(HookShape shape, const std::string& command, const HookEvent& event) {
  json::Object handler;
  if (shape != HookShape::kFlat) handler.set("type", "command");
  handler.set("command", command);
  if (event.timeout) handler.set("timeout", json::Value(*event.timeout));
  return handler;
}

// Points an earlier handler of ours at `command`; a timeout the user set on it stays.
void updateHandler(json::Object& handler, const std::string& command, const HookEvent& event) {
  handler.set("command", command);
  if (event.timeout && handler.find("timeout") == nullptr) {
    handler.set("timeout", json::Value(*event.timeout));
  }
}

// Groups of handlers under each event of `eventMap`: ours are updated wherever they stand, and
// an event without one gets a new group at its end.
void installNested(json::Object& eventMap, const std::string& command,
                   const std::vector<HookEvent>& events, std::string_view marker) {
  for (const HookEvent& event : events) {
    std::vector<json::Object> groups = toSliceOfMaps(eventMap.find(event.name));
    bool found = false;
    for (json::Object& group : groups) {
      std::vector<json::Object> handlers = toSliceOfMaps(group.find("hooks"));
      for (json::Object& handler : handlers) {
        if (!isOurHandler(handler, marker)) continue;
        updateHandler(handler, command, event);
        found = true;
      }
      group.set("hooks", toAnySlice(std::move(handlers)));
    }
    if (!found) {
      json::Object group;
      group.set("hooks", json::List{json::Value(newHandler(HookShape::kNested, command, event))});
      groups.push_back(std::move(group));
    }
    eventMap.set(event.name, toAnySlice(std::move(groups)));
  }
}

// Every handler of an earlier setup goes, and so does whatever is left empty by that; then one
// group per event is appended, built whole from the event.
json::Object installManaged(const json::Object& hooks, const std::string& command,
                            const std::vector<HookEvent>& events, std::string_view marker) {
  json::Object cleaned;
  for (const auto& [event, value] : hooks) {
    std::vector<json::Object> keptGroups;
    for (json::Object& group : toSliceOfMaps(&value)) {
      std::vector<json::Object> keptHandlers;
      for (json::Object& handler : toSliceOfMaps(group.find("hooks"))) {
        if (!isOurHandler(handler, marker)) keptHandlers.push_back(std::move(handler));
      }
      if (keptHandlers.empty()) continue;
      group.set("hooks", toAnySlice(std::move(keptHandlers)));
      keptGroups.push_back(std::move(group));
    }
    if (!keptGroups.empty()) cleaned.set(event, toAnySlice(std::move(keptGroups)));
  }
  for (const HookEvent& event : events) {
    json::Object group;
    group.set("hooks", json::List{json::Value(newHandler(HookShape::kManaged, command, event))});
    if (event.matcher) group.set("matcher", *event.matcher);
    std::vector<json::Object> groups = toSliceOfMaps(cleaned.find(event.name));
    groups.push_back(std::move(group));
    cleaned.set(event.name, toAnySlice(std::move(groups)));
  }
  return cleaned;
}

// Cursor's flat lists of entries. Entries of every kind stay where they are: Cursor skips what
// it does not understand, and they are the user's.
void installFlat(json::Object& document, const std::string& command,
                 const std::vector<HookEvent>& events, std::string_view marker) {
  if (document.find("version") == nullptr) document.set("version", 1);
  json::Object hooks = takeHooks(document);
  for (const HookEvent& event : events) {
    json::Value* value = hooks.find(event.name);
    json::List entries;
    if (value != nullptr && value->isList()) entries = std::move(value->asList());
    bool found = false;
    for (json::Value& entry : entries) {
      if (!entry.isObject() || !isOurHandler(entry.asObject(), marker)) continue;
      updateHandler(entry.asObject(), command, event);
      found = true;
    }
    if (!found) entries.emplace_back(newHandler(HookShape::kFlat, command, event));
    hooks.set(event.name, std::move(entries));
  }
  document.set("hooks", std::move(hooks));
}

// Removes our handlers (objects only) from `handlers`; the number removed.
size_t removeOurs(json::List& handlers, std::string_view marker) {
  const size_t before = handlers.size();
  std::erase_if(handlers, [marker](const json::Value& handler) {
    return handler.isObject() && isOurHandler(handler.asObject(), marker);
  });
  return before - handlers.size();
}

// Removes our handlers from a list of groups, and each group only that left empty.
size_t removeFromGroups(json::List& groups, std::string_view marker) {
  size_t removed = 0;
  json::List kept;
  kept.reserve(groups.size());
  for (json::Value& group : groups) {
    json::Value* handlers = group.isObject() ? group.asObject().find("hooks") : nullptr;
    if (handlers != nullptr && handlers->isList()) {
      const size_t count = removeOurs(handlers->asList(), marker);
      removed += count;
      if (count > 0 && handlers->asList().empty()) continue;
    }
    kept.push_back(std::move(group));
  }
  groups = std::move(kept);
  return removed;
}

// Removes ours under each of `names` in `eventMap`, and each event list only that left empty.
size_t removeFromEvents(json::Object& eventMap, const std::vector<std::string>& names, bool grouped,
                        std::string_view marker) {
  size_t removed = 0;
  for (const std::string& name : names) {
    json::Value* list = eventMap.find(name);
    if (list == nullptr || !list->isList()) continue;
    const size_t count =
        grouped ? removeFromGroups(list->asList(), marker) : removeOurs(list->asList(), marker);
    removed += count;
    if (count > 0 && list->asList().empty()) eventMap.erase(name);
  }
  return removed;
}

}  // namespace

bool isOurHandler(const json::Object& handler, std::string_view marker) {
  return json::stringValue(handler, "command").find(marker) != std::string::npos;
}

void installHooks(json::Object& document, HookShape shape, const std::string& command,
                  const std::vector<HookEvent>& events, std::string_view marker) {
  switch (shape) {
    case HookShape::kNested: {
      json::Object hooks = takeHooks(document);
      installNested(hooks, command, events, marker);
      document.set("hooks", std::move(hooks));
      return;
    }
    case HookShape::kTopLevel:
      installNested(document, command, events, marker);
      return;
    case HookShape::kManaged: {
      const json::Object hooks = takeHooks(document);
      document.set("hooks", installManaged(hooks, command, events, marker));
      return;
    }
    case HookShape::kFlat:
      installFlat(document, command, events, marker);
      return;
  }
}

size_t removeHooks(json::Object& document, HookShape shape, const std::vector<HookEvent>& events,
                   std::string_view marker) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const HookEvent& event : events) names.push_back(event.name);
  if (shape == HookShape::kTopLevel) return removeFromEvents(document, names, true, marker);

  json::Value* hooks = document.find("hooks");
  if (hooks == nullptr || !hooks->isObject()) return 0;
  json::Object& eventMap = hooks->asObject();
  // Setup cleans every event of the managed set, so every event is ours to clean here too.
  if (shape == HookShape::kManaged) {
    names.clear();
    for (const auto& member : eventMap) names.push_back(member.first);
  }
  const size_t removed = removeFromEvents(eventMap, names, shape != HookShape::kFlat, marker);
  if (removed > 0 && eventMap.empty()) document.erase("hooks");
  return removed;
}

std::vector<std::string> ourCommands(const json::Object& document, HookShape shape,
                                     std::string_view event, std::string_view marker) {
  std::vector<std::string> commands;
  const json::Object* eventMap =
      shape == HookShape::kTopLevel ? &document : json::objectOrNone(document, "hooks");
  const json::List* list = eventMap != nullptr ? json::listOrNone(*eventMap, event) : nullptr;
  if (list == nullptr) return commands;
  auto collect = [&](const json::Value& handler) {
    if (handler.isObject() && isOurHandler(handler.asObject(), marker)) {
      commands.push_back(json::stringValue(handler.asObject(), "command"));
    }
  };
  for (const json::Value& element : *list) {
    if (shape == HookShape::kFlat) {
      collect(element);
    } else if (const json::List* handlers =
                   element.isObject() ? json::listOrNone(element.asObject(), "hooks") : nullptr) {
      for (const json::Value& handler : *handlers) collect(handler);
    }
  }
  return commands;
}

StatusLineCommand readStatusLineCommand(std::string_view command) {
  StatusLineCommand result;
  const std::optional<ShellCommand> parsed = parseShellCommand(command);
  if (!parsed || parsed->words.empty()) return result;
  const std::vector<std::string>& words = parsed->words;
  if (words[0].find(kNestedMarker) == std::string::npos ||
      std::find(words.begin(), words.end(), "--statusline") == words.end()) {
    return result;
  }
  result.ours = true;
  const auto wrap = std::find(words.begin(), words.end(), kWrapFlag);
  if (wrap != words.end() && wrap + 1 != words.end()) result.wrapped = *(wrap + 1);
  return result;
}

void installStatusLine(json::Object& document, std::string_view base) {
  const std::string plain = std::string(base) + " --statusline";
  json::Value* statusLine = document.find("statusLine");
  if (statusLine == nullptr || statusLine->isNull()) {
    json::Object fresh;
    fresh.set("type", "command");
    fresh.set("command", plain);
    document.set("statusLine", std::move(fresh));
    return;
  }
  if (!statusLine->isObject()) return;
  json::Object& line = statusLine->asObject();
  if (const json::Value* type = line.find("type"); type != nullptr && !(*type == "command")) {
    return;
  }
  const std::string& current = json::stringValue(line, "command");
  std::optional<std::string> users;
  if (const StatusLineCommand found = readStatusLineCommand(current); found.ours) {
    users = found.wrapped;
  } else if (!current.empty()) {
    users = current;
  }
  line.set("command",
           users ? plain + " " + std::string(kWrapFlag) + " " + shellQuote(*users) : plain);
  if (line.find("type") == nullptr && !users) line.set("type", "command");
}

StatusLineRemoval removeStatusLine(json::Object& document) {
  json::Value* statusLine = document.find("statusLine");
  if (statusLine == nullptr || !statusLine->isObject()) return StatusLineRemoval::kNone;
  const StatusLineCommand found =
      readStatusLineCommand(json::stringValue(statusLine->asObject(), "command"));
  if (!found.ours) return StatusLineRemoval::kNone;
  if (found.wrapped) {
    statusLine->asObject().set("command", *found.wrapped);
    return StatusLineRemoval::kRestored;
  }
  document.erase("statusLine");
  return StatusLineRemoval::kRemoved;
}

bool installHooksInFile(const std::string& path, HookShape shape, const std::string& command,
                        const std::vector<HookEvent>& events, std::string_view marker,
                        const std::optional<std::string>& statusLineBase) {
  SettingsRead read = readSettings(path);
  if (read.state != SettingsRead::State::kRead && read.state != SettingsRead::State::kMissing) {
    return false;
  }
  return installHooksInRead(path, std::move(read), shape, command, events, marker, statusLineBase);
}

bool installHooksInRead(const std::string& path, SettingsRead read, HookShape shape,
                        const std::string& command, const std::vector<HookEvent>& events,
                        std::string_view marker, const std::optional<std::string>& statusLineBase) {
  installHooks(read.document, shape, command, events, marker);
  if (statusLineBase) installStatusLine(read.document, *statusLineBase);

  // Codex's set is installed silently and stops at a directory that cannot be made; the others
  // go on, and the write reports the problem.
  const bool quiet = shape == HookShape::kManaged;
  if (!makeParentDirs(path) && quiet) return false;
  const std::optional<std::string> text = settingsText(std::move(read.document));
  if (!text) {
    if (!quiet) say("  ✗ Failed to serialize " + path + "\n");
    return false;
  }
  // Setup runs at every container start: a file that already says this keeps its bytes and time.
  if (read.state == SettingsRead::State::kRead && *text == read.text) return true;
  if (const std::optional<std::string> error = writeSettingsFile(path, *text)) {
    if (!quiet) say("  ✗ Failed to write " + path + ": " + *error + "\n");
    return false;
  }
  return true;
}

bool mergeNestedHooks(const std::string& path, const std::string& command,
                      const std::vector<HookEvent>& events) {
  return installHooksInFile(path, HookShape::kNested, command, events, kNestedMarker);
}

bool mergeManagedHookSet(const std::string& path, const std::string& command) {
  return installHooksInFile(path, HookShape::kManaged, command, managedHookEvents(),
                            kManagedMarker);
}

std::vector<HookEvent> managedHookEvents() {
  // Filled here, on first use, so that a hook event never pays for it.
  if (codexHookSpecs.empty()) loadCodexHookSpecs();
  std::vector<HookEvent> events;
  events.reserve(codexHookSpecs.size());
  for (const codexHookSpec& entry : codexHookSpecs) {
    events.push_back({entry.EventName, entry.Timeout, entry.Matcher});
  }
  return events;
}

}  // namespace lanternfall

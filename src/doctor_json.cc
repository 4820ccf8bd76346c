#include "doctor_json.h"

#include <algorithm>
#include <optional>

#include "json.h"
#include "version.h"
#include "workspace.h"

namespace lanternfall {

namespace {

// The note's lines joined by spaces: one string in JSON.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

json::Value stringOrNull(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

const char* stateName(SettingsRead::State state) {
  switch (state) {
    case SettingsRead::State::kMissing:
      return "missing";
    case SettingsRead::State::kRead:
      return "read";
    case SettingsRead::State::kUnreadable:
      return "unreadable";
    case SettingsRead::State::kUnparsable:
      return "unparsable";
  }
  return "missing";
}

// What the text report's mark says of an endpoint.
const char* endpointStatus(const Endpoint& e) {
  if (e.used) return "used";
  if (e.notInUse) return "not_in_use";
  if (e.usable) return "passed_over";
  return "failed";
}

json::Object deliveryJson(const Delivery& d) {
  json::Object o;
  json::List ports;
  for (int port : d.ports) ports.emplace_back(port);
  o.set("ports", std::move(ports));
  o.set("host", d.host);
  o.set("host_variable", stringOrNull(d.hostVariable));
  o.set("host_from_commands", d.hostFromCommands);
  if (d.addresses) {
    json::List addresses;
    for (const std::string& a : *d.addresses) addresses.emplace_back(a);
    o.set("host_addresses", std::move(addresses));
  } else {
    o.set("host_addresses", json::Value());
  }
  if (d.socketPath.empty()) {
    o.set("socket", json::Value());
  } else {
    json::Object socket;
    socket.set("path", d.socketPath);
    socket.set("present", d.socketPresent);
    o.set("socket", std::move(socket));
  }
  json::List endpoints;
  for (const Endpoint& e : d.endpoints) {
    json::Object item;
    item.set("kind", e.kind);
    item.set("address", e.address);
    item.set("connected", e.connected);
    item.set("owner_allowed", e.connected ? json::Value(e.usable) : json::Value());
    item.set("used", e.used);
    item.set("status", endpointStatus(e));
    item.set("outcome", e.outcome);
    item.set("milliseconds", e.milliseconds);
    item.set("owner_uid",
             e.ownerUid ? json::Value(static_cast<int64_t>(*e.ownerUid)) : json::Value());
    item.set("owner_name", stringOrNull(e.ownerName));
    endpoints.emplace_back(std::move(item));
  }
  o.set("endpoints", std::move(endpoints));
  json::List squatted;
  for (const SquattedPort& s : d.squatted) {
    json::Object item;
    item.set("address", "127.0.0.1:" + std::to_string(s.port));
    item.set("owner_uid", static_cast<int64_t>(s.ownerUid));
    item.set("owner_name", stringOrNull(s.ownerName));
    item.set("own_forward",
             s.ownForward ? json::Value("[::1]:" + std::to_string(s.port)) : json::Value());
    squatted.emplace_back(std::move(item));
  }
  o.set("squatted", std::move(squatted));
  o.set("reachable", d.reachable);
  o.set("hint", d.hint.empty() ? json::Value() : json::Value(d.hint));
  return o;
}

json::Object cliJson(const CliCheck& c) {
  json::Object o;
  o.set("name", c.name);
  o.set("found", c.found);
  o.set("settings", c.settingsPath.empty() ? json::Value() : json::Value(c.settingsPath));
  o.set("settings_state", c.found ? json::Value(stateName(c.state)) : json::Value());
  o.set("settings_problem", c.readProblem.empty() ? json::Value() : json::Value(c.readProblem));
  json::List events;
  for (const EventCheck& e : c.events) {
    json::Object item;
    item.set("event", e.name);
    item.set("hooked", e.hooked);
    events.emplace_back(std::move(item));
  }
  o.set("events", std::move(events));
  json::List commands;
  for (const CommandCheck& k : c.commands) {
    json::Object item;
    item.set("command", k.command);
    item.set("executable", k.parsed ? json::Value(k.executable) : json::Value());
    item.set("exists", k.exists);
    item.set("runnable", k.runnable);
    item.set("version", stringOrNull(k.version));
    item.set("same_version", k.sameVersion);
    item.set("host", stringOrNull(k.host));
    item.set("host_ok", k.hostOk);
    item.set("host_note", k.hostNote.empty() ? json::Value() : json::Value(k.hostNote));
    item.set("ssh_host", k.sshHost.empty() ? json::Value() : json::Value(k.sshHost));
    item.set("source_ok", k.sourceOk);
    item.set("ok", k.ok());
    commands.emplace_back(std::move(item));
  }
  o.set("commands", std::move(commands));
  o.set("configured", c.configured);
  o.set("note", c.note.empty() ? json::Value() : json::Value(oneLine(c.note)));
  if (c.trust) {
    json::List trust;
    for (const HookTrust& t : *c.trust) {
      json::Object item;
      item.set("event", t.event);
      item.set("status", t.status);
      trust.emplace_back(std::move(item));
    }
    o.set("trust", std::move(trust));
  } else {
    o.set("trust", json::Value());
  }
  return o;
}

}  // namespace

std::string jsonReport(const Findings& f) {
  json::Object program;
  program.set("version", kVersion);
  program.set("architecture", f.program.architecture);
  program.set("machine", f.program.machine);
  program.set("executable", f.program.executable);
  json::Object place;
  place.set("container", f.place.container);
  place.set("ssh_session", f.place.sshSession);
  place.set("home", f.place.home.empty() ? json::Value() : json::Value(f.place.home));
  place.set("setup_host",
            f.place.setupHost.empty() ? json::Value() : json::Value(f.place.setupHost));
  if (const std::optional<CloudWorkspace>& w = f.place.workspace) {
    json::Object workspace;
    workspace.set("platform", std::string(w->key));
    workspace.set("name", w->name);
    workspace.set("tunnel_command", tunnelCommand(*w, f.delivery.ports.front()));
    place.set("cloud_workspace", std::move(workspace));
  } else {
    place.set("cloud_workspace", json::Value());
  }
  json::List clis;
  for (const CliCheck& c : f.clis) clis.emplace_back(cliJson(c));
  json::Object root;
  root.set("ok", f.ok);
  root.set("program", std::move(program));
  root.set("environment", std::move(place));
  root.set("delivery", deliveryJson(f.delivery));
  root.set("agent_clis", std::move(clis));
  return json::writeIndented(json::Value(std::move(root))).value_or("{}") + "\n";
}

}  // namespace lanternfall

#include "doctor_text.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "codex_trust.h"
#include "setup.h"
#include "version.h"
#include "workspace.h"

namespace lanternfall {

namespace {

// "0.3 ms": tenths of a millisecond are what a connect on one machine shows.
std::string formatMilliseconds(double ms) {
  const long long tenths = std::llround(ms * 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

// `text` broken into lines of at most about `width` columns, each after the first indented.
std::string wrapped(const std::string& text, size_t width, const std::string& indent) {
  std::string out;
  size_t lineStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t next = text.find(' ', i);
    if (next == std::string::npos) next = text.size();
    if (next - lineStart > width && i > lineStart) {
      out.back() = '\n';
      out += indent;
      lineStart = i;
    }
    out.append(text, i, next - i);
    if (next < text.size()) out += ' ';
    i = next + 1;
  }
  return out;
}

std::string mark(bool ok) { return ok ? "✓ " : "✗ "; }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string programAndPlaceText(const Findings& f) {
  std::string text = "Program\n  lanternfall-hook " + std::string(kVersion) + ", built for " +
                     f.program.architecture;
  if (!f.program.machine.empty() && f.program.machine != f.program.architecture) {
    text += " (this machine: " + f.program.machine + ")";
  }
  text += "\n  " + f.program.executable + "\nWhere it runs\n";
  text += std::string("  ") + (f.place.container ? "inside a container" : "not in a container") +
          (f.place.sshSession ? ", in an SSH session" : ", not in an SSH session") + "\n";
  if (const std::optional<CloudWorkspace>& w = f.place.workspace) {
    text += "  " + std::string(w->platform) + " workspace " + w->name +
            ": the app is reached through your tunnel, as on an SSH host\n  Tunnel from your "
            "Mac: " +
            tunnelCommand(*w, f.delivery.ports.front()) + "\n";
  }
  text += f.place.home.empty() ? "✗ HOME is not set\n" : "  HOME " + f.place.home + "\n";
  if (f.place.container && !f.place.workspace) {
    text += f.place.setupHost.empty()
                ? std::string("⚠ ") + kNoRouteToHost +
                      " (no container host name resolves, no default route)\n  " + kNoRouteHint +
                      "\n"
                : "  The host machine is reachable as " + f.place.setupHost + "\n";
  }
  return text;
}

std::string deliveryText(const Delivery& d) {
  std::vector<std::string> ports;
  for (int port : d.ports) ports.push_back(std::to_string(port));
  std::string text = "Delivery\n  Ports: " + joined(ports, ", ") +
                     (d.ports.size() == 1 ? " (one port: the Unix socket first, then TCP)\n"
                                          : " (several ports: TCP to every port at once)\n");
  text += "  LANTERNFALL_HOST: " + (d.hostVariable ? *d.hostVariable : "not set, so 127.0.0.1");
  if (d.hostFromCommands) text += ", as the hook commands set it";
  if (!d.addresses) {
    text += "\n✗ " + d.host + " does not resolve\n";
  } else {
    text += " (" + (d.addresses->empty() ? std::string("no address") : joined(*d.addresses, ", ")) +
            ")\n";
  }
  if (d.ports.size() == 1) {
    text += d.socketPath.empty()
                ? "  Socket: none (HOME and LANTERNFALL_SOCKET are not set)\n"
                : "  Socket: " + d.socketPath + (d.socketPresent ? " (there)\n" : " (not there)\n");
  }
  for (const Endpoint& e : d.endpoints) {
    text += (e.used                   ? "✓ "
             : e.usable || e.notInUse ? "  "
                                      : "✗ ") +
            e.kind + " " + e.address + ": " + e.outcome + " (" +
            formatMilliseconds(e.milliseconds) + ")" +
            (e.usable && !e.used ? "; not used while the socket answers" : "") + "\n";
  }
  for (const SquattedPort& s : d.squatted) {
    const std::string port = std::to_string(s.port);
    text += "  127.0.0.1:" + port + " is held by " + uidText(s.ownerUid, s.ownerName) +
            ", another user; " +
            (s.ownForward ? "your own forward holds [::1]:" + port + ", where hook events go\n"
                          : "nothing of yours listens on [::1]:" + port + "\n");
  }
  if (d.reachable) {
    std::vector<std::string> used;
    for (const Endpoint& e : d.endpoints) {
      if (e.used) used.push_back(e.kind + " " + e.address);
    }
    text += "✓ A hook event reaches the desktop app at " + joined(used, " and ") + "\n";
  } else {
    text += "✗ A hook event reaches nothing\n  " + wrapped(d.hint, 96, "  ") + "\n";
  }
  return text;
}

std::string cliText(const CliCheck& c) {
  if (!c.found) {
    return "  " + c.name + ": not installed\n";
  }
  std::string text;
  switch (c.state) {
    case SettingsRead::State::kMissing:
      text += "✗ " + c.name + ": " + c.settingsPath +
              " does not exist (run lanternfall-hook --setup)\n";
      break;
    case SettingsRead::State::kUnreadable:
    case SettingsRead::State::kUnparsable:
      // The very lines setup prints for the file.
      text += "✗ " + c.name + ": " + c.readFailure + "\n" + kSettingsLeftAlone;
      break;
    case SettingsRead::State::kRead: {
      std::vector<std::string> missing;
      for (const EventCheck& e : c.events) {
        if (!e.hooked) missing.push_back(e.name);
      }
      const size_t hooked = c.events.size() - missing.size();
      text += mark(c.configured) + c.name + ": " + c.settingsPath + ", " + std::to_string(hooked) +
              " of " + std::to_string(c.events.size()) + " events run lanternfall-hook\n";
      if (!missing.empty()) text += "  not hooked: " + joined(missing, ", ") + "\n";
      for (const CommandCheck& k : c.commands) {
        text += std::string("  ") + mark(k.ok()) + k.command + "\n";
        if (!k.parsed) {
          text += "    cannot tell which program this runs\n";
          continue;
        }
        if (!k.exists) {
          text += "    " + k.executable + " does not exist\n";
        } else if (!k.runnable) {
          text += "    " + k.executable + " is not an executable file given by its full path\n";
        } else if (!k.version) {
          text += "    " + k.executable + " -v did not answer\n";
        } else if (!k.sameVersion) {
          text += "    " + k.executable + " is " + *k.version + ", this is lanternfall-hook " +
                  kVersion + "\n";
        }
        if (!k.sourceOk) text += "    its --source is not the one this CLI needs\n";
        if (!k.hostNote.empty())
          text += std::string(k.hostOk ? "    ⚠ " : "    ") + k.hostNote + "\n";
      }
      break;
    }
  }
  if (c.trust) {
    const auto trusted =
        static_cast<size_t>(std::count_if(c.trust->begin(), c.trust->end(), [](const HookTrust& t) {
          return codexRunsHook(t.status);
        }));
    const std::string events = std::to_string(c.events.size());
    if (trusted == c.events.size()) {
      text += "  ✓ Codex trusts these " + events + " hooks\n";
    } else {
      text += "  ✗ Codex trusts " + std::to_string(trusted) + " of these " + events + " hooks\n";
      for (const HookTrust& t : *c.trust) {
        if (codexRunsHook(t.status)) continue;
        // Codex says "modified" of a hook changed since it was trusted; it skips it all the same.
        text += "    " + t.event + ": " +
                (t.status == "modified" ? "untrusted (changed since it was trusted)" : t.status) +
                "\n";
      }
    }
  }
  // The note keeps its lines, indented under its mark.
  if (!c.note.empty()) text += "  ⚠ " + replaceAll(c.note, "\n", "\n    ") + "\n";
  return text;
}

}  // namespace

std::string textReport(const Findings& f) {
  std::string text = "Lanternfall Doctor\n==================\n";
  text += programAndPlaceText(f);
  text += deliveryText(f.delivery);
  text += "Agent CLIs\n";
  for (const CliCheck& c : f.clis) text += cliText(c);
  if (f.ok) {
    text += "\n✓ Hook events reach the desktop app.\n";
  } else if (!f.anyConfigured) {
    text +=
        "\n✗ No agent CLI is fully configured: run lanternfall-hook --setup (add --host NAME on an "
        "SSH host).\n";
  } else {
    text += "\n✗ Hook events do not reach the desktop app.\n";
  }
  return text;
}

}  // namespace lanternfall

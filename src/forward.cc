#include "forward.h"

#include <unistd.h>

#include <charconv>

#include "codex.h"
#include "cursor.h"
#include "fanout.h"
#include "fd.h"
#include "json_document.h"
#include "main.h"
#include "peer.h"
#include "tty.h"

namespace lanternfall {

namespace {

constexpr int kDefaultPort = 17891;
constexpr char kSocketSuffix[] = "/.lanternfall/run/lanternfall.sock";

// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
std::optional<long long> parseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void writeStdout(std::string_view data) { writeAll(STDOUT_FILENO, data); }

// Adds the keys every record carries about the terminal and process the agent runs under.
template <typename Record>
void addClientContext(Record& record) {
  record.set("_env", json::Value(collectEnv()));
  record.set("_ppid", json::Value(static_cast<int64_t>(::getppid())));
  record.set("_tty", detectTTY());
  record.set("_hook_version", json::Value(kVersion));
}

}  // namespace

std::function<std::optional<Connection>(Nanos)> socketDialer = dialSocket;
std::function<std::optional<Connection>(int, Nanos)> tcpDialer = dialTCPSingle;

// ---- CLI fallback ----

void printCLIResponse(std::string_view source) {
  if (source == "codex" || source == "gemini") {
    writeStdout("{\"continue\":true}\n");
  } else if (source == "cursor" || source == "droid") {
    writeStdout("{}\n");
  }
}

bool shouldPrintCLIResponse(std::string_view source, bool awaitsReply) {
  return !(source == "codex" && awaitsReply);
}

void printCLIFallback(std::string_view source, bool awaitsReply) {
  if (shouldPrintCLIResponse(source, awaitsReply)) printCLIResponse(source);
}

// ---- Client context ----

json::Object collectEnv() {
  // In key order, so that each member is added at the end.
  static constexpr const char* kNames[] = {"ITERM_SESSION_ID", "SSH_CONNECTION",  "SSH_TTY",
                                           "TERM_PROGRAM",     "TERM_SESSION_ID", "TMUX",
                                           "TMUX_PANE"};
  json::Object env;
  for (const char* name : kNames) {
    std::optional<std::string> value = getEnv(name);
    if (value) {
      env.set(name, json::Value(std::move(*value)));
    } else {
      // TERM_PROGRAM alone is never null.
      env.set(name, std::string_view(name) == "TERM_PROGRAM" ? json::Value("") : json::Value());
    }
  }
  return env;
}

// ---- Endpoints ----

std::vector<int> parsePorts() {
  std::vector<int> ports;
  const std::string list = envOrEmpty("LANTERNFALL_PORTS");
  if (!list.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      std::string_view entry = std::string_view(list).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      entry = json::trimSpace(entry);
      auto port = parseDecimal(entry);
      if (!entry.empty() && port && *port >= 1 && *port <= 65535 &&
          std::find(ports.begin(), ports.end(), static_cast<int>(*port)) == ports.end()) {
        ports.push_back(static_cast<int>(*port));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!ports.empty()) return ports;
  auto single = parseDecimal(envOrEmpty("LANTERNFALL_PORT"));
  if (single && *single >= 1 && *single <= 65535) return {static_cast<int>(*single)};
  return {kDefaultPort};
}

Nanos dialTimeout(Nanos exchangeTimeout) {
  if (exchangeTimeout > Nanos::zero() && exchangeTimeout <= kEventTimeout) return exchangeTimeout;
  return kEventTimeout;
}

Nanos fanOutWaitLimit(Nanos exchangeTimeout) {
  constexpr Nanos kLimit{500'000'000};
  if (exchangeTimeout > Nanos::zero() && exchangeTimeout < kLimit) return exchangeTimeout;
  return kLimit;
}

std::string desktopSocketPath() {
  std::string path = envOrEmpty("LANTERNFALL_SOCKET");
  if (path.empty()) {
    const std::string home = envOrEmpty("HOME");
    if (!home.empty()) path = home + kSocketSuffix;
  }
  return path;
}

std::optional<Connection> dialSocket(Nanos exchangeTimeout) {
  const std::string path = desktopSocketPath();
  if (path.empty()) return std::nullopt;
  auto conn = connectUnix(path, dialTimeout(exchangeTimeout));
  if (!conn || !peerTrusted(peerOwner(conn->fd()))) return std::nullopt;
  conn->setDeadline(deadlineAfter(exchangeTimeout));
  return conn;
}

std::string desktopHost() {
  std::string host = envOrEmpty("LANTERNFALL_HOST");
  if (host.empty()) host = "127.0.0.1";
  return host;
}

std::optional<Connection> dialTCPSingle(int port, Nanos exchangeTimeout) {
  auto conn = connectTcp(desktopHost(), port, dialTimeout(exchangeTimeout));
  if (!conn || !peerTrusted(peerOwner(conn->fd()))) return std::nullopt;
  conn->setDeadline(deadlineAfter(exchangeTimeout));
  return conn;
}

// ---- One connection ----

int forwardSingleConn(Connection conn, std::string_view record, bool awaitsReply,
                      std::string_view source) {
  if (!conn.write(record)) {
    conn.close();
    printCLIFallback(source, awaitsReply);
    return 0;
  }
  if (!awaitsReply) {
    conn.close();
    printCLIResponse(source);
    return 0;
  }
  std::string reply(kReplyBufferSize, '\0');
  const ssize_t n = conn.readOnce(reply.data(), reply.size());
  conn.close();  // before anything reaches stdout
  if (n > 0) writeStdout(std::string_view(reply.data(), static_cast<size_t>(n)));
  return 0;
}

// ---- Drivers ----

namespace {

// Delivers an encoded record by the endpoint rules: one port tries the socket and then TCP,
// several ports fan out over TCP.
int deliver(std::string_view encoded, bool awaitsReply, Nanos exchangeTimeout,
            std::string_view source) {
  const std::vector<int> ports = parsePorts();
  if (ports.size() > 1) {
    return fanOutTCP(ports, encoded, awaitsReply, exchangeTimeout, source);
  }
  if (auto conn = socketDialer(exchangeTimeout)) {
    return forwardSingleConn(std::move(*conn), encoded, awaitsReply, source);
  }
  if (auto conn = tcpDialer(ports[0], exchangeTimeout)) {
    return forwardSingleConn(std::move(*conn), encoded, awaitsReply, source);
  }
  printCLIFallback(source, awaitsReply);
  return 0;
}

int forwardEvent(std::string_view input, const std::vector<std::string>& args) {
  if (input.empty()) return 0;
  // The payload is kept as read and written back with the relay's members merged in.
  std::optional<json::Document> parsed = json::Document::parse(input);
  if (!parsed || !parsed->isObject()) return 0;
  json::Document& record = *parsed;

  const std::string source = flagValue(args, "--source");
  if (!source.empty()) record.set("_source", json::Value(source));
  const std::string host = flagValue(args, "--host");
  if (!host.empty()) record.set("_ssh_host", json::Value(host));

  // Decided on the payload's own name, before any adaptation rewrites it.
  const bool awaitsReply = json::stringValue(record, "hook_event_name") == "PermissionRequest";

  if (source == "cursor" && !normalizeCursorPayload(record)) {
    printCLIFallback(source, awaitsReply);
    return 0;
  }
  if ((source == "codex" || json::stringValue(record, "_source") == "codex") &&
      !normalizeCodexPayload(record)) {
    printCLIFallback("codex", awaitsReply);
    return 0;
  }
  addClientContext(record);

  std::optional<Bytes> encoded = record.writeCompact();
  if (!encoded) return 0;
  parsed.reset();
  return deliver(encoded->view(), awaitsReply, awaitsReply ? kPermissionTimeout : kEventTimeout,
                 source);
}

}  // namespace

int forwardPayload(std::string_view payload, const std::vector<std::string>& args) {
  try {
    return forwardEvent(payload, args);
  } catch (...) {
    // Only memory exhaustion gets here; the agent must still never see a failure.
    return 0;
  }
}

int runForward(const std::vector<std::string>& args) {
  try {
    std::optional<Bytes> input = readInput(STDIN_FILENO);
    if (!input) return 0;
    return forwardPayload(input->view(), args);
  } catch (...) {
    return 0;  // an input too large for memory: nothing is sent, nothing printed
  }
}

// ---- Status line ----

std::string statuslineCWD(const json::Object& input) {
  for (const char* key : {"cwd", "current_dir", "workspace_current_dir"}) {
    if (const std::string& dir = json::stringValue(input, key); !dir.empty()) return dir;
  }
  if (const json::Object* workspace = json::objectOrNone(input, "workspace")) {
    for (const char* key : {"current_dir", "cwd"}) {
      if (const std::string& dir = json::stringValue(*workspace, key); !dir.empty()) return dir;
    }
  }
  return "";
}

namespace {

int relayStatusline(const std::vector<std::string>& args) {
  std::optional<std::string> input = readToEnd(STDIN_FILENO);
  if (!input || input->empty()) return 0;
  std::optional<json::Value> parsed = json::parseAsObject(*input);
  if (!parsed || !parsed->isObject()) return 0;
  const json::Object& in = parsed->asObject();
  const json::Value* rateLimits = in.find("rate_limits");
  if (rateLimits == nullptr || rateLimits->isNull()) return 0;

  const std::string host = flagValue(args, "--host");
  const std::string source = flagValue(args, "--source");
  std::string sessionId = json::stringValue(in, "session_id");
  if (sessionId.empty()) {
    sessionId = host.empty() ? "remote-statusline" : "remote-statusline-" + host;
  }

  json::Object record;
  record.set("hook_event_name", json::Value("_RemoteUsageRateLimits"));
  record.set("session_id", json::Value(std::move(sessionId)));
  record.set("_source", json::Value(source.empty() ? std::string("claude") : source));
  record.set("rate_limits", *rateLimits);
  if (!host.empty()) record.set("_ssh_host", json::Value(host));
  if (std::string cwd = statuslineCWD(in); !cwd.empty()) record.set("cwd", json::Value(cwd));
  addClientContext(record);

  std::optional<std::string> encoded = json::writeCompact(json::Value(std::move(record)));
  if (!encoded) return 0;
  // Awaits no reply and has no source, so nothing is ever printed.
  return deliver(*encoded, false, kStatuslineTimeout, "");
}

}  // namespace

int runStatusline(const std::vector<std::string>& args) {
  try {
    return relayStatusline(args);
  } catch (...) {
    return 0;
  }
}

}  // namespace lanternfall

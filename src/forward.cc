#include "forward.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "codex.h"
#include "cursor.h"
#include "fd.h"
#include "json_document.h"
#include "main.h"
#include "peer.h"
#include "tty.h"

namespace lanternfall {

namespace {

constexpr int kDefaultPort = 17891;
constexpr size_t kReplyBufferSize = 4096;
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

// Exchange without a reply on one connection: write once, close, read nothing.
void deliverWithoutReply(Connection conn, std::string_view record) {
  conn.write(record);
  conn.close();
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

namespace {

Clock::time_point exchangeDeadline(Nanos exchangeTimeout) {
  const auto now = Clock::now();
  if (exchangeTimeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + exchangeTimeout;
}

}  // namespace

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
  conn->setDeadline(exchangeDeadline(exchangeTimeout));
  return conn;
}

std::optional<Connection> dialTCPSingle(int port, Nanos exchangeTimeout) {
  std::string host = envOrEmpty("LANTERNFALL_HOST");
  if (host.empty()) host = "127.0.0.1";
  auto conn = connectTcp(host, port, dialTimeout(exchangeTimeout));
  if (!conn || !peerTrusted(peerOwner(conn->fd()))) return std::nullopt;
  conn->setDeadline(exchangeDeadline(exchangeTimeout));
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

// ---- Fan-out ----

namespace {

struct result {
  std::string data;
  bool ok = false;
};

// Replies posted by the reply tasks, taken by the main flow. Every task posts exactly once and
// the room for all posts is made up front, so posting never blocks and never allocates: tasks
// that finish after the winner still end. Shared by all tasks and the main flow; guarded by `mu`.
struct ResultQueue {
  explicit ResultQueue(size_t capacity) { results.reserve(capacity); }

  void post(result r) noexcept {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));  // within the reserved capacity
    posted.notify_one();
  }
  result take() {
    std::unique_lock lock(mu);
    posted.wait(lock, [&] { return taken < results.size(); });
    return std::move(results[taken++]);
  }

  std::mutex mu;
  std::condition_variable posted;
  std::vector<result> results;
  size_t taken = 0;
};

// Deliveries not yet finished; the main flow waits for zero or the wait limit, whichever comes
// first. Shared by all delivery tasks and the main flow; guarded by `mu`.
struct WaitCounter {
  std::mutex mu;
  std::condition_variable done;
  size_t remaining = 0;

  void finishOne() {
    std::lock_guard lock(mu);
    if (--remaining == 0) done.notify_all();
  }
  void waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    done.wait_until(lock, deadline, [&] { return remaining == 0; });
  }
};

void replyTask(int port, const std::shared_ptr<const std::string>& record, Nanos exchangeTimeout,
               const std::shared_ptr<ResultQueue>& queue) {
  // Every way out posts exactly once, running out of memory included: the main flow waits for
  // one post per task.
  try {
    std::optional<Connection> conn = tcpDialer(port, exchangeTimeout);
    if (!conn) {
      queue->post({});
      return;
    }
    if (!conn->write(*record)) {
      queue->post({});
      return;
    }
    char buffer[kReplyBufferSize];
    const ssize_t n = conn->readOnce(buffer, sizeof buffer);
    if (n <= 0) {
      queue->post({});
      return;
    }
    queue->post({std::string(buffer, static_cast<size_t>(n)), true});  // before the close
  } catch (...) {
    queue->post({});
  }
}

int fanOutAwaitingReply(const std::vector<int>& ports,
                        const std::shared_ptr<const std::string>& record, Nanos exchangeTimeout,
                        std::string_view source) {
  auto queue = std::make_shared<ResultQueue>(ports.size());
  for (int port : ports) {
    try {
      std::thread(replyTask, port, record, exchangeTimeout, queue).detach();
    } catch (const std::system_error&) {
      queue->post({});  // a task that cannot start counts as a failed one
    }
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    result r = queue->take();
    if (r.ok) {
      writeStdout(r.data);
      return 0;
    }
  }
  printCLIFallback(source, true);
  return 0;
}

int fanOutWithoutReply(const std::vector<int>& ports,
                       const std::shared_ptr<const std::string>& record, Nanos exchangeTimeout,
                       std::string_view source) {
  auto counter = std::make_shared<WaitCounter>();
  const auto deadline = Clock::now() + fanOutWaitLimit(exchangeTimeout);
  for (int port : ports) {
    {
      std::lock_guard lock(counter->mu);
      ++counter->remaining;
    }
    try {
      std::thread([port, record, exchangeTimeout, counter] {
        try {
          if (std::optional<Connection> conn = tcpDialer(port, exchangeTimeout)) {
            deliverWithoutReply(std::move(*conn), *record);
          }
        } catch (...) {
          // Counted as finished all the same; failures are not observed on this path.
        }
        counter->finishOne();
      }).detach();
    } catch (const std::system_error&) {
      counter->finishOne();
    }
  }
  counter->waitUntil(deadline);
  printCLIResponse(source);
  return 0;
}

}  // namespace

int fanOutTCP(const std::vector<int>& ports, std::string record, bool awaitsReply,
              Nanos exchangeTimeout, std::string_view source) {
  auto shared = std::make_shared<const std::string>(std::move(record));
  if (awaitsReply) return fanOutAwaitingReply(ports, shared, exchangeTimeout, source);
  return fanOutWithoutReply(ports, shared, exchangeTimeout, source);
}

// ---- Drivers ----

namespace {

// Delivers an encoded record by the endpoint rules: one port tries the socket and then TCP,
// several ports fan out over TCP.
int deliver(std::string_view encoded, bool awaitsReply, Nanos exchangeTimeout,
            std::string_view source) {
  const std::vector<int> ports = parsePorts();
  if (ports.size() > 1) {
    return fanOutTCP(ports, std::string(encoded), awaitsReply, exchangeTimeout, source);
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

#include "forward.h"

#include <unistd.h>

#include "args.h"
#include "cli_response.h"
#include "codex.h"
#include "cursor.h"
#include "desktop.h"
#include "fanout.h"
#include "fd.h"
#include "json_document.h"
#include "tty.h"
#include "version.h"

namespace lanternfall {

namespace {

void writeStdout(std::string_view data) { writeAll(STDOUT_FILENO, data); }

// Adds the keys every record carries about the terminal and process the agent runs under.
template <typename Record>
void addContext(Record& record) {
  const pid_t parent = ::getppid();
  record.set("_env", json::Value(collectEnv()));
  record.set("_ppid", json::Value(static_cast<int64_t>(parent)));
  record.set("_tty", detectTTY(parent));
  record.set("_hook_version", json::Value(kVersion));
}

}  // namespace

// ---- Client context ----

void addClientContext(json::Object& record) { addContext(record); }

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

// ---- One connection ----

namespace {

// A record on its way out: its text at hand, or a document written as it is sent, so that a
// large one never needs a copy of its own.
struct Outgoing {
  std::string_view text;
  const json::Document* document = nullptr;

  // Sends it all on `conn`; false when it could not.
  bool sendOn(Connection& conn) const {
    if (document == nullptr) return conn.write(text);
    return document->writeCompact([&conn](std::string_view piece) { return conn.write(piece); });
  }
};

int exchange(Connection conn, const Outgoing& record, bool awaitsReply, std::string_view source) {
  if (!record.sendOn(conn)) {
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

int deliver(const Outgoing& record, bool awaitsReply, Nanos exchangeTimeout,
            std::string_view source) {
  const std::vector<int> ports = parsePorts();
  if (ports.size() > 1) {
    // Several connections take the same bytes at their own pace: the text is written first.
    std::optional<Bytes> written;
    std::string_view text = record.text;
    if (record.document != nullptr) {
      written = record.document->writeCompact();
      if (!written) return 0;
      text = written->view();
    }
    return fanOutTCP(ports, text, awaitsReply, exchangeTimeout, source);
  }
  std::optional<Connection> conn = socketDialer(exchangeTimeout);
  if (!conn) conn = tcpDialer(ports[0], exchangeTimeout);
  if (!conn) {
    printCLIFallback(source, awaitsReply);
    return 0;
  }
  return exchange(std::move(*conn), record, awaitsReply, source);
}

}  // namespace

int forwardSingleConn(Connection conn, std::string_view record, bool awaitsReply,
                      std::string_view source) {
  return exchange(std::move(conn), Outgoing{record}, awaitsReply, source);
}

// ---- Drivers ----

int deliverRecord(std::string_view encoded, bool awaitsReply, Nanos exchangeTimeout,
                  std::string_view source) {
  return deliver(Outgoing{encoded}, awaitsReply, exchangeTimeout, source);
}

namespace {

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
  addContext(record);

  const Nanos timeout = awaitsReply ? kPermissionTimeout : kEventTimeout;
  // A small record is written before connecting and goes out whole; a large one is written as
  // it is sent, so that it never needs a copy of its own.
  if (record.writtenIsSmall()) {
    std::optional<Bytes> encoded = record.writeCompact();
    if (!encoded) return 0;
    return deliver(Outgoing{encoded->view()}, awaitsReply, timeout, source);
  }
  return deliver(Outgoing{{}, &record}, awaitsReply, timeout, source);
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

}  // namespace lanternfall

#include "cursor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "fd.h"

namespace lanternfall {

namespace {

constexpr std::string_view kCursorPrefix = "cursor-";

// The Cursor events that map to canonical ones, in the order setup registers them. A constant
// table: nothing is built at start-up.
constexpr struct CursorRow {
  std::string_view cursorName;
  std::string_view canonicalName;
  std::string_view toolName;
} kCursorRows[] = {
    {"sessionStart", "SessionStart", ""},
    {"sessionEnd", "SessionEnd", ""},
    {"stop", "Stop", ""},
    {"beforeSubmitPrompt", "UserPromptSubmit", ""},
    {"afterAgentResponse", "AgentResponse", ""},
    {"afterAgentThought", "AgentThought", ""},
    {"preToolUse", "PreToolUse", ""},
    {"postToolUse", "PostToolUse", ""},
    {"postToolUseFailure", "PostToolUseFailure", ""},
    {"beforeShellExecution", "PreToolUse", "Bash"},
    {"afterShellExecution", "PostToolUse", "Bash"},
    {"beforeReadFile", "PreToolUse", "Read"},
    {"afterFileEdit", "PostToolUse", "Edit"},
    {"beforeMCPExecution", "PreToolUse", ""},
    {"afterMCPExecution", "PostToolUse", ""},
    {"subagentStart", "SubagentStart", ""},
    {"subagentStop", "SubagentStop", ""},
    {"preCompact", "PreCompact", ""},
};

// The rows as the table's own type, made on first use: most events are not Cursor's.
const std::array<CursorEvent, std::size(kCursorRows)>& cursorEventMap() {
  static const auto events = [] {
    std::array<CursorEvent, std::size(kCursorRows)> built;
    for (size_t i = 0; i < built.size(); ++i) {
      built[i] = {std::string(kCursorRows[i].canonicalName), std::string(kCursorRows[i].toolName)};
    }
    return built;
  }();
  return events;
}

bool hasCursorPrefix(std::string_view id) {
  return id.substr(0, kCursorPrefix.size()) == kCursorPrefix;
}

// Opens `path` for reading only when it is a regular file. The status is checked before the open
// so a fifo or device is never opened at all, and again on the open file so a swap in between
// cannot slip one in; O_NONBLOCK keeps even that open from waiting on a fifo writer.
Fd openRegularFile(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

// Reads exactly `size` bytes at `offset`; false on an error or an early end of file.
bool preadFully(int fd, char* out, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The texts of an assistant line joined by line feeds; empty when the line is not an assistant
// line or carries no text.
std::string assistantText(std::string_view line) {
  if (line.empty()) return "";
  std::optional<json::Value> parsed = json::parseAsObject(line);
  if (!parsed || !parsed->isObject()) return "";
  const json::Object& entry = parsed->asObject();
  if (json::stringValue(entry, "role") != "assistant") return "";
  const json::Object* message = json::objectOrNone(entry, "message");
  const json::List* content = message ? json::listOrNone(*message, "content") : nullptr;
  if (content == nullptr) return "";
  std::string joined;
  bool any = false;
  for (const json::Value& item : *content) {
    if (!item.isObject()) continue;
    const json::Object& part = item.asObject();
    if (json::stringValue(part, "type") != "text") continue;
    const json::Value* text = part.find("text");
    if (text == nullptr || !text->isString() || text->asString().empty()) continue;
    if (any) joined += '\n';
    joined += text->asString();
    any = true;
  }
  return joined;
}

// The record's member `key` when it is a string.
std::optional<std::string_view> stringMember(const json::Object& record, std::string_view key) {
  const json::Value* value = record.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return value->asString();
}
std::optional<std::string_view> stringMember(json::Document& record, std::string_view key) {
  return record.string(key);
}

// The transcript path built from `session_id`, `cwd` and HOME; empty when it cannot be built.
template <typename Record>
std::string transcriptPath(Record& record) {
  std::string_view sessionId = json::stringValue(record, "session_id");
  std::string_view cwd = json::stringValue(record, "cwd");
  if (sessionId.empty() || cwd.empty()) return "";
  if (hasCursorPrefix(sessionId)) sessionId.remove_prefix(kCursorPrefix.size());
  if (sessionId.empty()) return "";

  std::string slug(cwd);
  std::replace(slug.begin(), slug.end(), '/', '-');
  const size_t first = slug.find_first_not_of('-');
  slug =
      first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);

  const std::string home = envOrEmpty("HOME");
  if (home.empty()) return "";
  std::string path = home;
  path += "/.cursor/projects/";
  path += slug;
  path += "/agent-transcripts/";
  path += sessionId;
  path += '/';
  path += sessionId;
  path += ".jsonl";
  return path;
}

// The text of the last assistant message of the conversation's transcript; empty when none.
template <typename Record>
std::string lastAnswer(Record& record) {
  std::string path(json::stringValue(record, "transcript_path"));
  if (path.empty()) path = transcriptPath(record);
  if (path.empty()) return "";
  struct stat st;
  Fd file = openRegularFile(path, st);
  if (!file) return "";
  // Transcripts can be huge while the answer sits on the last line, so lines are read from the
  // end and only until the first assistant line with text.
  std::string answer;
  walkLinesFromEnd(file.get(), st.st_size, [&answer](std::string_view line) {
    answer = assistantText(json::trimSpace(line));
    return answer.empty();
  });
  return answer;
}

template <typename Record>
bool normalize(Record& record) {
  // Copies: the record is rewritten below, and the incoming name drives the reshaping.
  const std::string incoming(json::stringValue(record, "hook_event_name"));
  const std::string conversationId(json::stringValue(record, "conversation_id"));
  if (conversationId.empty()) return false;

  record.set("session_id", json::Value(hasCursorPrefix(conversationId)
                                           ? conversationId
                                           : std::string(kCursorPrefix) + conversationId));

  const CursorEvent* row = lookupCursorEvent(incoming);
  if (row == nullptr) return true;
  record.set("hook_event_name", json::Value(row->canonicalName));
  if (!row->toolName.empty()) record.set("tool_name", json::Value(row->toolName));

  // Wraps the string member `from` into a one-member object under `tool_input`.
  auto toolInputFrom = [&record](std::string_view from, std::string_view as) {
    const std::optional<std::string_view> value = stringMember(record, from);
    if (!value) return;
    json::Object input;
    input.set(as, json::Value(*value));
    record.set("tool_input", json::Value(std::move(input)));
  };

  if (incoming == "afterFileEdit" || incoming == "beforeReadFile") {
    toolInputFrom("file_path", "file_path");
  } else if (incoming == "beforeShellExecution" || incoming == "afterShellExecution") {
    toolInputFrom("command", "command");
  } else if (incoming == "beforeMCPExecution" || incoming == "afterMCPExecution") {
    toolInputFrom("tool_input", "raw");
  } else if (incoming == "afterAgentResponse") {
    if (const std::optional<std::string_view> text = stringMember(record, "text")) {
      record.set("prompt_response", json::Value(*text));
    }
  } else if (incoming == "stop") {
    if (std::string message = lastAnswer(record); !message.empty()) {
      record.set("last_assistant_message", json::Value(std::move(message)));
    }
  }
  return true;
}

}  // namespace

void buildCursorEventMap() { cursorEventMap(); }

const CursorEvent* lookupCursorEvent(std::string_view cursorName) {
  for (size_t i = 0; i < std::size(kCursorRows); ++i) {
    if (kCursorRows[i].cursorName == cursorName) return &cursorEventMap()[i];
  }
  return nullptr;
}

std::vector<std::string_view> cursorEventNames() {
  std::vector<std::string_view> names;
  names.reserve(std::size(kCursorRows));
  for (const auto& row : kCursorRows) names.push_back(row.cursorName);
  return names;
}

bool walkLinesFromEnd(int fd, int64_t size, const std::function<bool(std::string_view)>& visit,
                      size_t chunk) {
  if (size < 0) return false;
  chunk = std::max<size_t>(chunk, 1);
  // buf holds the file bytes [bufStart, bufStart + end) that have not been handed out yet; the
  // line they end with has not been seen whole unless a line feed precedes it in buf.
  std::string buf;
  int64_t bufStart = size;
  size_t end = 0;
  for (;;) {
    while (end > 0) {
      const size_t nl = buf.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      if (!visit(std::string_view(buf.data() + nl + 1, end - nl - 1))) return true;
      end = nl;
    }
    if (bufStart == 0) {
      visit(std::string_view(buf.data(), end));
      return true;
    }
    // Read at least as much again as is pending, so a very long line costs linear time.
    const int64_t want = static_cast<int64_t>(std::max(chunk, end));
    const int64_t newStart = bufStart > want ? bufStart - want : 0;
    const size_t readSize = static_cast<size_t>(bufStart - newStart);
    std::string next(readSize + end, '\0');
    if (!preadFully(fd, next.data(), readSize, newStart)) return false;
    if (end > 0) std::memcpy(next.data() + readSize, buf.data(), end);
    buf.swap(next);
    end += readSize;
    bufStart = newStart;
  }
}

bool normalizeCursorPayload(json::Object& record) { return normalize(record); }
bool normalizeCursorPayload(json::Document& record) { return normalize(record); }
std::string readCursorTranscript(const json::Object& record) { return lastAnswer(record); }
std::string buildCursorTranscriptPath(const json::Object& record) { return transcriptPath(record); }

}  // namespace lanternfall

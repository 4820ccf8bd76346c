#include "codex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "path.h"

namespace lanternfall {

namespace {

// The hook groups this program owns in Codex's hooks.json, one object per line.
constexpr char kCodexHookManifest[] =
    "[\n"
    "  {\"event_name\":\"SessionStart\",\"timeout\":5},\n"
    "  {\"event_name\":\"Stop\",\"timeout\":5},\n"
    "  {\"event_name\":\"UserPromptSubmit\",\"timeout\":5},\n"
    "  {\"event_name\":\"PermissionRequest\",\"timeout\":7200},\n"
    "  {\"event_name\":\"PostToolUse\",\"timeout\":5,\"matcher\":\"\"},\n"
    "  {\"event_name\":\"SubagentStop\",\"timeout\":5}\n"
    "]\n";

// The manifest's entries as a constant table, so that no start-up reads the text; a test holds
// the two to each other.
constexpr struct {
  std::string_view eventName;
  int64_t timeout;
  const char* matcher;  // null when absent
} kCodexHookTable[] = {
    {"SessionStart", 5, nullptr},         {"Stop", 5, nullptr},   {"UserPromptSubmit", 5, nullptr},
    {"PermissionRequest", 7200, nullptr}, {"PostToolUse", 5, ""}, {"SubagentStop", 5, nullptr},
};

}  // namespace

std::vector<codexHookSpec> codexHookSpecs;

bool decodeCodexHookSpecs(std::string_view text, std::vector<codexHookSpec>& out) {
  std::vector<codexHookSpec> entries;
  bool listed = false;
  const bool ok = json::decodeRecordList(text, [&]() -> std::vector<json::Field> {
    listed = true;
    codexHookSpec& entry = entries.emplace_back();
    return {
        {"event_name", &entry.EventName}, {"timeout", &entry.Timeout}, {"matcher", &entry.Matcher}};
  });
  // A text that does not read, or holds neither a list nor null, changes nothing.
  if (ok || listed) out = std::move(entries);
  return ok;
}

bool decodeSessionIndexLine(std::string_view text, SessionIndexLine& out) {
  return json::decodeRecord(text, {{"id", &out.id}, {"thread_name", &out.thread_name}});
}

bool decodeTranscriptLine(std::string_view text, TranscriptLine& out) {
  return json::decodeRecord(text, {{"type", &out.type}, {"payload", &out.payload}});
}

std::string_view codexHookManifest() { return kCodexHookManifest; }

void loadCodexHookSpecs() {
  std::vector<codexHookSpec> entries;
  entries.reserve(std::size(kCodexHookTable));
  for (const auto& row : kCodexHookTable) {
    codexHookSpec& entry = entries.emplace_back();
    entry.EventName = row.eventName;
    entry.Timeout = row.timeout;
    if (row.matcher != nullptr) entry.Matcher = row.matcher;
  }
  codexHookSpecs = std::move(entries);
}

namespace {

constexpr std::string_view kCodexPrefix = "codex-";
constexpr Nanos kSlowReadThreshold = std::chrono::milliseconds(50);

// Hands every piece of `text` split at each line feed to `visit`, the last piece first (the piece
// after a final line feed is empty); stops when `visit` returns false.
template <typename Visit>
void forEachPieceFromEnd(std::string_view text, Visit visit) {
  size_t end = text.size();
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (!visit(text.substr(begin, end - begin))) return;
    if (nl == std::string_view::npos) return;
    end = nl;
  }
}

// Fractional digits of `v` below 10^prec, without trailing zeros, after a point; "" when none.
// Leaves the whole part in `v`.
std::string fractionText(uint64_t& v, int prec) {
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  const size_t last = digits.find_last_not_of('0');
  return last == std::string::npos ? "" : "." + digits.substr(0, last + 1);
}

// True when no JSON string in `line` can decode to `needle`: its bytes are not there, and no \u
// escape could spell them (the other escapes stand only for quotes, slashes, backslashes and
// control characters, and invalid bytes only for U+FFFD). Lets the walk pass over most lines
// without decoding them.
bool cannotHoldString(std::string_view line, std::string_view needle) {
  if (needle.empty() || line.find(needle) != std::string_view::npos) return false;
  for (const char c : needle) {
    if (c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Bytes that are not UTF-8 decode to U+FFFD, so an id holding one could match them.
  if (needle.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  return line.find("\\u") == std::string_view::npos;
}

void reportSlowRead(std::string_view lookup, Nanos elapsed) {
  if (std::string line = codexSlowReadLine(lookup, elapsed); !line.empty()) {
    writeAll(STDERR_FILENO, line);
  }
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Resolves every symbolic link in `path` one element at a time, ".." against what is resolved so
// far. Unlike realpath a relative path stays relative, unless a link on the way points to an
// absolute target; none when an element is missing or a non-directory has elements after it.
std::optional<std::string> resolveLinks(std::string path) {
  size_t volLen = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string dest = path.substr(0, volLen);
  // The index of the last slash of dest past the root, or -1.
  auto lastSlash = [&dest, &volLen]() -> ptrdiff_t {
    ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
    while (r >= static_cast<ptrdiff_t>(volLen) && dest[static_cast<size_t>(r)] != '/') --r;
    return r < static_cast<ptrdiff_t>(volLen) ? -1 : r;
  };
  int linksWalked = 0;
  for (size_t start = volLen, end; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string element = path.substr(start, end - start);
    if (element == ".") continue;
    if (element == "..") {
      const ptrdiff_t r = lastSlash();
      if (r < 0 || std::string_view(dest).substr(static_cast<size_t>(r) + 1) == "..") {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += element;
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return std::nullopt;
      continue;
    }
    if (++linksWalked > 255) return std::nullopt;
    std::optional<std::string> link = readLink(dest);
    if (!link) return std::nullopt;
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      dest = "/";
      end = 1;
      volLen = 1;
    } else {
      const ptrdiff_t r = lastSlash();
      dest.resize(r < 0 ? volLen : static_cast<size_t>(r));
      end = 0;
    }
  }
  return cleanPath(dest);
}

// Opens `relative` (clean, no "..") beneath the directory `root` without following any link on
// the way, and only when it is a regular file. Walking the elements with O_NOFOLLOW means a
// directory swapped for a link after the containment check cannot lead outside the root, and
// the type is checked on the open file, so a swap cannot slip in a directory, fifo or device.
Fd openRegularBeneath(const std::string& root, std::string_view relative) {
  if (relative.empty() || relative == ".") return Fd();
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fd();
  for (;;) {
    const size_t slash = relative.find('/');
    const std::string element(relative.substr(0, slash));
    if (element.empty() || element == "." || element == "..") return Fd();
    if (slash == std::string_view::npos) {
      struct stat st;
      if (::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        return Fd();
      }
      Fd file(::openat(dir.get(), element.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
      return file;
    }
    Fd next(::openat(dir.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    dir = std::move(next);
    relative.remove_prefix(slash + 1);
  }
}

template <typename Record>
bool normalize(Record& record) {
  const std::string session(json::stringValue(record, "session_id"));
  if (session.empty()) return false;
  const std::string threadId = session.substr(0, kCodexPrefix.size()) == kCodexPrefix
                                   ? session.substr(kCodexPrefix.size())
                                   : session;
  const std::string turnId(json::stringValue(record, "turn_id"));
  const std::string transcriptPath(json::stringValue(record, "transcript_path"));

  record.set("session_id", json::Value(std::string(kCodexPrefix) + threadId));
  record.set("codex_thread_id", json::Value(threadId));
  record.set("_source", json::Value("codex"));
  if (!turnId.empty()) record.set("codex_turn_id", json::Value(turnId));
  if (!transcriptPath.empty()) record.set("codex_transcript_path", json::Value(transcriptPath));

  const std::string eventName(json::stringValue(record, "hook_event_name"));
  if (shouldAttachCodexTitle(eventName)) {
    const Clock::time_point started = Clock::now();
    if (std::string title = readCodexThreadTitle(threadId); !title.empty()) {
      record.set("codex_title", json::Value(std::move(title)));
    }
    reportSlowRead("session-index", Clock::now() - started);
  }
  if ((eventName == "UserPromptSubmit" || eventName == "PermissionRequest") && !turnId.empty() &&
      !transcriptPath.empty()) {
    const Clock::time_point started = Clock::now();
    if (std::optional<json::Object> context = readExactCodexTurnContext(transcriptPath, turnId)) {
      record.set("codex_turn_context", json::Value(std::move(*context)));
    }
    reportSlowRead("turn-context", Clock::now() - started);
  }
  return true;
}

}  // namespace

bool normalizeCodexPayload(json::Object& record) { return normalize(record); }
bool normalizeCodexPayload(json::Document& record) { return normalize(record); }

bool shouldAttachCodexTitle(std::string_view eventName) {
  return eventName == "Stop" || eventName == "PostToolUse" || eventName == "SubagentStop" ||
         eventName == "PermissionRequest";
}

std::string readCodexThreadTitle(const std::string& threadId) {
  if (threadId.empty()) return "";
  for (const std::string& path : codexSessionIndexPaths()) {
    if (std::string title = readCodexThreadTitleAtPath(path, threadId); !title.empty()) {
      return title;
    }
  }
  return "";
}

namespace {

// `leaf` under CODEX_HOME, then under HOME/.codex unless that is the same path spelt alike.
std::vector<std::string> underCodexHomes(std::string_view leaf) {
  std::vector<std::string> paths;
  if (const std::string codexHome = envOrEmpty("CODEX_HOME"); !codexHome.empty()) {
    paths.push_back(joinPath(codexHome, leaf));
  }
  if (const std::string home = envOrEmpty("HOME"); !home.empty()) {
    std::string path = joinPath(home, ".codex", leaf);
    if (paths.empty() || paths[0] != path) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

std::vector<std::string> codexSessionIndexPaths() { return underCodexHomes("session_index.jsonl"); }

std::string readCodexThreadTitleAtPath(const std::string& path, const std::string& threadId) {
  // O_NONBLOCK: a fifo under that name must not hold the hook up waiting for a writer.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::optional<std::string> tail = readCompleteTail(std::move(file), kCodexTailLimit);
  if (!tail) return "";
  return codexThreadTitleFromTail(*tail, threadId);
}

std::string codexThreadTitleFromTail(std::string_view tail, std::string_view threadId) {
  std::string title;
  forEachPieceFromEnd(tail, [&](std::string_view piece) {
    if (cannotHoldString(piece, threadId)) return true;
    SessionIndexLine line;
    if (!decodeSessionIndexLine(piece, line) || line.id != threadId) return true;
    title = json::trimSpace(line.thread_name);
    return title.empty();
  });
  return title;
}

std::optional<std::string> readCompleteTail(Fd file, int64_t limit) {
  if (!file || limit <= 0) return std::nullopt;
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size <= 0) return std::nullopt;
  const off_t start = size > limit ? size - static_cast<off_t>(limit) : 0;
  if (::lseek(file.get(), start, SEEK_SET) != start) return std::nullopt;

  // Room for the window and one byte more, so the end of file shows without growing the buffer;
  // a file that grew since the seek is still read to its end.
  std::string data(static_cast<size_t>(size - start) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  if (data.empty()) return std::nullopt;

  // The window began inside the file, so its first line is taken as partial even when the
  // window starts exactly at a line's beginning.
  if (start > 0) {
    const size_t nl = data.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    data.erase(0, nl + 1);
  }
  if (data.empty()) return std::nullopt;
  if (data.back() != '\n') {
    const size_t nl = data.rfind('\n');
    if (nl == std::string::npos) return std::nullopt;
    data.resize(nl + 1);
  }
  return data;
}

std::string formatDuration(Nanos elapsed) {
  const int64_t count = elapsed.count();
  const bool negative = count < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string sign = negative ? "-" : "";
  if (v == 0) return "0s";
  if (v < 1'000'000'000) {
    if (v < 1'000) return sign + std::to_string(v) + "ns";
    const bool micros = v < 1'000'000;
    std::string fraction = fractionText(v, micros ? 3 : 6);
    return sign + std::to_string(v) + fraction + (micros ? "\u00b5s" : "ms");
  }
  std::string out = fractionText(v, 9) + "s";
  out = std::to_string(v % 60) + out;
  v /= 60;
  if (v > 0) {
    out = std::to_string(v % 60) + "m" + out;
    v /= 60;
    if (v > 0) out = std::to_string(v) + "h" + out;
  }
  return sign + out;
}

std::string codexSlowReadLine(std::string_view lookup, Nanos elapsed) {
  if (elapsed <= kSlowReadThreshold) return "";
  std::string line = "lanternfall: codex ";
  line += lookup;
  line += " tail slow elapsed=";
  line += formatDuration(elapsed);
  line += '\n';
  return line;
}

std::optional<json::Object> readExactCodexTurnContext(const std::string& transcriptPath,
                                                      const std::string& turnId) {
  Fd file = admittedCodexTranscript(transcriptPath);
  if (!file) return std::nullopt;
  std::optional<std::string> tail = readCompleteTail(std::move(file), kCodexTailLimit);
  if (!tail) return std::nullopt;
  std::optional<json::Object> context;
  forEachPieceFromEnd(*tail, [&](std::string_view piece) {
    if (piece.empty() || cannotHoldString(piece, "turn_context") ||
        cannotHoldString(piece, turnId)) {
      return true;
    }
    TranscriptLine line;
    if (!decodeTranscriptLine(piece, line) || line.type != "turn_context" ||
        json::stringValue(line.payload, "turn_id") != turnId) {
      return true;
    }
    context = compactCodexTurnContext(line.payload);
    return false;
  });
  return context;
}

Fd admittedCodexTranscript(const std::string& transcriptPath) {
  // The path comes from the payload, so only its fully resolved form is judged and opened.
  std::optional<std::string> resolved = realPath(transcriptPath);
  if (!resolved) return Fd();
  std::optional<std::string> absolute = absolutePath(*resolved);
  if (!absolute) return Fd();
  for (const std::string& root : codexSessionRoots()) {
    std::optional<std::string> resolvedRoot = resolveLinks(root);
    if (!resolvedRoot) continue;
    std::optional<std::string> relative = relativePath(*resolvedRoot, *absolute);
    if (!relative || *relative == ".." || relative->starts_with("../")) continue;
    return openRegularBeneath(*resolvedRoot, *relative);
  }
  return Fd();
}

std::vector<std::string> codexSessionRoots() { return underCodexHomes("sessions"); }

json::Object compactCodexTurnContext(const json::Object& payload) {
  json::Object compact;
  compact.set("turn_id", json::Value(json::stringValue(payload, "turn_id")));
  auto copyText = [&compact](std::string_view key, const std::string& value) {
    if (!value.empty()) compact.set(key, json::Value(value));
  };
  copyText("approval_policy", json::stringValue(payload, "approval_policy"));
  copyText("approvals_reviewer", json::stringValue(payload, "approvals_reviewer"));
  // Each of these is an object of which one string member is kept.
  static constexpr std::pair<std::string_view, std::string_view> kNested[] = {
      {"sandbox_policy", "type"},
      {"permission_profile", "type"},
      {"collaboration_mode", "mode"},
  };
  for (const auto& [key, member] : kNested) {
    if (const json::Object* nested = json::objectOrNone(payload, key)) {
      copyText(key, json::stringValue(*nested, member));
    }
  }
  return compact;
}

}  // namespace lanternfall

#include "setup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "codex.h"
#include "fd.h"
#include "net.h"
#include "path.h"

extern char** environ;

namespace lanternfall {

namespace {

// Handlers whose command holds these are ours. The Codex one is longer so that a user's own
// Codex hook that merely mentions the product keeps its place.
constexpr std::string_view kNestedMarker = "lanternfall";
constexpr std::string_view kManagedMarker = "lanternfall-hook";

// Docker's name for the host machine inside a container.
constexpr char kDockerHostName[] = "host.docker.internal";
constexpr long long kDefaultProbePort = 17891;
constexpr auto kProbeTimeout = std::chrono::seconds(3);

void say(std::string_view text) { writeAll(STDOUT_FILENO, text); }

// ---- Files ----

// The directory part of `path`, without touching the file system or cleaning it, so that a
// ".." after a symbolic link keeps the meaning the kernel gives it.
std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "open /home/u/.claude/settings.json: permission denied".
std::string failureText(std::string_view op, const std::string& path, int err) {
  std::string reason = ::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string(op) + " " + path + ": " + reason;
}

// Creates `path` and its missing parents with 0755 (under the umask); false when it cannot be
// had as a directory.
bool mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = dirName(path);
  if (parent != path && !mkdirAll(parent)) return false;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows symbolic links to the file they finally name (which need not exist yet), so a
// settings file kept in a dotfiles repository stays a link to it.
std::string finalTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    const std::optional<std::string> link = readLink(path);
    if (!link || link->empty()) return path;
    path = (*link)[0] == '/' ? *link : dirName(path) + "/" + *link;
  }
  return path;
}

// Removes a temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

enum class Replace { kDone, kFailed, kUnavailable };

// Writes `data` to a new file beside `target` and renames it over the target, so a reader (or
// a crash) sees the old file or the new one, never a mix. kUnavailable when this road cannot be
// taken and nothing was changed; kFailed (with `error`) when writing failed, target untouched.
Replace replaceWhole(const std::string& shownPath, const std::string& target, std::string_view data,
                     std::string& error) {
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // A second hard link would keep the old text under its other name; write through it.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return Replace::kUnavailable;
    // A file made read-only stays protected: the in-place write reports it instead.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return Replace::kUnavailable;
  } else if (errno != ENOENT) {
    return Replace::kUnavailable;
  }

  const std::string prefix =
      dirName(target) + "/." + baseName(target) + ".tmp" + std::to_string(::getpid()) + "-";
  Fd fd;
  std::string tempPath;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tempPath = prefix + std::to_string(attempt);
    // 0644 goes through the umask exactly as a newly created settings file would.
    fd = Fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return Replace::kUnavailable;
  }
  if (!fd) return Replace::kUnavailable;
  TempFile temp(tempPath);

  if (exists) {
    // The new file must look like the old one; where that is not allowed, write in place.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      return Replace::kUnavailable;
    }
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return Replace::kUnavailable;
  }
  if (!writeAll(fd.get(), data)) {
    error = failureText("write", shownPath, errno);
    return Replace::kFailed;
  }
  if (::fsync(fd.get()) != 0) {
    error = failureText("sync", shownPath, errno);
    return Replace::kFailed;
  }
  if (::close(fd.release()) != 0) {
    error = failureText("close", shownPath, errno);
    return Replace::kFailed;
  }
  // Fails where the settings file is itself a mount point (a file bind-mounted into the
  // container); the in-place write still serves there.
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return Replace::kUnavailable;
  temp.keep();
  Fd dir(::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return Replace::kDone;
}

std::optional<std::string> writeInPlace(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return failureText("open", path, errno);
  if (!writeAll(fd.get(), data)) return failureText("write", path, errno);
  if (::close(fd.release()) != 0) return failureText("close", path, errno);
  return std::nullopt;
}

// Writes a settings file whole; the failure text ("op path: reason") when it was not written.
std::optional<std::string> writeSettingsFile(const std::string& path, std::string_view data) {
  std::string error;
  switch (replaceWhole(path, finalTarget(path), data, error)) {
    case Replace::kDone:
      return std::nullopt;
    case Replace::kFailed:
      return error;
    case Replace::kUnavailable:
      break;
  }
  return writeInPlace(path, data);
}

// The indented text with its final line feed; none when it cannot be encoded.
std::optional<std::string> settingsText(json::Object document) {
  std::optional<std::string> text = json::writeIndented(json::Value(std::move(document)));
  if (text) *text += '\n';
  return text;
}

json::Object takeHooks(json::Object& document) {
  json::Value* hooks = document.find("hooks");
  if (hooks != nullptr && hooks->isObject()) return std::move(hooks->asObject());
  return {};
}

bool containsMarker(const json::Object& handler, std::string_view marker) {
  return json::stringValue(handler, "command").find(marker) != std::string::npos;
}

json::Object commandHandler(const std::string& command) {
  json::Object handler;
  handler.set("type", "command");
  handler.set("command", command);
  return handler;
}

// ---- Programs on the search path ----

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first executable named `name` along PATH. One met first through a relative entry (an
// empty entry or ".") is refused, so a file in whatever directory setup runs from is never
// taken for a real program.
std::optional<std::string> lookPath(const std::string& name) {
  const std::string path = envOrEmpty("PATH");
  if (path.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) {
      if (candidate[0] != '/') return std::nullopt;
      return candidate;
    }
    if (end == path.size()) return std::nullopt;
    start = end + 1;
  }
}

// Runs `argv` (argv[0] an absolute path) and returns its standard output when it exits with 0.
std::optional<std::string> captureOutput(const std::string& program,
                                         std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  if (devNull) {
    ::posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  writeEnd.close();
  devNull.close();
  if (rc != 0) return std::nullopt;

  std::optional<std::string> out = readToEnd(readEnd.get());
  readEnd.close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// ---- Host detection ----

bool pathExists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool inContainer() {
  if (pathExists("/.dockerenv") || pathExists("/run/.containerenv")) return true;
  const std::optional<std::string> cgroup = readFile("/proc/1/cgroup");
  if (!cgroup) return false;
  for (std::string_view runtime : {"docker", "containerd", "kubepods"}) {
    if (cgroup->find(runtime) != std::string::npos) return true;
  }
  return false;
}

bool resolves(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
  const bool any = result != nullptr;
  ::freeaddrinfo(result);
  return any;
}

// White space in the sense of the trailing-comma rule: not vertical tab, which JSON rejects.
bool isCommaSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isFieldSpace(char c) { return isCommaSpace(c) || c == '\v'; }

// ---- The agent CLIs ----

enum class Merge { kNested, kManaged };

struct AgentCli {
  std::string_view dir;
  std::string_view executable;
  std::string_view settingsFile;
  Merge merge;
  std::string_view commandSuffix;
  std::vector<std::string> events;
  std::string_view displayName;
};

const std::vector<AgentCli>& agentClis() {
  static const std::vector<AgentCli> clis = {
      {".claude",
       "claude",
       "settings.json",
       Merge::kNested,
       "",
       {"SessionStart", "SessionEnd", "UserPromptSubmit", "Stop", "StopFailure", "PreToolUse",
        "PostToolUse", "Notification", "PermissionRequest"},
       "Claude Code"},
      {".codex", "codex", "hooks.json", Merge::kManaged, " --source codex", {}, "Codex"},
      {".gemini",
       "gemini",
       "settings.json",
       Merge::kNested,
       " --source gemini",
       {"BeforeAgent", "AfterAgent", "BeforeTool", "AfterTool", "SessionStart", "SessionEnd"},
       "Gemini CLI"},
  };
  return clis;
}

}  // namespace

// ---- Lenient reading ----

namespace {

// Follows JSON strings byte by byte, so that both filters leave the inside of strings alone.
class StringScanner {
 public:
  /// True when `c` belongs to a string, its quotes included.
  bool inString(char c) {
    if (escaped_) {
      escaped_ = false;
      return true;
    }
    if (inString_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return true;
    }
    if (c == '"') {
      inString_ = true;
      return true;
    }
    return false;
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace

std::string stripJSONComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StringScanner strings;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.inString(c) && c == '/' && i + 1 < text.size()) {
      if (text[i + 1] == '/') {
        // The line feed stays so that later lines keep their numbers.
        const size_t lineFeed = text.find('\n', i + 2);
        if (lineFeed == std::string_view::npos) return out;
        out += '\n';
        i = lineFeed;
        continue;
      }
      if (text[i + 1] == '*') {
        // The opener's asterisk never starts the closing pair: "/*/" stays open.
        const size_t close = text.find("*/", i + 2);
        if (close == std::string_view::npos) return out;
        i = close + 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string stripTrailingCommas(std::string_view text) {
  // Strings are skipped, so text such as "a, }" in a user's command keeps its comma.
  std::string out;
  out.reserve(text.size());
  StringScanner strings;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.inString(c) && c == ',') {
      size_t j = i + 1;
      while (j < text.size() && isCommaSpace(text[j])) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

namespace {

// What reading a settings file found.
struct SettingsText {
  bool readable = true;             // false: it exists but cannot be read whole
  std::optional<std::string> text;  // none: there is no file (or a directory stands there)
};

// A missing file (or a directory, which the write then reports) reads as no text; a file that
// exists but cannot be read whole is an error, since treating it as empty would overwrite the
// user's settings. Never blocks on a fifo or device.
SettingsText readSettingsText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {errno == ENOENT || errno == ENOTDIR, std::nullopt};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {false, std::nullopt};
  if (S_ISDIR(st.st_mode)) return {true, std::nullopt};
  if (!S_ISREG(st.st_mode)) return {false, std::nullopt};
  std::optional<std::string> text = readToEnd(fd.get());
  return {text.has_value(), std::move(text)};
}

}  // namespace

std::optional<json::Object> readSettingsLenient(const std::string& path) {
  const SettingsText read = readSettingsText(path);
  if (!read.readable) return std::nullopt;
  if (!read.text) return json::Object();  // the merge creates the file
  const std::optional<std::string>& text = read.text;
  std::optional<json::Value> value =
      json::parseAsObject(stripTrailingCommas(stripJSONComments(*text)));
  if (!value) return std::nullopt;
  if (value->isNull()) return json::Object();
  return std::move(value->asObject());
}

std::vector<json::Object> toSliceOfMaps(const json::Value* value) {
  std::vector<json::Object> objects;
  if (value == nullptr || !value->isList()) return objects;
  for (const json::Value& element : value->asList()) {
    if (element.isObject()) objects.push_back(element.asObject());
  }
  return objects;
}

json::List toAnySlice(std::vector<json::Object> objects) {
  json::List list;
  list.reserve(objects.size());
  for (json::Object& object : objects) list.emplace_back(std::move(object));
  return list;
}

// ---- Merges ----

bool mergeNestedHooks(const std::string& path, const std::string& command,
                      const std::vector<std::string>& events) {
  std::optional<json::Object> document = readSettingsLenient(path);
  if (!document) return false;
  json::Object hooks = takeHooks(*document);
  for (const std::string& event : events) {
    std::vector<json::Object> groups = toSliceOfMaps(hooks.find(event));
    bool found = false;
    for (json::Object& group : groups) {
      std::vector<json::Object> handlers = toSliceOfMaps(group.find("hooks"));
      for (json::Object& handler : handlers) {
        if (containsMarker(handler, kNestedMarker)) {
          handler.set("command", command);
          found = true;
        }
      }
      group.set("hooks", toAnySlice(std::move(handlers)));
    }
    if (!found) {
      json::Object group;
      group.set("hooks", json::List{json::Value(commandHandler(command))});
      groups.push_back(std::move(group));
    }
    hooks.set(event, toAnySlice(std::move(groups)));
  }
  document->set("hooks", std::move(hooks));

  // A directory that cannot be made shows up as the write's failure.
  mkdirAll(dirName(path));
  const std::optional<std::string> text = settingsText(std::move(*document));
  if (!text) {
    say("  ✗ Failed to serialize " + path + "\n");
    return false;
  }
  if (const std::optional<std::string> error = writeSettingsFile(path, *text)) {
    say("  ✗ Failed to write " + path + ": " + *error + "\n");
    return false;
  }
  return true;
}

bool mergeManagedHookSet(const std::string& path, const std::string& command) {
  std::optional<json::Object> document = readSettingsLenient(path);
  if (!document) return false;
  const json::Object hooks = takeHooks(*document);

  // Every handler of an earlier setup goes, and so does whatever is left empty by that.
  json::Object cleaned;
  for (const auto& [event, value] : hooks) {
    std::vector<json::Object> keptGroups;
    for (json::Object& group : toSliceOfMaps(&value)) {
      std::vector<json::Object> keptHandlers;
      for (json::Object& handler : toSliceOfMaps(group.find("hooks"))) {
        if (!containsMarker(handler, kManagedMarker)) keptHandlers.push_back(std::move(handler));
      }
      if (keptHandlers.empty()) continue;
      group.set("hooks", toAnySlice(std::move(keptHandlers)));
      keptGroups.push_back(std::move(group));
    }
    if (!keptGroups.empty()) cleaned.set(event, toAnySlice(std::move(keptGroups)));
  }

  for (const codexHookSpec& entry : codexHookSpecs) {
    json::Object handler = commandHandler(command);
    handler.set("timeout", json::Value(entry.Timeout));
    json::Object group;
    group.set("hooks", json::List{json::Value(std::move(handler))});
    if (entry.Matcher) group.set("matcher", *entry.Matcher);
    std::vector<json::Object> groups = toSliceOfMaps(cleaned.find(entry.EventName));
    groups.push_back(std::move(group));
    cleaned.set(entry.EventName, toAnySlice(std::move(groups)));
  }
  document->set("hooks", std::move(cleaned));

  if (!mkdirAll(dirName(path))) return false;
  const std::optional<std::string> text = settingsText(std::move(*document));
  return text && !writeSettingsFile(path, *text);
}

// ---- Setup ----

std::string gatewayFromRoutes(std::string_view routes) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < routes.size()) {
    while (i < routes.size() && isFieldSpace(routes[i])) ++i;
    const size_t start = i;
    while (i < routes.size() && !isFieldSpace(routes[i])) ++i;
    if (i > start) fields.push_back(routes.substr(start, i - start));
  }
  for (size_t k = 0; k + 1 < fields.size(); ++k) {
    if (fields[k] == "via") return std::string(fields[k + 1]);
  }
  return "";
}

std::string getDefaultGateway() {
  const std::optional<std::string> ip = lookPath("ip");
  if (!ip) return "";
  const std::optional<std::string> routes = captureOutput(*ip, {"ip", "route", "show", "default"});
  return routes ? gatewayFromRoutes(*routes) : "";
}

std::string detectDockerHost() {
  if (!inContainer()) return "";
  // The name, not its address, goes into the hook command: it follows the host if that moves.
  if (resolves(kDockerHostName)) return kDockerHostName;
  return getDefaultGateway();
}

bool dirOrBinaryExists(const std::string& dir, const std::string& executable) {
  return pathExists(dir.c_str()) || lookPath(executable).has_value();
}

std::vector<std::string> configureCLIs(const std::string& home, const std::string& hookCommand) {
  std::vector<std::string> configured;
  for (const AgentCli& cli : agentClis()) {
    const std::string dir = joinPath(home, cli.dir);
    if (!dirOrBinaryExists(dir, std::string(cli.executable))) continue;
    const std::string path = joinPath(dir, cli.settingsFile);
    const std::string command = hookCommand + std::string(cli.commandSuffix);
    const bool written = cli.merge == Merge::kNested ? mergeNestedHooks(path, command, cli.events)
                                                     : mergeManagedHookSet(path, command);
    if (written) configured.emplace_back(cli.displayName);
  }
  return configured;
}

std::string shellQuote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  };
  bool quote = false;
  for (char c : word) quote = quote || !plain(c);
  if (!quote) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string hookCommand(std::string_view host, std::string_view executable) {
  return "LANTERNFALL_HOST=" + shellQuote(host) + " " + shellQuote(executable);
}

std::string ownExecutablePath(const std::string& argv0) {
  std::string path = argv0;
  if (std::optional<std::string> exe = readLink("/proc/self/exe")) {
    // The kernel marks a binary replaced on disk while it runs; the path is still the one to use.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->size() > kDeleted.size() && exe->ends_with(kDeleted)) {
      exe->resize(exe->size() - kDeleted.size());
    }
    path = std::move(*exe);
  }
  return absolutePath(path).value_or(path);
}

long long probePort(const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '-') return kDefaultProbePort;
  }
  long long port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return kDefaultProbePort;
  }
  return port;
}

int runSetup(const std::string& argv0) {
  say("Lanternfall Docker Setup\n========================\n");
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    say("✗ Cannot determine home directory\n");
    return 1;
  }
  const std::string host = detectDockerHost();
  if (host.empty()) {
    say("✗ Not running inside a container\n"
        "  --setup is for Docker/Podman containers only.\n"
        "  On macOS, Lanternfall configures hooks automatically.\n");
    return 1;
  }
  say("✓ Docker host: " + host + "\n");

  const std::vector<std::string> configured =
      configureCLIs(home, hookCommand(host, ownExecutablePath(argv0)));
  if (configured.empty()) {
    say("\n✗ No supported CLI tools found\n"
        "  Install Claude Code, Codex, or Gemini CLI first\n");
    return 1;
  }
  std::string names;
  for (const std::string& name : configured) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  say("✓ Configured " + std::to_string(configured.size()) + " CLI(s): " + names + "\n");

  // The probe only reports; setup has done its work whatever it finds.
  const long long port = probePort(envOrEmpty("LANTERNFALL_PORT"));
  const std::string address = tcpAddress(host, port);
  bool reached = false;
  if (port >= 0 && port <= 65535) {
    // Connected and closed again at once: nothing is sent.
    reached = connectTcp(host, static_cast<int>(port), kProbeTimeout).has_value();
  }
  if (reached) {
    say("✓ Connected to Lanternfall at " + address + "\n");
  } else {
    say("⚠ Cannot reach Lanternfall at " + address +
        "\n"
        "  Make sure Lanternfall is running on your Mac\n");
  }
  say("\nSetup complete. Start a Claude Code session to test.\n");
  return 0;
}

}  // namespace lanternfall

#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "fd.h"

namespace lanternfall {

namespace {

// White space in the sense of the trailing-comma rule: not vertical tab, which JSON rejects.
bool isCommaSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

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

// "open /home/u/.claude/settings.json: permission denied".
std::string failureText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + reasonText(err);
}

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
  // 0644 goes through the umask exactly as a newly created settings file would.
  TempFile temp;
  Fd fd = temp.create(prefix, 0644);
  if (!fd) return Replace::kUnavailable;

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

// The filters' output, and where each of its bytes came from when that is asked for.
class FilteredText {
 public:
  FilteredText(size_t size, std::vector<size_t>* origins) : origins_(origins) {
    out_.reserve(size);
    if (origins_ != nullptr) origins_->reserve(size);
  }
  void add(char c, size_t from) {
    out_ += c;
    if (origins_ != nullptr) origins_->push_back(from);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::vector<size_t>* origins_;
};

// "line 3, column 7" of `offset` in `text`, as an editor counts them: lines from 1 at each line
// feed, columns from 1 in characters (the bytes that start one in UTF-8).
std::string linePosition(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool allSpace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Why `text` (a settings file's, after its byte order mark) is no settings document, in words
// that lead its user to the place to mend.
std::string whyNotADocument(std::string_view text) {
  std::vector<size_t> commentOrigins;
  std::vector<size_t> commaOrigins;
  const std::string uncommented = stripJSONComments(text, &commentOrigins);
  const std::string filtered = stripTrailingCommas(uncommented, &commaOrigins);
  if (allSpace(filtered)) return allSpace(text) ? "it is empty" : "it holds only comments";
  const std::optional<size_t> at = json::refusedAt(filtered);
  if (!at) {
    const std::optional<json::Value> value = json::parse(filtered);
    const char* kind = "a value";
    if (value && value->isList()) kind = "a list";
    if (value && value->isString()) kind = "a string";
    if (value && value->isNumber()) kind = "a number";
    if (value && value->isBool()) kind = value->asBool() ? "true" : "false";
    return std::string("it holds ") + kind + ", not an object";
  }
  if (*at == filtered.size()) {
    return "it ends before its JSON does, at " + linePosition(text, text.size());
  }
  return "it stops being JSON at " + linePosition(text, commentOrigins[commaOrigins[*at]]);
}

}  // namespace

std::string reasonText(int err) {
  std::string reason = ::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

// ---- Lenient reading ----

std::string stripJSONComments(std::string_view text, std::vector<size_t>* origins) {
  FilteredText out(text.size(), origins);
  StringScanner strings;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.inString(c) && c == '/' && i + 1 < text.size()) {
      if (text[i + 1] == '/') {
        // The line feed stays so that later lines keep their numbers.
        const size_t lineFeed = text.find('\n', i + 2);
        if (lineFeed == std::string_view::npos) return out.take();
        out.add('\n', lineFeed);
        i = lineFeed;
        continue;
      }
      if (text[i + 1] == '*') {
        // The opener's asterisk never starts the closing pair: "/*/" stays open.
        const size_t close = text.find("*/", i + 2);
        if (close == std::string_view::npos) return out.take();
        i = close + 1;
        continue;
      }
    }
    out.add(c, i);
  }
  return out.take();
}

std::string stripTrailingCommas(std::string_view text, std::vector<size_t>* origins) {
  // Strings are skipped, so text such as "a, }" in a user's command keeps its comma.
  FilteredText out(text.size(), origins);
  StringScanner strings;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.inString(c) && c == ',') {
      size_t j = i + 1;
      while (j < text.size() && isCommaSpace(text[j])) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out.add(c, i);
  }
  return out.take();
}

SettingsRead readSettings(const std::string& path) {
  using State = SettingsRead::State;
  auto notRead = [](State state, std::string reason) {
    SettingsRead failed;
    failed.state = state;
    failed.reason = std::move(reason);
    return failed;
  };
  SettingsRead read;
  // A file that exists but cannot be read whole is no empty document: treating it as one would
  // overwrite the user's settings. A directory reads as no file; writing there then fails.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return read;
    return notRead(State::kUnreadable, reasonText(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return notRead(State::kUnreadable, reasonText(errno));
  if (S_ISDIR(st.st_mode)) return read;
  if (!S_ISREG(st.st_mode)) return notRead(State::kUnreadable, "not a regular file");
  std::optional<std::string> text = readToEnd(fd.get());
  if (!text) return notRead(State::kUnreadable, reasonText(errno));

  // Some editors begin a file with a byte order mark, and Claude Code reads such a file; what
  // setup writes back has none, which every agent CLI reads.
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::optional<json::Value> value =
      json::parseAsObject(stripTrailingCommas(stripJSONComments(body)));
  if (!value) return notRead(State::kUnparsable, whyNotADocument(body));
  read.state = State::kRead;
  if (value->isObject()) read.document = std::move(value->asObject());
  read.text = std::move(*text);
  return read;
}

std::string readFailureText(const std::string& path, const SettingsRead& read) {
  const char* verb =
      read.state == SettingsRead::State::kUnparsable ? "cannot parse " : "cannot read ";
  return verb + path + ": " + read.reason;
}

std::optional<json::Object> readSettingsLenient(const std::string& path) {
  SettingsRead read = readSettings(path);
  switch (read.state) {
    case SettingsRead::State::kMissing:
    case SettingsRead::State::kRead:
      return std::move(read.document);
    case SettingsRead::State::kUnreadable:
    case SettingsRead::State::kUnparsable:
      break;
  }
  return std::nullopt;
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

// ---- Writing ----

bool makeParentDirs(const std::string& path) { return mkdirAll(dirName(path)); }

std::optional<std::string> settingsText(json::Object document) {
  std::optional<std::string> text = json::writeIndented(json::Value(std::move(document)));
  if (text) *text += '\n';
  return text;
}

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

}  // namespace lanternfall

// Agent CLI settings files, which users also edit by hand: read leniently, written whole and
// safely.
#ifndef LANTERNFALL_SETTINGS_H_
#define LANTERNFALL_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace lanternfall {

/// Drops line and block comments outside strings; a line comment keeps its line feed. With
/// `origins`, the offset in `text` of each byte of the result is appended there.
std::string stripJSONComments(std::string_view text, std::vector<size_t>* origins = nullptr);
/// Drops each comma outside strings that white space and then a closing bracket follow; `origins`
/// as above.
std::string stripTrailingCommas(std::string_view text, std::vector<size_t>* origins = nullptr);

/// What the lenient read found at a path.
struct SettingsRead {
  enum class State {
    kMissing,     // no file (or a directory) there: an empty document
    kRead,        // `document` holds it
    kUnreadable,  // it exists but cannot be read whole (`reason` says why)
    kUnparsable,  // its text does not read as an object (or null)
  };
  State state = State::kMissing;
  json::Object document;
  /// Why it was not read: "permission denied"; "it stops being JSON at line 1, column 11".
  std::string reason;
  std::string text;  // the file's bytes as read (kRead), so an unchanged file need not be rewritten
};
/// Reads the settings document at `path`, comments, trailing commas and a leading UTF-8 byte
/// order mark allowed. Never blocks on a fifo or device.
SettingsRead readSettings(const std::string& path);
/// "cannot parse PATH: it stops being JSON at line 1, column 11" ("cannot read PATH: ..."), for
/// a read that is neither kRead nor kMissing.
std::string readFailureText(const std::string& path, const SettingsRead& read);
/// The settings document at `path`: an empty object when there is no file; none when the file
/// cannot be read whole or its text does not read as an object (or null).
std::optional<json::Object> readSettingsLenient(const std::string& path);

/// The object elements of `value` when it is a list, in order; empty for anything else.
std::vector<json::Object> toSliceOfMaps(const json::Value* value);
json::List toAnySlice(std::vector<json::Object> objects);

/// "permission denied": the system's text for `err`, in the lower case of the messages it ends.
std::string reasonText(int err);
/// Creates the directory that holds `path`, with missing parents (0755 under the umask); false
/// when it cannot be had as a directory.
bool makeParentDirs(const std::string& path);
/// The indented text of `document` with its final line feed; none when it cannot be encoded.
std::optional<std::string> settingsText(json::Object document);
/// Writes a settings file whole: a temporary file renamed over the final target of its links,
/// keeping mode and owner, else in place. The failure text ("write PATH: reason") when the file
/// was not written.
std::optional<std::string> writeSettingsFile(const std::string& path, std::string_view data);

}  // namespace lanternfall

#endif  // LANTERNFALL_SETTINGS_H_

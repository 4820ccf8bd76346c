// A JSON text read for forwarding: kept as a flat tape over the caller's text, so its strings are
// never copied, and written back in the compact form mostly by copying spans of that text.
#ifndef LANTERNFALL_JSON_DOCUMENT_H_
#define LANTERNFALL_JSON_DOCUMENT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "json.h"
#include "json_tape.h"

namespace lanternfall::json {

class TapeWriter;

/// Takes the next piece of a text being written; false to refuse it (and any more).
using PieceSink = std::function<bool(std::string_view)>;

/// The buffer a streamed text is written through (see Document::writeCompact(out)), and the
/// least it may be. Every piece handed over costs a system call and wakes the reader, and on some
/// virtual machines the first touch of every fresh page costs microseconds: 32 KiB measured best.
inline constexpr size_t kStreamWindow = size_t{32} << 10;
inline constexpr size_t kSmallestWindow = 1024;

/// Reads like parse() and writes like writeCompact(), byte for byte. Members set on the
/// top-level object are kept aside and merged in key order when writing. Used by one thread.
class Document {
 public:
  /// Reads `text`; none on any reading failure. The text must outlive the document.
  static std::optional<Document> parse(std::string_view text);

  /// Whether the top-level value is an object (parseAsObject also takes a null).
  bool isObject() const { return tape_.nodes[0].kind == NodeKind::kObject; }
  /// A top-level member, decoded, when it is a string; none when absent or of another kind.
  /// Views stay valid until that member is set again.
  std::optional<std::string_view> string(std::string_view key);
  /// Adds or replaces a member of the top-level object (which the document must be).
  void set(std::string_view key, Value value);
  /// The compact text with the members set; none only for a non-finite number among them.
  std::optional<Bytes> writeCompact() const;
  /// The same text handed to `out` in pieces, in order, as it is written: through a buffer of
  /// at most `window` bytes (kStreamWindow; less only to test) used again and again, long spans
  /// of the text passed on as they stand, so that even a large text takes little memory of its
  /// own. False when `out` refused a piece (none is offered after it) or, before any is offered,
  /// for a non-finite number among the members set.
  bool writeCompact(const PieceSink& out, size_t window = kStreamWindow) const;
  /// Whether the compact text, members set aside, takes no more than half a kStreamWindow.
  bool writtenIsSmall() const { return tape_.text.size() + tape_.growth <= kStreamWindow / 2; }

 private:
  struct SetMembers;
  Document() = default;
  std::optional<SetMembers> writeSetMembers() const;
  size_t writtenBound(const SetMembers& setMembers) const;
  void write(TapeWriter& writer, const SetMembers& setMembers) const;
  void writeTopObject(TapeWriter& writer, const SetMembers& setMembers) const;

  Tape tape_;
  Object set_;  // members set, each replacing the text's member of the same key
};

/// The top-level member if it is a string, else the empty string.
std::string_view stringValue(Document& document, std::string_view key);

}  // namespace lanternfall::json

#endif  // LANTERNFALL_JSON_DOCUMENT_H_

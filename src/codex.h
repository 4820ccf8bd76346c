// Codex adaptation: session ids, thread titles, turn context, and the embedded hook manifest.
#ifndef LANTERNFALL_CODEX_H_
#define LANTERNFALL_CODEX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "json.h"
#include "json_document.h"
#include "net.h"

namespace lanternfall {

/// One entry of the Codex hook manifest. An absent matcher differs from an empty one.
struct codexHookSpec {
  std::string EventName;
  int64_t Timeout = 0;
  std::optional<std::string> Matcher;
};
/// The manifest's entries in `text`, by record decoding (json.h); a top-level null gives none.
bool decodeCodexHookSpecs(std::string_view text, std::vector<codexHookSpec>& out);

/// One line of Codex's session index.
struct SessionIndexLine {
  std::string id;
  std::string thread_name;
};
bool decodeSessionIndexLine(std::string_view text, SessionIndexLine& out);

/// One line of a Codex session transcript.
struct TranscriptLine {
  std::string type;
  json::Object payload;
};
bool decodeTranscriptLine(std::string_view text, TranscriptLine& out);

/// The hook manifest's entries; filled by loadCodexHookSpecs on first use, read-only afterwards.
extern std::vector<codexHookSpec> codexHookSpecs;
/// Fills codexHookSpecs from the built-in table of the manifest's entries.
void loadCodexHookSpecs();
/// The hook manifest as text (the table above must read back from it).
std::string_view codexHookManifest();

inline constexpr int64_t kCodexTailLimit = 1 << 20;

/// Rewrites a Codex payload in place; false (record untouched) without a usable session id.
bool normalizeCodexPayload(json::Object& record);
bool normalizeCodexPayload(json::Document& record);
/// True for the events that carry the thread title.
bool shouldAttachCodexTitle(std::string_view eventName);

/// The thread's title from Codex's session index; empty when not found.
std::string readCodexThreadTitle(const std::string& threadId);
/// CODEX_HOME/session_index.jsonl, then HOME/.codex/session_index.jsonl (when different).
std::vector<std::string> codexSessionIndexPaths();
std::string readCodexThreadTitleAtPath(const std::string& path, const std::string& threadId);
std::string codexThreadTitleFromTail(std::string_view tail, std::string_view threadId);

/// The whole lines among the last `limit` bytes of `file`; none on failure. Always closes `file`.
std::optional<std::string> readCompleteTail(Fd file, int64_t limit);
/// Duration text in the compact form ("50.5ms", "2m3.25s", "1h0m0s").
std::string formatDuration(Nanos elapsed);
/// The standard-error line for a lookup ("session-index" or "turn-context") that took `elapsed`;
/// empty when it took 50 ms or less.
std::string codexSlowReadLine(std::string_view lookup, Nanos elapsed);

/// The compact turn context of `turnId` from the transcript; none when not found or not admitted.
std::optional<json::Object> readExactCodexTurnContext(const std::string& transcriptPath,
                                                      const std::string& turnId);
/// The transcript opened for reading when it lies inside a session root; an empty Fd otherwise.
Fd admittedCodexTranscript(const std::string& transcriptPath);
/// CODEX_HOME/sessions, then HOME/.codex/sessions (when different).
std::vector<std::string> codexSessionRoots();
json::Object compactCodexTurnContext(const json::Object& payload);

}  // namespace lanternfall

#endif  // LANTERNFALL_CODEX_H_

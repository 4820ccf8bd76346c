// Reads arbitrary bytes both as a forwarding document and as a value tree. The two must agree on
// whether the text is JSON, on the compact text they write, on every top-level string member,
// and on the text written after a member is set.
#include "json_document.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"

namespace {

namespace json = lanternfall::json;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json_document: %s\n", what);
  std::abort();
}

// The compact text of a document, or none; handed out in pieces through the smallest window, it
// must come to the same.
std::optional<std::string> written(const json::Document& document) {
  std::optional<lanternfall::Bytes> text = document.writeCompact();
  std::string pieces;
  const bool streamed = document.writeCompact(
      [&pieces](std::string_view piece) {
        pieces += piece;
        return true;
      },
      json::kSmallestWindow);
  check(streamed == text.has_value(), "streaming fails where writing whole does not");
  if (!text) return std::nullopt;
  check(pieces == text->view(), "streamed text differs");
  return std::string(text->view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Document> document = json::Document::parse(text);
  std::optional<json::Value> tree = json::parse(text);
  check(document.has_value() == tree.has_value(), "document and tree disagree on reading");
  if (!tree) return 0;
  check(written(*document) == json::writeCompact(*tree), "written texts differ");
  if (!tree->isObject()) return 0;

  json::Object& object = tree->asObject();
  for (const auto& [key, value] : object) {
    const std::optional<std::string_view> got = document->string(key);
    check(got.has_value() == value.isString(), "string lookup finds another kind");
    check(!got || *got == value.asString(), "string lookup decodes differently");
  }
  // Replace the first member, or add one, by the rules of both.
  const std::string key = object.empty() ? std::string("k") : object.begin()->first;
  document->set(key, json::Value(key));
  object.set(key, json::Value(key));
  document->set("\x7f", json::Value(json::List{json::Value(1.5)}));
  object.set("\x7f", json::Value(json::List{json::Value(1.5)}));
  check(written(*document) == json::writeCompact(*tree), "texts differ after setting");
  return 0;
}

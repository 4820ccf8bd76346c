// Finding where a text stops being JSON. Only messages need this, so it is a plain walk over the
// grammar, apart from the fast reader, which only says yes or no; the two must refuse the same
// texts (the json_roundtrip fuzz target holds them to it).
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_text.h"

namespace lanternfall::json {

namespace {

// The same limit the reader keeps.
constexpr size_t kMaxOpen = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What may come next.
enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose, kEnd };

class Locator {
 public:
  explicit Locator(std::string_view text) : t_(text) {}

  std::optional<size_t> run() {
    Expect expect = Expect::kValue;
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
      if (i_ == t_.size()) {
        if (expect == Expect::kEnd) return std::nullopt;
        return i_;
      }
      const char c = t_[i_];
      switch (expect) {
        case Expect::kEnd:
          return i_;
        case Expect::kColon:
          if (c != ':') return i_;
          ++i_;
          expect = Expect::kValue;
          continue;
        case Expect::kKeyOrClose:
          if (c == '}') {
            expect = close();
            continue;
          }
          [[fallthrough]];
        case Expect::kKey:
          if (c != '"' || !string()) return i_;
          expect = Expect::kColon;
          continue;
        case Expect::kCommaOrClose:
          if (c == ',') {
            ++i_;
            expect = open_.back() == '{' ? Expect::kKey : Expect::kValue;
            continue;
          }
          if (c != (open_.back() == '{' ? '}' : ']')) return i_;
          expect = close();
          continue;
        case Expect::kValueOrClose:
          if (c == ']') {
            expect = close();
            continue;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{' || c == '[') {
            if (open_.size() == kMaxOpen) return i_;
            open_.push_back(c);
            ++i_;
            expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
            continue;
          }
          if (!value()) return i_;
          expect = afterValue();
          continue;
      }
    }
  }

 private:
  Expect afterValue() const { return open_.empty() ? Expect::kEnd : Expect::kCommaOrClose; }

  Expect close() {
    open_.pop_back();
    ++i_;
    return afterValue();
  }

  // A scalar at i_; on failure i_ is left at the first byte that cannot go on.
  bool value() {
    const char c = t_[i_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (word[0] != c) continue;
      for (const char w : word) {
        if (i_ == t_.size() || t_[i_] != w) return false;
        ++i_;
      }
      return true;
    }
    return false;
  }

  bool string() {
    ++i_;  // the opening quote
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20) return false;
      ++i_;
      if (c == '"') return true;
      if (c != '\\') continue;
      if (i_ == t_.size()) return false;
      const char escape = t_[i_];
      if (escape == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ == t_.size() || !isHex(t_[i_])) return false;
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) return false;
      ++i_;
    }
    return false;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, and finite as a double; a number too
  // large for one is refused at its first byte.
  bool number() {
    const size_t start = i_;
    auto digits = [this] {
      const size_t from = i_;
      while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
      return i_ > from;
    };
    if (t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    double d;
    if (text::readNumber(t_.substr(start, i_ - start), d)) return true;
    i_ = start;
    return false;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::vector<char> open_;  // the brackets open, innermost last
};

}  // namespace

std::optional<size_t> refusedAt(std::string_view text) { return Locator(text).run(); }

}  // namespace lanternfall::json

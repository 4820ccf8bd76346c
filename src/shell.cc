#include "shell.h"

#include <algorithm>

namespace lanternfall {

std::string shellQuote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
  };
  // An empty word must stay a word.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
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

std::optional<ShellCommand> parseShellCommand(std::string_view command) {
  ShellCommand out;
  std::string word;
  bool inWord = false;
  size_t quoteAt = std::string::npos;  // where the first quoted character of the word went
  auto endWord = [&] {
    if (!inWord) return;
    const size_t eq = word.find('=');
    const bool name = eq != std::string::npos && eq > 0 && eq < quoteAt &&
                      std::all_of(word.begin(), word.begin() + static_cast<long>(eq),
                                  [](char c) {
                                    return c == '_' || (c >= 'A' && c <= 'Z') ||
                                           (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                                  }) &&
                      !(word[0] >= '0' && word[0] <= '9');
    if (name && out.words.empty()) {
      out.assignments.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    } else {
      out.words.push_back(word);
    }
    word.clear();
    inWord = false;
    quoteAt = std::string::npos;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      endWord();
      continue;
    }
    if (std::string_view("$`|&;<>()").find(c) != std::string_view::npos) return std::nullopt;
    if (c == '#' && !inWord) return std::nullopt;
    inWord = true;
    if (c == '\\') {
      if (++i == command.size()) return std::nullopt;
      if (quoteAt == std::string::npos) quoteAt = word.size();
      word += command[i];
    } else if (c == '\'') {
      if (quoteAt == std::string::npos) quoteAt = word.size();
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      if (quoteAt == std::string::npos) quoteAt = word.size();
      for (++i;; ++i) {
        if (i == command.size()) return std::nullopt;
        const char d = command[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < command.size() &&
            std::string_view("\\\"$`\n").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  endWord();
  return out;
}

}  // namespace lanternfall

// Shell words: quoting a word for a POSIX shell, and splitting a simple command line back into
// words, for the commands setup writes and the doctor and uninstall read.
#ifndef LANTERNFALL_SHELL_H_
#define LANTERNFALL_SHELL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternfall {

/// `word` as one shell word: unchanged when it holds only characters that no shell treats
/// specially, else in single quotes.
std::string shellQuote(std::string_view word);

/// A command line split into words as a POSIX shell would (quotes and backslashes, no
/// expansions), with its leading NAME=value assignments apart.
struct ShellCommand {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::vector<std::string> words;
};
/// None when the text uses what a plain split cannot follow (an unclosed quote, `$`, backquotes,
/// pipes, redirections, command separators).
std::optional<ShellCommand> parseShellCommand(std::string_view command);

}  // namespace lanternfall

#endif  // LANTERNFALL_SHELL_H_

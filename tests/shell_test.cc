#include "shell.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternfall {
namespace {

TEST(ShellCommandTest, SplitsHookCommandsAsTheShellWould) {
  using Words = std::vector<std::string>;
  using Assignments = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* command;
    Assignments assignments;
    Words words;
  } cases[] = {
      {"LANTERNFALL_HOST=host.docker.internal /usr/local/bin/lanternfall-hook --source codex",
       {{"LANTERNFALL_HOST", "host.docker.internal"}},
       {"/usr/local/bin/lanternfall-hook", "--source", "codex"}},
      {"LANTERNFALL_HOST='a b' '/opt/my dir/lanternfall-hook' --host 'it'\\''s'",
       {{"LANTERNFALL_HOST", "a b"}},
       {"/opt/my dir/lanternfall-hook", "--host", "it's"}},
      {"  \"/x \\\"y\\\"/lanternfall-hook\"\t--host\\ box ",
       {},
       {"/x \"y\"/lanternfall-hook", "--host box"}},
      {"A=1 B= /bin/p C=3", {{"A", "1"}, {"B", ""}}, {"/bin/p", "C=3"}},
      {"'A'=1 /bin/p", {}, {"A=1", "/bin/p"}},  // a quoted name is no assignment
      {"A'='1 /bin/p", {}, {"A=1", "/bin/p"}},
      {"1A=x /bin/p", {}, {"1A=x", "/bin/p"}},
      {"/bin/p '$HOME'", {}, {"/bin/p", "$HOME"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    const std::optional<ShellCommand> parsed = parseShellCommand(c.command);
    ASSERT_TRUE(parsed) << c.command;
    EXPECT_EQ(parsed->assignments, c.assignments) << c.command;
    EXPECT_EQ(parsed->words, c.words) << c.command;
  }
  // What a plain split cannot follow is not guessed at.
  for (const char* command : {"/bin/p $(id)", "/bin/p \"$HOME\"", "/bin/p `id`", "a | b", "a; b",
                              "a && b", "a > f", "'unclosed", "\"unclosed", "a \\", "# comment"}) {
    EXPECT_FALSE(parseShellCommand(command)) << command;
  }
}

TEST(ShellQuoteTest, QuotedWordsSplitBackToThemselves) {
  for (const std::string word : {"plain", "", "a b", "it's", "$HOME", "a|b; c && d", "\"q\"",
                                 "back\\slash", "line\nfeed", "'", "''"}) {
    const std::optional<ShellCommand> parsed = parseShellCommand("/bin/p " + shellQuote(word));
    ASSERT_TRUE(parsed) << word;
    EXPECT_EQ(parsed->words, (std::vector<std::string>{"/bin/p", word})) << word;
  }
}

}  // namespace
}  // namespace lanternfall

#include "args.h"

#include <gtest/gtest.h>

namespace lanternfall {
namespace {

TEST(ArgsTest, FlagValueTakesTheFirstOccurrenceThatHasAValue) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--source"}, ""},
      {{"--source", "codex"}, "codex"},
      {{"--source", "", "--source", "codex"}, ""},
      {{"--host", "--source", "claude"}, "claude"},
      {{"x", "--source", "-v"}, "-v"},
      {{"--source=codex"}, ""},
      {{"--other", "--source"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(flagValue(c.args, "--source"), c.want);
  EXPECT_EQ(flagValue({"--host", "--source", "claude"}, "--host"), "--source");
}

}  // namespace
}  // namespace lanternfall

#include "main.h"

#include <gtest/gtest.h>

#include "e2e.h"

namespace lanternfall {
namespace {

TEST(MainTest, VersionFlagsPrintTheVersionLine) {
  for (const char* flag : {"-v", "--version"}) {
    e2e::RunResult r = e2e::run({.args = {flag}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lanternfall-hook 1.4.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(MainTest, HelpPrintsTheUsageOnOneScreen) {
  for (const char* flag : {"-h", "--help"}) {
    // On a terminal's empty input as well: help never waits for an event.
    e2e::RunResult r = e2e::run({.args = {flag}, .closeStdin = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: lanternfall-hook")) << r.out;
    // Every mode and variable is named.
    for (const char* word :
         {"--setup", "--host", "--exit-zero", "--uninstall", "--doctor", "--json", "--statusline",
          "--wrap", "--source", "--version", "LANTERNFALL_PORT", "LANTERNFALL_PORTS",
          "LANTERNFALL_HOST", "LANTERNFALL_SOCKET", "CODEX_HOME", "man lanternfall-hook",
          "README.md"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    size_t lines = 0;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      ++lines;
      EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
    }
    EXPECT_LE(lines, 30u);
  }
}

TEST(MainTest, FirstModeFlagWinsWhereverItStands) {
  // "-v" is the value of --source, yet it is the first mode flag.
  e2e::RunResult r = e2e::run({.args = {"--source", "-v"}, .stdinData = "{}"});
  EXPECT_EQ(r.out, "lanternfall-hook 1.4.0\n");
  r = e2e::run({.args = {"--uninstall", "-v", "--setup"}, .env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Lanternfall Uninstall\n=====================\n✗ Cannot determine home directory\n");
  r = e2e::run({.args = {"--version", "--uninstall"}});
  EXPECT_EQ(r.out, "lanternfall-hook 1.4.0\n");
  // Flags are matched whole and case-sensitively.
  r = e2e::run({.args = {"--Version", "-V", "--version=1", "--uninstall=1"}, .stdinData = "null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace lanternfall

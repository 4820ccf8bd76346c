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

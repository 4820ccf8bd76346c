#include "process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lanternfall {
namespace {

using std::chrono::milliseconds;

std::optional<std::string> shell(const std::string& script, milliseconds limit = milliseconds(2000),
                                 size_t maxOutput = 4096) {
  return captureOutput("/bin/sh", {"sh", "-c", script}, limit, maxOutput);
}

TEST(CaptureOutputTest, GivesTheOutputOfAProgramThatSucceeds) {
  EXPECT_EQ(shell("printf 'one\\ntwo'"), "one\ntwo");
  EXPECT_EQ(shell("true"), "");
  // stdin is /dev/null and stderr is not taken.
  EXPECT_EQ(shell("cat; echo oops >&2; echo done"), "done\n");
}

TEST(CaptureOutputTest, NoneForFailuresHangsAndFloods) {
  EXPECT_EQ(shell("echo partial; exit 3"), std::nullopt);
  EXPECT_EQ(captureOutput("/nonexistent/program", {"program"}, milliseconds(2000), 4096),
            std::nullopt);
  // A program that keeps running is killed at the limit, even with its output still open.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell("echo started; exec sleep 30", milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(shell("yes", milliseconds(5000), 1000), std::nullopt);
  EXPECT_EQ(shell("printf 123456789", milliseconds(2000), 10), "123456789");
}

}  // namespace
}  // namespace lanternfall

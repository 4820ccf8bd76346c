#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "fd.h"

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

TEST(HelperChannelTest, SpeaksLineByLine) {
  std::optional<HelperChannel> channel = HelperChannel::start(
      "/bin/sh", {"sh", "-c", "while read -r line; do echo \"got $line\"; done"},
      std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->sendLine("one"));
  EXPECT_TRUE(channel->sendLine("two"));
  EXPECT_EQ(channel->readLine(), "got one");
  EXPECT_EQ(channel->readLine(), "got two");
  EXPECT_FALSE(HelperChannel::start("/nonexistent/program", {"program"},
                                    std::chrono::steady_clock::now() + std::chrono::seconds(1)));
}

// Whether `pid` is gone, or only a zombie waiting for its new parent.
bool ended(pid_t pid) {
  const std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
}

TEST(HelperChannelTest, DeadlineEndsTheWaitAndTheHelperGoesWithItsChildren) {
  const auto start = std::chrono::steady_clock::now();
  pid_t grandchild = 0;
  {
    // It answers once, starts a process of its own that would outlive it, then never speaks.
    std::optional<HelperChannel> channel = HelperChannel::start(
        "/bin/sh", {"sh", "-c", "sleep 60 & echo $!; trap '' TERM HUP; exec sleep 60"},
        start + std::chrono::milliseconds(300));
    ASSERT_TRUE(channel);
    const std::optional<std::string> pid = channel->readLine();
    ASSERT_TRUE(pid);
    grandchild = std::stoi(*pid);
    EXPECT_EQ(channel->readLine(), std::nullopt);
    EXPECT_TRUE(channel->timedOut());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int i = 0; i < 100 && !ended(grandchild); ++i) ::usleep(10'000);
  EXPECT_TRUE(ended(grandchild));
}

}  // namespace
}  // namespace lanternfall

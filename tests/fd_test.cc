#include "fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e.h"

namespace lanternfall {
namespace {

TEST(FdTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
  // In a child, so the test's own descriptors stay as they are.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(1);
    ::close(2);
    fillStandardDescriptors();
    const auto target = readLink("/proc/self/fd/1");
    const int socket = ::dup(0);  // a descriptor opened later must not land on 0-2
    ::_exit(target == "/dev/null" && readLink("/proc/self/fd/2") == "/dev/null" && socket > 2 ? 0
                                                                                              : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FdTest, NonBlockingStdinIsWaitedFor) {
  e2e::FakeDesktop desktop({"--tcp", "0"});
  e2e::RunResult r = e2e::run({.args = {"--source", "gemini"},
                               .stdinData = R"({"hook_event_name":"AfterTool"})",
                               .nonBlockingStdin = true,
                               .stdinDelayMs = 300,
                               .env = {{"LANTERNFALL_PORT", std::to_string(desktop.ports()[0])}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"continue\":true}\n");
  EXPECT_EQ(desktop.records(1).size(), 1u);
}

TEST(FdTest, ReadToEndAndWriteAllMoveEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const std::string data(300'000, 'q');  // more than a pipe holds at once
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(writeEnd.get(), data));
    writeEnd.close();
  });
  EXPECT_EQ(readToEnd(readEnd.get()), data);
  writer.join();
  EXPECT_FALSE(readFile("/nonexistent/file").has_value());
  EXPECT_FALSE(readFile("/").has_value());  // a directory cannot be read
}

}  // namespace
}  // namespace lanternfall

#include "fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e.h"

namespace lanternfall {
namespace {

// `size` letters in no short cycle, so that a piece out of place shows.
std::string lettersOfLength(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  return text;
}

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
  // Files end within the first small buffer, exactly at its end, or go on through the large one.
  e2e::TempDir dir;
  for (const size_t size : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{70'000}}) {
    const std::string text = lettersOfLength(size);
    EXPECT_EQ(readFile(dir.write("f" + std::to_string(size), text)), text) << size;
  }
  EXPECT_FALSE(readFile("/nonexistent/file").has_value());
  EXPECT_FALSE(readFile("/").has_value());  // a directory cannot be read
}

TEST(FdTest, ReadInputTakesEveryByteOfPipesAndFilesOfAnySize) {
  // Large inputs are mapped ahead of the reads: a file's whole size at once, a pipe's a stretch
  // at a time. Sizes around the first buffer, the stretch and their doublings.
  const size_t sizes[] = {0, 1, 65'535, 65'536, 65'537, 262'144, 262'145, 300'001, 1'048'577};
  for (const size_t size : sizes) {
    const std::string data = lettersOfLength(size);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    std::thread writer([&] {
      EXPECT_TRUE(writeAll(writeEnd.get(), data));
      writeEnd.close();
    });
    const std::optional<Bytes> fromPipe = readInput(readEnd.get());
    writer.join();
    ASSERT_TRUE(fromPipe.has_value()) << size;
    EXPECT_TRUE(fromPipe->view() == data) << "pipe, " << size << " bytes";

    char path[] = "/tmp/fd_test.XXXXXX";
    Fd file(::mkstemp(path));
    ASSERT_TRUE(file);
    ::unlink(path);
    ASSERT_TRUE(writeAll(file.get(), data));
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    const std::optional<Bytes> fromFile = readInput(file.get());
    ASSERT_TRUE(fromFile.has_value()) << size;
    EXPECT_TRUE(fromFile->view() == data) << "file, " << size << " bytes";
  }
}

}  // namespace
}  // namespace lanternfall

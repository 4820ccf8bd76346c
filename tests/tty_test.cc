#include "tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace lanternfall {
namespace {

// tty_nr as Linux packs it: minor bits 0-7 and 20-31, major bits 8-19.
long long deviceNumber(long long major, long long minor) {
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffLL) << 12);
}

std::string statLine(const std::string& name, const std::string& ttyNr) {
  return "4242 (" + name + ") S 1 4242 4242 " + ttyNr + " 4242 4194304 100 0 0 0\n";
}

TEST(TtyTest, StatTtyNrGivesThePtsDevice) {
  struct Case {
    std::string stat;
    std::string want;
  } cases[] = {
      {statLine("bash", std::to_string(deviceNumber(136, 1))), "/dev/pts/1"},
      {statLine("a) b", std::to_string(deviceNumber(136, 1))), "/dev/pts/1"},
      {statLine("x) S 1 2 3 34817 (y", std::to_string(deviceNumber(136, 7))), "/dev/pts/7"},
      {statLine("bash", std::to_string(deviceNumber(136, 44))), "/dev/pts/44"},
      // Terminals above 255 keep their high minor bits.
      {statLine("bash", std::to_string(deviceNumber(136, 300))), "/dev/pts/300"},
      {statLine("bash", std::to_string(deviceNumber(136, 1 << 19))), "/dev/pts/524288"},
      {statLine("bash", "0"), ""},
      {statLine("bash", std::to_string(deviceNumber(4, 1))), ""},  // virtual console
      {statLine("bash", std::to_string(deviceNumber(137, 1))), ""},
      {statLine("bash", "+34817"), "/dev/pts/1"},
      {statLine("bash", "x34817"), ""},
      {"4242 (bash) S 1 2 3", ""},  // fewer than five fields
      {"4242 (bash)", ""},
      {"4242 (bash) ", ""},
      {"no parenthesis at all 34817", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ttyFromStat(c.stat), c.want) << c.stat;
}

TEST(TtyTest, ProcPrefersStandardInputOverStat) {
  e2e::TempDir proc;
  proc.write("7/stat", statLine("sh", std::to_string(deviceNumber(136, 300))));
  EXPECT_EQ(ttyFromProc(7, proc.path()), "/dev/pts/300");
  proc.write("7/fd/.keep", "");
  ASSERT_EQ(::symlink("/dev/pts/9", (proc.path() + "/7/fd/0").c_str()), 0);
  EXPECT_EQ(ttyFromProc(7, proc.path()), "/dev/pts/9");
  proc.write("8/fd/.keep", "");
  ASSERT_EQ(::symlink("pipe:[123]", (proc.path() + "/8/fd/0").c_str()), 0);
  EXPECT_EQ(ttyFromProc(8, proc.path()), "");  // no stat either
  EXPECT_EQ(ttyFromProc(9, proc.path()), "");
}

TEST(TtyTest, FdLinkCountsOnlyUnderDev) {
  e2e::TempDir dir;
  const std::string file = dir.write("f", "");
  int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(ttyFromFd(fd), "");
  ::close(fd);
  fd = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(ttyFromFd(fd), "/dev/null");
  ::close(fd);
  EXPECT_EQ(ttyFromFd(987654), "");
  // Pipes and sockets link to no path; a named pipe links to its own, which may be under /dev.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(ttyFromFd(ends[0]), "");
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  EXPECT_EQ(ttyFromFd(ends[0]), "");
  ::close(ends[0]);
  ::close(ends[1]);
  const std::string fifo = "/dev/shm/lanternfall-tty-test-" + std::to_string(::getpid());
  if (::mkfifo(fifo.c_str(), 0600) == 0) {
    fd = ::open(fifo.c_str(), O_RDWR);
    EXPECT_EQ(ttyFromFd(fd), fifo);
    ::close(fd);
    ::unlink(fifo.c_str());
  }
}

}  // namespace
}  // namespace lanternfall

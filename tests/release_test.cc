// The shipped program is one static executable: no program interpreter, no shared libraries, and
// it works inside an empty root, even without /proc or /dev.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "setup_kit.h"

namespace {

// An empty root holding only the static program (and what a test adds).
struct EmptyRoot {
  e2e::TempDir dir;
  EmptyRoot() {
    dir.write("lanternfall-hook", e2e::readFile(LANTERNFALL_STATIC_BIN));
    ::chmod((dir.path() + "/lanternfall-hook").c_str(), 0755);
  }
};

TEST(ReleaseTest, StaticProgramHasNoInterpreterOrDynamicSection) {
  const std::string elf = e2e::readFile(LANTERNFALL_STATIC_BIN);
  ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  memcpy(&header, elf.data(), sizeof header);
  ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  // Built for the machine the suite means to check, so a cross-architecture run cannot pass by
  // testing the host's binary.
  const std::map<std::string, Elf64_Half> machines = {{"x86_64", EM_X86_64},
                                                      {"aarch64", EM_AARCH64}};
  ASSERT_EQ(machines.count(LANTERNFALL_BIN_ARCH), 1u) << LANTERNFALL_BIN_ARCH;
  EXPECT_EQ(header.e_machine, machines.at(LANTERNFALL_BIN_ARCH)) << LANTERNFALL_BIN_ARCH;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    const size_t off = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    ASSERT_LE(off + sizeof ph, elf.size());
    memcpy(&ph, elf.data() + off, sizeof ph);
    EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "has a program interpreter";
    EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
  }
}

TEST(ReleaseTest, RunsAndForwardsInsideAnEmptyRoot) {
  if (!e2e::chrootWorks()) GTEST_SKIP() << "needs root and chroot() for an empty root";
  EmptyRoot root;
  e2e::RunResult r =
      e2e::run({.args = {"-v"}, .program = "/lanternfall-hook", .root = root.dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "lanternfall-hook 1.4.0\n");

  // No /proc, no /dev: the terminal is not found, and everything else still works.
  e2e::FakeDesktop desktop({"--unix", root.dir.path() + "/app.sock", "--reply", "{\"ok\":1}"});
  r = e2e::run({.args = {"--source", "gemini"},
                .stdinData = R"({"hook_event_name":"PermissionRequest"})",
                .env = {{"LANTERNFALL_SOCKET", "/app.sock"}},
                .program = "/lanternfall-hook",
                .root = root.dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":1}");
  EXPECT_EQ(r.err, "");
  auto records = desktop.records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"_tty\":null"), std::string::npos) << records[0];

  // The hook road and the status line write no file: the root, the only file system they see,
  // holds what it held before.
  r = e2e::run(
      {.args = {"--statusline"},
       .stdinData = R"({"session_id":"s","rate_limits":{"five_hour":{"used_percentage":1}}})",
       .env = {{"LANTERNFALL_SOCKET", "/app.sock"}, {"HOME", "/home"}},
       .program = "/lanternfall-hook",
       .root = root.dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(desktop.records(2).size(), 2u);
  EXPECT_EQ(kit::listDir(root.dir.path()),
            (std::vector<std::string>{"app.sock", "lanternfall-hook"}));

  // Setup outside any container says so and writes nothing.
  r = e2e::run({.args = {"--setup"},
                .env = {{"HOME", "/home"}},
                .program = "/lanternfall-hook",
                .root = root.dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✗ Not running inside a container"), std::string::npos) << r.out;
}

}  // namespace

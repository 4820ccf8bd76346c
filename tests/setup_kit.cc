#include "setup_kit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shell.h"

namespace kit {

namespace {

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  const std::string data = e2e::readFile(from);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  if (fd >= 0) ::close(fd);
  return ok && !data.empty();
}

}  // namespace

std::string dataFile(const std::string& name) {
  return e2e::readFile(std::string(SOURCE_DIR) + "/tests/data/setup/" + name);
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

lanternfall::json::Value jsonValue(const std::string& text) {
  std::optional<lanternfall::json::Value> value = lanternfall::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : lanternfall::json::Value();
}

Outcome inChild(const std::function<bool()>& body, const ChildOptions& options) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::umask(options.umask);
    if (options.prepare && !options.prepare()) ::_exit(kSkipped);
    if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
      ::_exit(kSkipped);
    }
    ::_exit(body() ? 0 : 1);
  }
  ::close(fds[1]);
  Outcome outcome;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) outcome.out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

ContainerRoot::ContainerRoot() {
  write("etc/nsswitch.conf", "hosts: files\n");
  write("etc/hosts", "127.0.0.1 localhost\n");
  ::mkdir(path("home").c_str(), 0755);
  ::mkdir(path("home/u").c_str(), 0755);
  ::mkdir(path("bin").c_str(), 0755);
  EXPECT_TRUE(copyFile(LANTERNFALL_STATIC_BIN, path("bin/lanternfall-hook"), 0755));
}

void ContainerRoot::mkdir(const std::string& rel) const {
  EXPECT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel;
}

void ContainerRoot::executable(const std::string& rel) const {
  write(rel, "#!/bin/sh\n");
  EXPECT_EQ(::chmod(path(rel).c_str(), 0755), 0);
}

void ContainerRoot::resolvable(const std::string& name) const {
  write("etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + name + "\n");
}

void ContainerRoot::shell() const {
  if (::access(path("bin/busybox").c_str(), X_OK) == 0) return;
  EXPECT_TRUE(copyFile("/bin/busybox", path("bin/busybox"), 0755));
  EXPECT_EQ(::symlink("busybox", path("bin/sh").c_str()), 0);
}

void ContainerRoot::agentClis() const {
  write("home/u/.claude/settings.json", dataFile("claude-settings.jsonc"));
  write("home/u/.codex/hooks.json", dataFile("codex-hooks.jsonc"));
  write("home/u/.gemini/settings.json",
        "{\n  // Gemini CLI\n  \"theme\": \"Dracula\",\n  \"hooks\": {},\n}\n");
}

e2e::RunResult ContainerRoot::run(std::vector<std::string> args, Env env, bool mountProc) const {
  env.emplace("HOME", "/home/u");
  env.emplace("PATH", "/bin");
  e2e::RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.timeoutSeconds = 20;
  options.program = "/bin/lanternfall-hook";
  options.root = dir_.path();
  options.mountProc = mountProc;
  return e2e::run(options);
}

e2e::RunResult ContainerRoot::hook(const std::string& command, const std::string& payload,
                                   Env env) const {
  const std::optional<lanternfall::ShellCommand> parsed = lanternfall::parseShellCommand(command);
  EXPECT_TRUE(parsed && !parsed->words.empty()) << command;
  if (!parsed || parsed->words.empty()) return {};
  for (const auto& [name, value] : parsed->assignments) env[name] = value;
  env.emplace("HOME", "/home/u");
  env.emplace("PATH", "/bin");
  e2e::RunOptions options;
  options.program = parsed->words[0];
  options.args.assign(parsed->words.begin() + 1, parsed->words.end());
  options.stdinData = payload;
  options.env = std::move(env);
  options.timeoutSeconds = 20;
  options.root = dir_.path();
  return e2e::run(options);
}

PlainHome::PlainHome() {
  ::mkdir(path("home").c_str(), 0755);
  ::mkdir(path("bin").c_str(), 0755);
}

std::string PlainHome::home(const std::string& rel) const {
  return rel.empty() ? path("home") : path("home/" + rel);
}

std::string PlainHome::write(const std::string& rel, const std::string& content) const {
  return dir_.write("home/" + rel, content);
}

void PlainHome::mkdir(const std::string& rel) const {
  EXPECT_EQ(::mkdir(home(rel).c_str(), 0755), 0) << rel;
}

void PlainHome::executable(const std::string& name) const {
  dir_.write("bin/" + name, "#!/bin/sh\n");
  EXPECT_EQ(::chmod(path("bin/" + name).c_str(), 0755), 0);
}

e2e::RunResult PlainHome::run(std::vector<std::string> args, Env env) const {
  env.emplace("HOME", home());
  env.emplace("PATH", path("bin"));
  e2e::RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.timeoutSeconds = 20;
  return e2e::run(options);
}

std::string defaultRouteVia(const std::string& gateway) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, gateway.c_str(), &address), 1) << gateway;
  uint32_t word = 0;
  std::memcpy(&word, &address.s_addr, sizeof word);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", word);
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
         "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
         "eth0\t00000000\t" +
         std::string(hex) + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

std::string codexNotTrusted(const std::string& hooksPath, const std::string& reason) {
  return "⚠ Codex: the hooks written here are not trusted yet (" + reason +
         ")\n  Codex skips them until then: start codex here, enter /hooks and trust the 6 hooks "
         "of " +
         hooksPath + "\n";
}

std::string codexTrustKept(const std::string& reason) {
  return "⚠ Codex: its trust in the removed hooks was not withdrawn (" + reason +
         "); those entries name only hooks that are gone\n";
}

std::string programPath() {
  char* resolved = ::realpath(LANTERNFALL_BIN, nullptr);
  std::string path = resolved != nullptr ? resolved : LANTERNFALL_BIN;
  ::free(resolved);
  return path;
}

}  // namespace kit

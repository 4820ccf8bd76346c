#include "main.h"

#include <unistd.h>

#include <cstdlib>

#include "codex.h"
#include "fd.h"
#include "forward.h"
#include "setup.h"

namespace lanternfall {

std::string flagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

int runMain(int argc, char** argv) {
  fillStandardDescriptors();
  ignoreSigpipe();
  loadCodexHookSpecs();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  for (const std::string& arg : args) {
    if (arg == "-v" || arg == "--version") {
      writeAll(STDOUT_FILENO, std::string("lanternfall-hook ") + kVersion + "\n");
      return 0;
    }
    if (arg == "--setup") return runSetup(argc > 0 ? argv[0] : "");
    if (arg == "--statusline") return runStatusline(args);
  }
  return runForward(args);
}

}  // namespace lanternfall

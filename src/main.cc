#include "main.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "doctor.h"
#include "fd.h"
#include "forward.h"
#include "setup.h"
#include "statusline.h"
#include "uninstall.h"
#include "usage.h"
#include "version.h"

namespace lanternfall {

namespace {

using ModeRunner = int (*)(const std::vector<std::string>& args, const std::string& argv0);

int printVersion(const std::vector<std::string>&, const std::string&) {
  writeAll(STDOUT_FILENO, std::string("lanternfall-hook ") + kVersion + "\n");
  return 0;
}

// The mode flags, matched whole; the first one anywhere on the line wins. Without one, the
// process forwards a hook event.
constexpr struct {
  std::string_view flag;
  ModeRunner run;
} kModes[] = {
    {"-v", printVersion},
    {"--version", printVersion},
    {"--setup", [](const std::vector<std::string>& args,
                   const std::string& argv0) { return runSetup(args, argv0); }},
    {"--statusline",
     [](const std::vector<std::string>& args, const std::string&) { return runStatusline(args); }},
    {"--uninstall",
     [](const std::vector<std::string>& args, const std::string&) { return runUninstall(args); }},
    {"--doctor", runDoctor},
    // No agent CLI passes these to a hook, so asking for help never costs an event.
    {"-h", [](const std::vector<std::string>&, const std::string&) { return printUsage(); }},
    {"--help", [](const std::vector<std::string>&, const std::string&) { return printUsage(); }},
};

}  // namespace

int runMain(int argc, char** argv) {
  // The heap grows once for all of an event's buffers and is not given back before the exit
  // that frees it anyway: every call on the kernel costs, most on virtual machines.
  (void)::mallopt(M_TOP_PAD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  fillStandardDescriptors();
  ignoreSigpipe();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string argv0 = argc > 0 ? argv[0] : "";
  for (const std::string& arg : args) {
    for (const auto& mode : kModes) {
      if (arg == mode.flag) return mode.run(args, argv0);
    }
  }
  return runForward(args);
}

}  // namespace lanternfall

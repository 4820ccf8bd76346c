#include "usage.h"

#include <unistd.h>

#include "fd.h"

namespace lanternfall {

// Kept to one screen: the man page and the README say the rest.
const std::string_view kUsage =
    "Usage: lanternfall-hook [--source NAME] [--host NAME] < PAYLOAD\n"
    "       lanternfall-hook MODE [OPTION]...\n"
    "Relays AI coding-agent hook events to the Lanternfall desktop app.\n"
    "\n"
    "With no mode, the hook event on stdin goes to the app (agent CLIs run this):\n"
    "  --source NAME       the agent CLI: claude, codex, gemini, cursor, droid\n"
    "  --host NAME         the SSH host's name the app shows\n"
    "Modes:\n"
    "  --setup             write the hook commands into each installed agent CLI\n"
    "    --host NAME       on an SSH host, under this name\n"
    "    --exit-zero       exit 0 even when setup cannot go on (container start-up)\n"
    "  --uninstall         remove this program's hooks from every agent CLI\n"
    "  --doctor [--json]   explain where an event would go and which CLIs run this\n"
    "  --statusline        relay Claude Code's status-line rate limits to the app\n"
    "    --wrap CMD        run your own status-line command CMD and relay beside it\n"
    "  -v, --version       print the version\n"
    "  -h, --help          print this help\n"
    "Environment:\n"
    "  LANTERNFALL_PORT    the app's TCP port (17891)\n"
    "  LANTERNFALL_PORTS   several ports, comma-separated, each sent every event\n"
    "  LANTERNFALL_HOST    the host TCP connects to (127.0.0.1)\n"
    "  LANTERNFALL_SOCKET  the app's socket (~/.lanternfall/run/lanternfall.sock)\n"
    "  CODEX_HOME          Codex's home (~/.codex)\n"
    "\n"
    "More: man lanternfall-hook, and README.md (in the source, and in\n"
    "share/doc/lanternfall-hook of the .deb and .tar.gz packages).\n";

int printUsage() {
  writeAll(STDOUT_FILENO, kUsage);
  return 0;
}

}  // namespace lanternfall

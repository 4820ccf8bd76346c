// A lasting copy of this program for setup run through npx, whose temporary cache npm may clear
// at any time: ~/.local/bin/lanternfall-hook, which the hooks then name.
#ifndef LANTERNFALL_SELF_INSTALL_H_
#define LANTERNFALL_SELF_INSTALL_H_

#include <string>
#include <string_view>

namespace lanternfall {

/// Whether `executable` lies in npx's cache: one of its directories is named "_npx".
bool inNpxCache(std::string_view executable);
/// Where setup keeps its copy for the home directory `home`: ~/.local/bin/lanternfall-hook.
std::string localCopyPath(const std::string& home);
/// Whether `dir` is one of the absolute directories of the search path `path`.
bool onSearchPath(const std::string& dir, std::string_view path);

/// What became of the copy.
struct CopyOutcome {
  enum class State {
    kInstalled,  // there was none
    kReplaced,   // there was one with other bytes (or a link to one)
    kUpToDate,   // it holds these bytes already and is left as it is
    kFailed,     // nothing changed; `reason` says why
  };
  State state = State::kFailed;
  std::string reason;
};
/// Makes `target` an executable file holding `bytes`, mode 0755: written to a new file beside
/// it, synced and renamed over it, its directory created where missing. A regular file (or a
/// link to one) that holds `bytes` already is left alone; a link is replaced, never written
/// through; a directory or any other kind of file stays and fails.
CopyOutcome installCopy(const std::string& bytes, const std::string& target);

/// For setup: the executable the hook commands name. The running `executable` itself, unless it
/// runs from npx's cache: then its copy in ~/.local/bin, installed first and reported on stdout
/// (with how to put that directory on PATH when it is not there); when the copy cannot be made,
/// `executable` still, with the reason and what to do.
std::string executableForHooks(const std::string& home, const std::string& executable);

/// For uninstall: says on stdout that the copy in ~/.local/bin stays, when there is one.
void sayLocalCopyStays(const std::string& home);

}  // namespace lanternfall

#endif  // LANTERNFALL_SELF_INSTALL_H_

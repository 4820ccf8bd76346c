// --uninstall: takes back what setup wrote, from every agent CLI's settings files.
#ifndef LANTERNFALL_UNINSTALL_H_
#define LANTERNFALL_UNINSTALL_H_

#include <string>
#include <vector>

namespace lanternfall {

/// Removes this program's hooks from every settings file setup writes, reporting on stdout; 0
/// when every file looked at ends without them, 1 otherwise.
int runUninstall(const std::vector<std::string>& args);

}  // namespace lanternfall

#endif  // LANTERNFALL_UNINSTALL_H_

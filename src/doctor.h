// --doctor: what would happen to a hook event here, and why.
#ifndef LANTERNFALL_DOCTOR_H_
#define LANTERNFALL_DOCTOR_H_

#include <string>
#include <vector>

namespace lanternfall {

/// Reports this program, where it runs, where a hook event would be delivered and which agent
/// CLIs run this program; with "--json" one JSON object instead. Writes no file and sends no
/// record. 0 when an event would reach the desktop app and at least one agent CLI is fully
/// configured with a command that runs; 1 otherwise.
int runDoctor(const std::vector<std::string>& args, const std::string& argv0);

}  // namespace lanternfall

#endif  // LANTERNFALL_DOCTOR_H_

// The doctor's report for programs (--json): one indented JSON object.
#ifndef LANTERNFALL_DOCTOR_JSON_H_
#define LANTERNFALL_DOCTOR_JSON_H_

#include <string>

#include "doctor_findings.h"

namespace lanternfall {

/// The JSON report with its final line feed.
std::string jsonReport(const Findings& findings);

}  // namespace lanternfall

#endif  // LANTERNFALL_DOCTOR_JSON_H_

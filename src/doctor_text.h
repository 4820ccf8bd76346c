// The doctor's report for people: sections of lines, marks at the left.
#ifndef LANTERNFALL_DOCTOR_TEXT_H_
#define LANTERNFALL_DOCTOR_TEXT_H_

#include <string>

#include "doctor_findings.h"

namespace lanternfall {

/// The whole text report, from its title to the closing verdict.
std::string textReport(const Findings& findings);

}  // namespace lanternfall

#endif  // LANTERNFALL_DOCTOR_TEXT_H_

#include "doctor.h"

#include <unistd.h>

#include <algorithm>

#include "doctor_findings.h"
#include "doctor_json.h"
#include "doctor_text.h"
#include "fd.h"

namespace lanternfall {

int runDoctor(const std::vector<std::string>& args, const std::string& argv0) {
  const Findings findings = examine(args, argv0);
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  writeAll(STDOUT_FILENO, asJson ? jsonReport(findings) : textReport(findings));
  return findings.ok ? 0 : 1;
}

}  // namespace lanternfall

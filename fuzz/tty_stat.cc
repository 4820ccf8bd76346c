// The /proc/<pid>/stat parsing behind terminal detection: any text gives either nothing or a
// pts device path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tty.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stat(reinterpret_cast<const char*>(data), size);
  const std::string tty = lanternfall::ttyFromStat(stat);
  if (!tty.empty() && tty.rfind("/dev/pts/", 0) != 0) abort();
  return 0;
}

#include "setup.h"

namespace lanternfall {

// TODO(setup): placeholder until setup lands.
int runSetup(const std::string&) { return 1; }

}  // namespace lanternfall

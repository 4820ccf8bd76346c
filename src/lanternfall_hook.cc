#include <cstdlib>

#include "main.h"

// _Exit: fan-out tasks may still be running, and they must not see static objects torn down.
int main(int argc, char** argv) { std::_Exit(lanternfall::runMain(argc, argv)); }

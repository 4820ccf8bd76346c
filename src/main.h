// The entry point: mode selection over the command line.
#ifndef LANTERNFALL_MAIN_H_
#define LANTERNFALL_MAIN_H_

namespace lanternfall {

/// Builds the start-up tables, picks the mode and returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace lanternfall

#endif  // LANTERNFALL_MAIN_H_

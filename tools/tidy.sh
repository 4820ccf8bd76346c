#!/usr/bin/env bash
# Runs clang-tidy (configuration in .clang-tidy) over every source file, one file per run.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/debug/compile_commands.json ]] || cmake --preset debug >/dev/null
status=0
for f in src/*.cc; do
  # The build passes GCC-only warning flags that clang does not know.
  clang-tidy --quiet -p build/debug --extra-arg=-Wno-unknown-warning-option "$f" 2>/dev/null || status=1
done
exit $status

#!/usr/bin/env bash
# Per-event cost of the relay against the floor (a minimal static C program that only reads
# stdin, connects to a Unix socket and writes): median wall time with fork+exec, peak RSS, and
# user-space instruction counts from callgrind (stable on a noisy machine).
#   bench/startup_bench.sh [RUNS]      (run from the repository root; builds what it needs)
set -euo pipefail
runs=${1:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
gcc -O2 -static -o "$work/floor_relay" "$root/bench/floor_relay.c"
gcc -O2 -o "$work/spawn_timer" "$root/bench/spawn_timer.c"
relay="$root/build/release/lanternfall-hook"
desktop="$root/build/release/fake-desktop"

# A realistic ~2 KB payload, and a 1 MiB one.
python3 - "$work" "$root/tests/data/fixtures/claude/PermissionRequest.json" <<'PY'
import json, sys
base = json.load(open(sys.argv[2]))
base["hook_event_name"] = "PostToolUse"
base["tool_response"] = {"stdout": "PASS src/login.test.ts\n" * 60, "stderr": "", "interrupted": False}
small = json.dumps(base)
open(sys.argv[1] + "/small.json", "w").write(small)
base["tool_response"]["stdout"] = "x" * (1 << 20)
open(sys.argv[1] + "/large.json", "w").write(json.dumps(base))
print(f"payloads: {len(small)} bytes and {len(json.dumps(base))} bytes")
PY

"$desktop" --unix "$work/app.sock" --out /dev/null >/dev/null &
"$desktop" --tcp 0 --tcp 0 --tcp 0 --out /dev/null >"$work/tcp.txt" &
sleep 0.3
ports=$(awk '/^tcp/{printf "%s%s", sep, $2; sep=","}' "$work/tcp.txt")
export LANTERNFALL_SOCKET="$work/app.sock"

count() {  # user-space instructions of one run
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/{print $4}'
}

for size in small large; do
  echo "== ${size} payload over the Unix socket, $runs runs each, interleaved"
  "$work/spawn_timer" "$runs" "$work/$size.json" "$work/floor_relay" -- "$relay" --source claude
  echo "  instructions: floor $(count "$work/floor_relay" <"$work/$size.json"), relay $(count "$relay" --source claude <"$work/$size.json")"
done

echo "== small payload, fan-out to three TCP ports ($ports), $runs runs"
LANTERNFALL_PORTS=$ports "$work/spawn_timer" "$runs" "$work/small.json" "$work/floor_relay" -- "$relay" --source claude
echo "  instructions: relay $(LANTERNFALL_PORTS=$ports count "$relay" --source claude <"$work/small.json")"

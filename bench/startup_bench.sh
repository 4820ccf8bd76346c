#!/usr/bin/env bash
# Per-event cost of the relay against the floor (a minimal static C program that only reads
# stdin, connects and writes): median wall time with fork+exec, peak RSS, and user-space
# instruction counts from callgrind (stable on a noisy machine).
#   bench/startup_bench.sh [RUNS]      (run from the repository root; builds what it needs)
# Cases: a 2 KB event, a 1 MiB event of one plain string, a 1 MiB and a 100 KB tool result and a
# 1 MiB file read over the Unix socket; the 2 KB event over loopback TCP to one port, and fanned
# out to three ports.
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

# The payloads: bench/payloads.py says what each holds.
python3 "$root/bench/payloads.py" "$work" "$root/tests/data/fixtures/claude/PermissionRequest.json"

"$desktop" --unix "$work/app.sock" --out /dev/null >/dev/null &
"$desktop" --tcp 0 --out /dev/null >"$work/tcp1.txt" &
"$desktop" --tcp 0 --tcp 0 --tcp 0 --out /dev/null >"$work/tcp3.txt" &
sleep 0.3
port=$(awk '/^tcp/{print $2}' "$work/tcp1.txt")
ports=$(awk '/^tcp/{printf "%s%s", sep, $2; sep=","}' "$work/tcp3.txt")
export LANTERNFALL_SOCKET="$work/app.sock"

count() {  # user-space instructions of one run
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/{print $4}'
}

for size in small large tool tool100k read; do
  echo "== ${size} payload over the Unix socket, $runs runs each, interleaved"
  "$work/spawn_timer" "$runs" "$work/$size.json" "$work/floor_relay" -- "$relay" --source claude
  echo "  instructions: floor $(count "$work/floor_relay" <"$work/$size.json"), relay $(count "$relay" --source claude <"$work/$size.json")"
done

echo "== small payload over loopback TCP to one port ($port), $runs runs each, interleaved"
(
  export LANTERNFALL_SOCKET="$work/none.sock" LANTERNFALL_PORT=$port FLOOR_TCP_PORT=$port
  "$work/spawn_timer" "$runs" "$work/small.json" "$work/floor_relay" -- "$relay" --source claude
  echo "  instructions: floor $(count "$work/floor_relay" <"$work/small.json"), relay $(count "$relay" --source claude <"$work/small.json")"
)

echo "== small payload, fan-out to three TCP ports ($ports), $runs runs each, interleaved (floor: the same three ports in turn)"
(
  export LANTERNFALL_PORTS=$ports FLOOR_TCP_PORTS=$ports
  "$work/spawn_timer" "$runs" "$work/small.json" "$work/floor_relay" -- "$relay" --source claude
  echo "  instructions: floor $(count "$work/floor_relay" <"$work/small.json"), relay $(count "$relay" --source claude <"$work/small.json")"
)

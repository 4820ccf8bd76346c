#!/usr/bin/env bash
# The per-event cost guard that CI runs: the user-space instructions of the release binary on
# three hook events (the benchmark's 2 KB event, its 100 KB tool result and its 1 MiB tool
# result, over the Unix socket), each held to its bound in bench/instruction-bounds.txt.
# Callgrind counts instructions, not time, so the figures hold on a busy machine; wall time is
# never judged here. Exits 1 when a count is over its bound.
#   bench/instruction_gate.sh [RELAY]            (default build/release/lanternfall-hook)
#   bench/instruction_gate.sh --measure [RELAY]  the counts, and bounds 15% above them
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
measure=false
if [[ ${1:-} == --measure ]]; then
  measure=true
  shift
fi
relay=$(realpath "${1:-$root/build/release/lanternfall-hook}")
bounds=$root/bench/instruction-bounds.txt
# The bounds are counts of the x86-64 build; another machine's code has other counts.
if [[ $(uname -m) != x86_64 ]]; then
  echo "instruction_gate: the bounds are for x86-64, not $(uname -m)" >&2
  exit 1
fi
for tool in valgrind python3; do
  command -v "$tool" >/dev/null || { echo "instruction_gate: needs $tool" >&2; exit 1; }
done
[[ -x $relay ]] || { echo "instruction_gate: no relay at $relay" >&2; exit 1; }
desktop=$(dirname "$relay")/fake-desktop
[[ -x $desktop ]] || { echo "instruction_gate: no fake-desktop beside $relay" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
python3 "$root/bench/payloads.py" "$work" "$root/tests/data/fixtures/claude/PermissionRequest.json" \
  >/dev/null
"$desktop" --unix "$work/app.sock" --out /dev/null >/dev/null &
for _ in $(seq 50); do [[ -S $work/app.sock ]] && break; sleep 0.1; done

# One event's count, the least of three runs, in an environment of its own so that nothing of
# the caller's (variables, terminal) changes what the relay does.
count() {
  local best=""
  for _ in 1 2 3; do
    local n
    n=$(env -i PATH=/usr/bin:/bin HOME="$work" LANTERNFALL_SOCKET="$work/app.sock" \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$relay" --source claude \
      <"$work/$1.json" 2>&1 >/dev/null | awk '/Collected/{print $4}')
    [[ -n $n ]] || { echo "instruction_gate: callgrind counted nothing for $1" >&2; exit 1; }
    [[ -z $best || $n -lt $best ]] && best=$n
  done
  echo "$best"
}

events="small tool100k tool"
if $measure; then
  for event in $events; do
    n=$(count "$event")
    echo "$event $n bound $(( (n * 115 / 100 + 99) / 100 * 100 ))"
  done
  exit 0
fi

failed=0
printf '%-9s %12s %12s %7s\n' event instructions bound used
for event in $events; do
  bound=$(awk -v e="$event" '$1 == e {print $2}' "$bounds")
  [[ -n $bound ]] || { echo "instruction_gate: no bound for $event in $bounds" >&2; exit 1; }
  n=$(count "$event")
  verdict=""
  if (( n > bound )); then
    verdict="  over its bound"
    failed=1
  fi
  printf '%-9s %12d %12d %6d%%%s\n' "$event" "$n" "$bound" $(( n * 100 / bound )) "$verdict"
done
if (( failed )); then
  echo "instruction_gate: a hook event costs more instructions than its bound in" \
    "bench/instruction-bounds.txt (ARCHITECTURE.md says when moving a bound is honest)" >&2
fi
exit "$failed"

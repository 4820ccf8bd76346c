#!/usr/bin/env bash
# Writes tools/link-order.txt: the functions and data the common roads of one event use, in the
# order they are first used. The release link places them together, so an event touches a few
# pages of the program rather than a few in every part of it. Run after changing the hook path;
# a stale list costs only locality, never correctness. Needs valgrind and python3.
#   tools/link_order.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$root/tests/data/fixtures"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The release build's code, unstripped, without an order of its own.
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DLANTERNFALL_TESTS=OFF -DLANTERNFALL_STATIC=ON \
  -DLANTERNFALL_LINK_ORDER=OFF -DLANTERNFALL_STRIP=OFF >/dev/null
cmake --build "$work/build" >/dev/null
relay="$work/build/lanternfall-hook"
desktop="$work/build/fake-desktop"

"$desktop" --unix "$work/app.sock" --out /dev/null >/dev/null &
"$desktop" --tcp 0 --tcp 0 --out /dev/null --reply '{"ok":1}' >"$work/tcp.txt" &
sleep 0.3
ports=$(awk '/^tcp/{printf "%s%s", sep, $2; sep=","}' "$work/tcp.txt")
trace() {  # memory trace of one run; $1: stdin file, rest: environment and arguments
  local input=$1; shift
  env HOME="$work" LANTERNFALL_SOCKET="$work/app.sock" "$@" \
    valgrind --tool=lackey --trace-mem=yes --log-file="$work/trace.%p" "$relay" \
    "${args[@]}" <"$input" >/dev/null 2>&1 || true
}
# Most used first: a Claude event over the socket, then TCP, fan-out, the other sources and the
# status line.
args=(--source claude); trace "$fixtures/claude/PostToolUse.json"
args=(--source claude); trace "$fixtures/claude/PostToolUse.json" LANTERNFALL_SOCKET=/nonexistent \
  LANTERNFALL_PORT="${ports%%,*}"
args=(--source gemini); trace "$fixtures/claude/PermissionRequest.json" LANTERNFALL_PORTS="$ports"
args=(--source codex); trace "$fixtures/codex/Stop.json"
args=(--source cursor); trace "$fixtures/cursor/beforeShellExecution.json"
args=(--statusline); trace "$fixtures/claude/statusline-input.json"
# Last, a heavy event: a tool result with escapes, non-ASCII text and < > & in long strings and
# in a patch of short ones.
python3 - "$fixtures/claude/PostToolUse.json" >"$work/heavy.json" <<'PY'
import json, sys
event = json.load(open(sys.argv[1]))
line = '\tout.push(`<li class="${a.kind}">${esc(b)}</li>`); // \u00fcbersicht \u2014 \u9805 "q" \\ &\n'
event["tool_response"] = {"originalFile": line * 800, "structuredPatch": [
    {"oldStart": i, "oldLines": 2, "newStart": i, "newLines": 3, "lines": ["+" + line, "-x"]}
    for i in range(200)]}
print(json.dumps(event, ensure_ascii=False, separators=(",", ":")))
PY
args=(--source claude); trace "$work/heavy.json"

python3 - "$relay" "$root/tools/link-order.txt" "$work"/trace.* <<'PY'
import bisect, glob, os, re, subprocess, sys
relay, out, traces = sys.argv[1], sys.argv[2], sorted(sys.argv[3:], key=os.path.getmtime)
symbols = []
for line in subprocess.run(["nm", "-S", "--defined-only", relay],
                           capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 4 and f[2] in "tTwWrRdDbB":
        symbols.append((int(f[0], 16), max(int(f[1], 16), 1), f[3]))
symbols.sort()
starts = [s[0] for s in symbols]
order, seen = [], set()
access = re.compile(r"^ ?[ILSM]\s+([0-9a-f]+),")
for path in traces:
    for line in open(path):
        m = access.match(line)
        if not m:
            continue
        a = int(m.group(1), 16)
        i = bisect.bisect_right(starts, a) - 1
        if i >= 0 and a < starts[i] + symbols[i][1] and symbols[i][2] not in seen:
            seen.add(symbols[i][2])
            order.append(symbols[i][2])
with open(out, "w") as f:
    f.write("# Written by tools/link_order.sh: functions and data of the hook path in the order\n")
    f.write("# an event first uses them, for the release link (lld --symbol-ordering-file).\n")
    f.write("\n".join(order) + "\n")
print(f"{len(order)} symbols in {out}")
PY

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
  # Output to pipes, and a parent reading a pipe, as under an agent: the terminal is then looked
  # up through the parent's status.
  : | (env HOME="$work" LANTERNFALL_SOCKET="$work/app.sock" "$@" \
    valgrind --tool=lackey --trace-mem=yes --log-file="$work/trace.%p" "$relay" \
    "${args[@]}" <"$input" 2>&1 | cat >/dev/null) || true
}
# The benchmark's payloads: its 100 KB tool result is a heavy event as agents send them, escapes,
# non-ASCII text and < > & in long strings, and a patch of hunks alike in shape; its 1 MiB event
# takes the road of large buffers and of a socket that fills.
python3 "$root/bench/payloads.py" "$work" "$fixtures/claude/PermissionRequest.json" >/dev/null
# Most used first: Claude events over the socket, small, heavy and large; then TCP, fan-out, the
# other sources and the status line.
args=(--source claude); trace "$fixtures/claude/PostToolUse.json"
args=(--source claude); trace "$work/tool100k.json"
args=(--source claude); trace "$work/large.json"
args=(--source claude); trace "$fixtures/claude/PostToolUse.json" LANTERNFALL_SOCKET=/nonexistent \
  LANTERNFALL_PORT="${ports%%,*}"
args=(--source gemini); trace "$fixtures/claude/PermissionRequest.json" LANTERNFALL_PORTS="$ports"
args=(--source codex); trace "$fixtures/codex/Stop.json"
args=(--source cursor); trace "$fixtures/cursor/beforeShellExecution.json"
args=(--statusline); trace "$fixtures/claude/statusline-input.json"

python3 - "$relay" "$root/tools/link-order.txt" "$work"/trace.* <<'PY'
import bisect, glob, os, re, subprocess, sys
relay, out, traces = sys.argv[1], sys.argv[2], sorted(sys.argv[3:], key=os.path.getmtime)
symbols, unsized = [], []
for line in subprocess.run(["nm", "-S", "--defined-only", relay],
                           capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 4 and f[2] in "tTwWrRdDbB":
        symbols.append((int(f[0], 16), max(int(f[1], 16), 1), f[3]))
    elif len(f) == 3 and f[1] in "tT":  # the C runtime's code has no size: it runs to the next
        unsized.append((int(f[0], 16), f[2]))
names = {s[2] for s in symbols} | {u[1] for u in unsized}
starts = sorted({s[0] for s in symbols} | {u[0] for u in unsized})
for address, name in unsized:
    following = starts[bisect.bisect_right(starts, address)] if address < starts[-1] else address + 1
    symbols.append((address, following - address, name))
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
# What every start runs but valgrind does not show: without a vDSO there, the C library's look-up
# of the vDSO's symbols; and it reads the cache sizes the way of the processor's maker.
unseen = [s for s in ("_dl_new_object", "calloc", "_dl_setup_hash", "_dl_add_to_namespace_list",
                      "_dl_lookup_symbol_x", "do_lookup_x", "check_match", "__strcmp_avx2",
                      "handle_amd", "handle_zhaoxin") if s in names and s not in seen]
at = order.index("_dl_non_dynamic_init") + 1 if "_dl_non_dynamic_init" in order else 0
order[at:at] = unseen
seen.update(unseen)
# The C library picks its string functions by processor as it starts, and valgrind offers no
# AVX-512: each variant traced brings its AVX-512 siblings, for the machines that pick those.
variant = re.compile(r"^(__\w+?)_avx2?(_\w+)?$")
for name in list(order):
    if m := variant.match(name):
        siblings = [s for s in (f"{m.group(1)}_{v}{m.group(2) or ''}" for v in ("evex", "avx512"))
                    if s in names and s not in seen]
        at = order.index(name) + 1
        order[at:at] = siblings
        seen.update(siblings)
with open(out, "w") as f:
    f.write("# Written by tools/link_order.sh: functions and data of the hook path in the order\n")
    f.write("# an event first uses them, for the release link (lld --symbol-ordering-file).\n")
    f.write("\n".join(order) + "\n")
print(f"{len(order)} symbols in {out}")
PY

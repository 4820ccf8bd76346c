#!/usr/bin/env bash
# Cost of the Cursor and Codex file lookups on large files against tiny ones: median wall time of
# one forward (fork+exec included, cases interleaved), the difference, and peak RSS.
#   bench/adapt_bench.sh [BUILD_DIR [FAKE_DESKTOP]]   (default build/release and its fake-desktop)
# Build first: cmake --preset release -B build/adapt-release && cmake --build build/adapt-release
# Cases:
#   cursor stop   1 GiB agent transcript whose last line is the answer, vs a six-line one
#   codex title   session index whose 1 MiB tail is walked to its first line, vs the small index
#   codex turn    transcript whose turn_context line is the first whole line of its 1 MiB tail
# Needs about 1.1 GiB free under TMPDIR.
set -euo pipefail
build=${1:-build/release}
relay="$build/lanternfall-hook"
desktop=${2:-$build/fake-desktop}
runs=${RUNS:-50}
for f in "$relay" "$desktop"; do
  [[ -x $f ]] || { echo "missing $f (build the release binary first)" >&2; exit 1; }
done
relay=$(cd "$(dirname "$relay")" && pwd)/$(basename "$relay")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

tail_limit=1048576
thread=019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b
turn=019a2b3c-5e6f-7a80-9b0c-1d2e3f4a5b6c
conversation=c2b8d7e4-5a1f-4e0b-9c3d-7f6a2b1e9d04
answer='{"role":"assistant","message":{"content":[{"type":"text","text":"The header is now sticky on scroll."},{"type":"tool_use","name":"Edit","input":{"path":"src/Header.tsx"}},{"type":"text","text":"I also raised its z-index."}]}}'

# ---- Cursor: HOME/.cursor/projects/<slug>/agent-transcripts/<id>/<id>.jsonl ----
cursor_transcript() {  # HOME
  local dir="$1/.cursor/projects/home-dev-my-app/agent-transcripts/$conversation"
  mkdir -p "$dir"
  echo "$dir/$conversation.jsonl"
}
# About 1 MiB of real-shaped conversation, repeated to 1 GiB, then the answer.
awk 'BEGIN {
  pad = sprintf("%0400d", 0); gsub(/0/, "lorem ", pad)
  for (i = 0; i < 700; i++) {
    printf "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"<user_query>\\nStep %d: %s\\n</user_query>\"}]}}\n", i, substr(pad, 1, 300)
    printf "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Working on step %d. %s\"},{\"type\":\"tool_use\",\"name\":\"Read\",\"input\":{\"path\":\"src/f%d.ts\"}}]}}\n", i, substr(pad, 1, 500), i
    printf "{\"role\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"%s\"}]}}\n", substr(pad, 1, 600)
  }
}' >"$work/block.jsonl"
big_cursor=$(cursor_transcript "$work/cursor-big")
block_size=$(stat -c %s "$work/block.jsonl")
copies=$(( (1 << 30) / block_size + 1 ))
for ((i = 0; i < copies; i++)); do cat "$work/block.jsonl"; done >"$big_cursor"
echo "$answer" >>"$big_cursor"
small_cursor=$(cursor_transcript "$work/cursor-small")
head -n 5 "$work/block.jsonl" >"$small_cursor"
echo "$answer" >>"$small_cursor"
cat >"$work/cursor-stop.json" <<EOF
{"conversation_id":"$conversation","hook_event_name":"stop","status":"completed","loop_count":0,"cwd":"/home/dev/my-app"}
EOF

# ---- Codex ----
# Writes filler lines of one fixed shape totalling exactly $2 bytes to stdout; $1 picks the shape.
filler() {
  awk -v kind="$1" -v total="$2" 'function line(n, pad) {
      if (kind == "index") return sprintf("{\"id\":\"other-%06d\",\"thread_name\":\"Another thread %s\",\"updated_at\":\"2026-11-03T09:15:02.118Z\"}\n", n, pad)
      return sprintf("{\"timestamp\":\"2026-11-03T09:15:09.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"%s\"}],\"n\":%06d}}\n", pad, n)
    }
    function repeat(s, k,   out) { out = ""; while (k-- > 0) out = out s; return out }
    BEGIN {
      PAD = repeat("ab", 150)
      n = 0; written = 0; size = length(line(0, PAD))
      while (total - written >= 2 * size) { printf "%s", line(n++, PAD); written += size }
      # The last line takes up what is left: a longer line, or blanks when less than a line is left.
      rest = total - written
      if (rest >= size) printf "%s", line(n, PAD repeat("x", rest - size))
      else if (rest > 0) printf "%s\n", repeat(" ", rest - 1)
    }'
}
# A file whose last whole-line tail window starts exactly at the target line: 2 MiB of filler,
# the target line, then filler up to 10 bytes short of the window, so the window opens inside
# the line before the target and that partial line is dropped.
tail_case() {  # kind target-line out
  local target_len=$(( ${#2} + 1 ))
  { filler "$1" $((2 << 20)); echo "$2"; filler "$1" $((tail_limit - 10 - target_len)); } >"$3"
  [[ $(tail -c "$tail_limit" "$3" | sed -n 2p) == "$2" ]] || { echo "bad tail in $3" >&2; exit 1; }
}
mkdir -p "$work/codex-big/sessions" "$work/codex-small/sessions"
tail_case index "{\"id\":\"$thread\",\"thread_name\":\"Fix flaky login test\",\"updated_at\":\"2026-11-03T09:31:12.870Z\"}" \
  "$work/codex-big/session_index.jsonl"
turn_line="{\"timestamp\":\"2026-11-03T09:14:30.000Z\",\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"$turn\",\"cwd\":\"/home/dev/my-app\",\"approval_policy\":\"on-request\",\"approvals_reviewer\":\"user\",\"sandbox_policy\":{\"type\":\"workspace-write\"},\"permission_profile\":{\"type\":\"managed\"},\"collaboration_mode\":{\"mode\":\"plan\"},\"model\":\"gpt-5.1-codex\"}}"
tail_case transcript "$turn_line" "$work/codex-big/sessions/rollout.jsonl"
printf '{"id":"other","thread_name":"Other thread"}\n{"id":"%s","thread_name":"Fix flaky login test"}\n' "$thread" \
  >"$work/codex-small/session_index.jsonl"
{ filler transcript 2000; echo "$turn_line"; filler transcript 3000; } >"$work/codex-small/sessions/rollout.jsonl"
for size in big small; do
  cat >"$work/codex-$size-stop.json" <<EOF
{"session_id":"$thread","turn_id":"$turn","hook_event_name":"Stop","transcript_path":"$work/codex-$size/sessions/rollout.jsonl"}
EOF
  cat >"$work/codex-$size-prompt.json" <<EOF
{"session_id":"$thread","turn_id":"$turn","hook_event_name":"UserPromptSubmit","prompt":"Fix it","transcript_path":"$work/codex-$size/sessions/rollout.jsonl"}
EOF
done

ls -l "$big_cursor" "$work/codex-big/session_index.jsonl" "$work/codex-big/sessions/rollout.jsonl" |
  awk '{printf "  %-12s %s\n", $5, $9}'

"$desktop" --unix "$work/app.sock" --out "$work/records" >/dev/null &
for _ in $(seq 50); do [[ -S $work/app.sock ]] && break; sleep 0.1; done
export LANTERNFALL_SOCKET="$work/app.sock"
unset CODEX_HOME

# One forward: env assignments, then the payload and the source.
forward() {  # HOME CODEX_HOME payload source
  HOME=$1 CODEX_HOME=$2 "$relay" --source "$4" <"$3" >/dev/null 2>>"$work/stderr"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
peak_kib() { /usr/bin/time -f %M env HOME="$1" CODEX_HOME="$2" "$relay" --source "$4" <"$3" 2>&1 >/dev/null | tail -1; }

# Times the big and small case interleaved; prints medians, the difference and peak RSS.
compare() {  # label, then HOME CODEX_HOME payload source for big, the same for small
  local label=$1; shift
  local -a big=("$1" "$2" "$3" "$4") small=("$5" "$6" "$7" "$8")
  : >"$work/t-big"; : >"$work/t-small"
  forward "${big[@]}"; forward "${small[@]}"  # warm the page cache
  for ((r = 0; r < runs; r++)); do
    for which in big small; do
      local -n args=$which
      local t0=$EPOCHREALTIME
      forward "${args[@]}"
      local t1=$EPOCHREALTIME
      echo $(( ${t1/./} - ${t0/./} )) >>"$work/t-$which"
    done
  done
  local mb ms
  mb=$(median <"$work/t-big"); ms=$(median <"$work/t-small")
  awk -v l="$label" -v b="$mb" -v s="$ms" -v pb="$(peak_kib "${big[@]}")" -v ps="$(peak_kib "${small[@]}")" \
    'BEGIN { printf "%-12s big %7.3f ms  small %7.3f ms  difference %+7.3f ms  peak RSS big %5.2f MiB, small %5.2f MiB\n", l, b / 1000, s / 1000, (b - s) / 1000, pb / 1024, ps / 1024 }'
}

echo "== $runs runs per case"
compare "cursor stop" "$work/cursor-big" "" "$work/cursor-stop.json" cursor \
  "$work/cursor-small" "" "$work/cursor-stop.json" cursor
compare "codex title" "$work" "$work/codex-big" "$work/codex-big-stop.json" codex \
  "$work" "$work/codex-small" "$work/codex-small-stop.json" codex
compare "codex turn" "$work" "$work/codex-big" "$work/codex-big-prompt.json" codex \
  "$work" "$work/codex-small" "$work/codex-small-prompt.json" codex

# Every forward must have carried what it looked up.
sleep 0.3
expect=$(( 3 * (2 * runs + 2 + 2) ))
got=$(wc -l <"$work/records")
answers=$(grep -c '"last_assistant_message":"The header is now sticky on scroll.\\nI also raised its z-index."' "$work/records" || true)
titles=$(grep -c '"codex_title":"Fix flaky login test"' "$work/records" || true)
contexts=$(grep -c '"codex_turn_context":{"approval_policy":"on-request"' "$work/records" || true)
echo "records $got/$expect; with the answer $answers, the title $titles, the turn context $contexts (each of $(( expect / 3 )))"
if [[ -s $work/stderr ]]; then
  echo "slow-read lines: $(wc -l <"$work/stderr"), e.g. $(head -1 "$work/stderr")"
else
  echo "slow-read lines: none"
fi

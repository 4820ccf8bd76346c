#!/usr/bin/env bash
# Runs the relay's main job for real: starts the stand-in desktop app on a Unix socket, forwards
# two sample hook events through the release binary, and shows both sides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixtures="$root/tests/data/fixtures"
relay="$root/build/release/lanternfall-hook"
desktop="$root/build/release/fake-desktop"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$desktop" --unix "$work/lanternfall.sock" --out "$work/received" \
  --reply-file "$fixtures/claude/PermissionRequest-reply-allow.json" >/dev/null &
for _ in $(seq 50); do [[ -S $work/lanternfall.sock ]] && break; sleep 0.05; done
export LANTERNFALL_SOCKET="$work/lanternfall.sock"

show() {  # $1: title, $2: fixture, rest: relay arguments
  local title=$1 payload=$2; shift 2
  echo "== $title: $(basename "$payload")"
  : >"$work/received"
  "$relay" "$@" <"$payload" >"$work/stdout"
  echo "   exit status: $?"
  sleep 0.1
  echo "-- the desktop app received:"
  cat "$work/received"
  echo "-- the agent CLI read on stdout ($(wc -c <"$work/stdout") bytes):"
  cat "$work/stdout"
  echo
}

show "Gemini CLI event" "$fixtures/gemini/BeforeTool.json" --source gemini --host devbox
show "Claude Code permission request" "$fixtures/claude/PermissionRequest.json"

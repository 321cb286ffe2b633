#!/usr/bin/env bash
# Replays each harness's committed corpus (seeds and the reproducers of mended faults), without
# fuzzing: one line per harness, "replay NAME ok" or "replay NAME FAILED".
#   scripts/fuzz-replay.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
failed=0
for dir in tests/fuzz/corpus/*/; do
  n=$(basename "$dir")
  bin="$build/tests/fuzz/fuzz_$n"
  mapfile -t files < <(find "$dir" -type f | sort)
  if [ ! -x "$bin" ]; then
    echo "replay $n FAILED (no harness binary)"
    failed=$((failed + 1))
  elif "$bin" "${files[@]}" >"$build/replay_$n.log" 2>&1; then
    echo "replay $n ok (${#files[@]} inputs)"
  else
    echo "replay $n FAILED (log: $build/replay_$n.log)"
    grep -E '^(Running:|==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$build/replay_$n.log" | tail -4
    failed=$((failed + 1))
  fi
done
[ $failed = 0 ]

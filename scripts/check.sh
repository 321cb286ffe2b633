#!/usr/bin/env bash
# Builds both builds, runs the host tests (CTest) and the emulator tests, and ends with one
# "N passed, N failed" line. Exits non-zero when anything failed or did not build.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
passed=0
failed=0
skipped=0
logdir=build/check
mkdir -p "$logdir"

# Each stage's wall time, printed at the end so that a slow stage shows at once.
stage_times=()
stage_name=
stage_start=$SECONDS
end_stage() {
  [ -n "$stage_name" ] && stage_times+=("$(printf '%5ds  %s' $((SECONDS - stage_start)) "$stage_name")")
  stage_name=
}
step() {
  end_stage
  stage_name="$*"
  stage_start=$SECONDS
  printf '== %s\n' "$*"
}

step "image build"
if ! make --no-print-directory -j "$jobs" image test-image initramfs >"$logdir/image.log" 2>&1; then
  tail -40 "$logdir/image.log"
  echo "FAIL build/image (log: $logdir/image.log)"
  failed=$((failed + 1))
  image_ok=0
else
  image_ok=1
  step "image link check"
  if bash scripts/image-linkcheck.sh build/image; then
    passed=$((passed + 1))
  else
    echo "FAIL image link check"
    failed=$((failed + 1))
  fi
fi

# The build's own tools (the module post-processor and link script, the section mismatch
# check, the header definition check, the image link check's symbol rules): one check per case.
step "build tool tests"
python3 -m unittest discover -s tests/scripts -p '*_test.py' -v >"$logdir/tools.log" 2>&1
grep -E '\.\.\. (FAIL|ERROR)' "$logdir/tools.log"
tools_ok=$(grep -cE '\.\.\. ok$' "$logdir/tools.log")
tools_bad=$(grep -cE '\.\.\. (FAIL|ERROR)$' "$logdir/tools.log")
if [ "$tools_ok" = 0 ] && [ "$tools_bad" = 0 ]; then
  tail -20 "$logdir/tools.log"
  echo "FAIL build tool tests: no results (log: $logdir/tools.log)"
  tools_bad=1
fi
echo "build tools: $tools_ok passed, $tools_bad failed"
passed=$((passed + tools_ok))
failed=$((failed + tools_bad))

# Runs CTest in a build directory and adds its cases to the count: build dir, log name, label[,
# the sanitizers' options].
run_ctest() {
  local dir=$1 log="$logdir/$2.log" label=$3 asan=${4:-}
  (cd "$dir" && ASAN_OPTIONS=$asan ctest -j "$jobs" --output-on-failure --timeout 600) >"$log" 2>&1
  grep -E '^\s*[0-9]+/[0-9]+ Test .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\*\*\*Not Run)' "$log" | head -50
  local summary
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    tail -40 "$log"
    echo "FAIL $label: no CTest summary (log: $log)"
    failed=$((failed + 1))
    return
  fi
  echo "$summary"
  local total bad
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# The test binaries of a host build, the costliest (by CTest's times of their cases) first, so
# that a stage does not end waiting for one long binary started last.
host_binaries() {  # build dir
  local all ordered
  all=$(find "$1" -maxdepth 1 -name 'test_*' -type f -perm -u+x | sort)
  ordered=$(python3 scripts/order_by_cost.py "$1" $all) &&
    [ "$(wc -w <<<"$ordered")" = "$(wc -w <<<"$all")" ] && all=$ordered
  echo $all
}
# Runs each binary of a list once with the given arguments, side by side: "ok" or "FAIL" a line.
run_binaries() {  # mode (the logs' prefix), binaries, extra arguments...
  local mode=$1 list=$2
  shift 2
  printf '%s\n' $list | xargs -P "$jobs" -I{} bash -c \
    'log='"$logdir"'/'"$mode"'.$(basename {}).log; if timeout 900 {} '"$*"' >"$log" 2>&1; then echo "ok {}"; else echo "FAIL {} (log: $log)"; fi'
}
# Adds run_binaries' results to the count, one check per binary: mode, results.
count_binaries() {
  local ok bad
  grep '^FAIL' <<<"$2"
  ok=$(grep -c '^ok' <<<"$2")
  bad=$(grep -c '^FAIL' <<<"$2")
  echo "$1: $ok passed, $bad failed"
  passed=$((passed + ok))
  failed=$((failed + bad))
}

step "host build"
if ! { bash scripts/deps.sh build/deps >/dev/null &&
       cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Debug && ninja -C build/host -j "$jobs"; } \
     >"$logdir/host.log" 2>&1; then
  tail -40 "$logdir/host.log"
  echo "FAIL build/host (log: $logdir/host.log)"
  failed=$((failed + 1))
else
  step "host tests"
  # Each case is a process of its own. The leak check at its exit, a scan of the whole
  # sanitized library's data and a quarter of a case's time, is left to the runs of each
  # binary whole and shuffled below, which end with every case's allocations as well.
  run_ctest build/host ctest "host tests" detect_leaks=0

  # CTest runs one case per process; each binary must also pass run whole and shuffled, so
  # that no case depends on state another left behind or on a fresh process. Each binary's
  # whole run and its shuffled run count as one check each. The seed comes from the date
  # (or HOST_TEST_SEED) and is printed, so that a failure can be replayed.
  seed=${HOST_TEST_SEED:-$(date -u +%Y%m%d)}
  binaries=$(host_binaries build/host)
  for mode in whole shuffled; do
    if [ "$mode" = whole ]; then
      step "host tests, each binary whole"
      results=$(run_binaries whole "$binaries")
    else
      step "host tests, each binary shuffled twice (seed $seed: --gtest_shuffle --gtest_repeat=2 --gtest_random_seed=$seed)"
      results=$(run_binaries shuffled "$binaries" --gtest_shuffle --gtest_repeat=2 --gtest_random_seed="$seed")
    fi
    count_binaries "$mode" "$results"
  done
fi

# The second host build: clang, 32 bits, sanitizers. libfdt is built from the image's
# dependency sources (fetched by the image build; fetched here if that failed early).
step "32-bit clang host build"
if ! { bash scripts/deps.sh build/deps >/dev/null &&
       cmake -S . -B build/host32 -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_TOOLCHAIN_FILE=cmake/clang-m32.cmake -DVARNU_LIBFDT_SOURCE="$PWD/build/deps/src/libfdt" &&
       ninja -C build/host32 -j "$jobs"; } >"$logdir/host32.log" 2>&1; then
  tail -40 "$logdir/host32.log"
  echo "FAIL build/host32 (log: $logdir/host32.log)"
  failed=$((failed + 1))
else
  step "32-bit host tests"
  # The leak check at each case's exit is left out here too (it halves a case's process time):
  # the 64-bit build's whole and shuffled runs check the same code for leaks.
  run_ctest build/host32 ctest32 "32-bit host tests" detect_leaks=0
fi

# The fuzz harnesses over their committed corpora: one check per harness.
step "fuzz corpus replay"
if ! JOBS="$jobs" bash scripts/fuzz.sh --build-only >"$logdir/fuzz-build.log" 2>&1; then
  tail -40 "$logdir/fuzz-build.log"
  echo "FAIL build/fuzz (log: $logdir/fuzz-build.log)"
  failed=$((failed + 1))
else
  bash scripts/fuzz-replay.sh build/fuzz | tee "$logdir/fuzz-replay.log"
  passed=$((passed + $(grep -c '^replay .* ok' "$logdir/fuzz-replay.log")))
  failed=$((failed + $(grep -c '^replay .* FAILED' "$logdir/fuzz-replay.log")))
fi

# The same corpora through the harnesses built as 32-bit programs, where the target's size
# arithmetic wraps as it does on the board.
step "fuzz corpus replay (32-bit)"
if ! FUZZ_M32=1 JOBS="$jobs" bash scripts/fuzz.sh --build-only >"$logdir/fuzz32-build.log" 2>&1; then
  tail -40 "$logdir/fuzz32-build.log"
  echo "FAIL build/fuzz32 (log: $logdir/fuzz32-build.log)"
  failed=$((failed + 1))
else
  bash scripts/fuzz-replay.sh build/fuzz32 | sed 's/^replay /replay32 /' | tee "$logdir/fuzz32-replay.log"
  passed=$((passed + $(grep -c '^replay32 .* ok' "$logdir/fuzz32-replay.log")))
  failed=$((failed + $(grep -c '^replay32 .* FAILED' "$logdir/fuzz32-replay.log")))
fi

if [ "$image_ok" = 1 ]; then
  step "emulator tests"
  # One emulator a core: each case boots a machine of its own under the counted-instruction
  # clock, so cases side by side see what they would see alone.
  python3 tests/system/run_tests.py --image build/image/varnu --test-image build/image/varnu-test \
    --jobs "$jobs" | tee "$logdir/system.log"
  sys=$(grep -E '^system: [0-9]+ passed, [0-9]+ failed' "$logdir/system.log" | tail -1)
  if [ -z "$sys" ]; then
    echo "FAIL emulator tests: no summary"
    failed=$((failed + 1))
  else
    passed=$((passed + $(sed -E 's/system: ([0-9]+) passed.*/\1/' <<<"$sys")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$sys")))
    if grep -qE ' [0-9]+ skipped$' <<<"$sys"; then
      skipped=$((skipped + $(sed -E 's/.* ([0-9]+) skipped$/\1/' <<<"$sys")))
    fi
  fi

  # The in-image suites under load: several emulators of the test image at once, each of
  # which must pass; a case that races the tick or expects the emulator to keep time shows
  # up here. Each instance counts as one check.
  loaded=4
  step "in-image suites under load ($loaded emulators at once)"
  for i in $(seq 1 "$loaded"); do
    python3 tests/system/run_tests.py --image build/image/varnu --test-image build/image/varnu-test \
      --only kernel_library_suites --logs "build/system-logs/load$i" >"$logdir/load$i.log" 2>&1 &
  done
  wait
  for i in $(seq 1 "$loaded"); do
    if grep -qE '^system: 1 passed, 0 failed' "$logdir/load$i.log"; then
      echo "ok   load/$i"
      passed=$((passed + 1))
    else
      sed 's/^/    /' "$logdir/load$i.log"
      echo "FAIL load/$i (log: $logdir/load$i.log)"
      failed=$((failed + 1))
    fi
  done
fi

end_stage
echo "== time of each stage (total $((SECONDS / 60)) min $((SECONDS % 60)) s)"
printf '%s\n' "${stage_times[@]}"
if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" = 0 ]

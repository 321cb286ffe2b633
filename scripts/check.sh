#!/usr/bin/env bash
# Builds both builds, runs the host tests (CTest) and the emulator tests, and ends with one
# "N passed, N failed" line. Exits non-zero when anything failed or did not build.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
passed=0
failed=0
logdir=build/check
mkdir -p "$logdir"

step() { printf '== %s\n' "$*"; }

step "image build"
if ! make --no-print-directory -j "$jobs" image test-image >"$logdir/image.log" 2>&1; then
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

step "host build"
if ! { cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Debug && ninja -C build/host -j "$jobs"; } \
     >"$logdir/host.log" 2>&1; then
  tail -40 "$logdir/host.log"
  echo "FAIL build/host (log: $logdir/host.log)"
  failed=$((failed + 1))
else
  step "host tests"
  (cd build/host && ctest -j "$jobs" --output-on-failure --timeout 600) >"$logdir/ctest.log" 2>&1
  grep -E '^\s*[0-9]+/[0-9]+ Test .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\*\*\*Not Run)' "$logdir/ctest.log" | head -50
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logdir/ctest.log" | tail -1)
  if [ -z "$summary" ]; then
    tail -40 "$logdir/ctest.log"
    echo "FAIL host tests: no CTest summary (log: $logdir/ctest.log)"
    failed=$((failed + 1))
  else
    echo "$summary"
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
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
  (cd build/host32 && ctest -j "$jobs" --output-on-failure --timeout 600) >"$logdir/ctest32.log" 2>&1
  grep -E '^\s*[0-9]+/[0-9]+ Test .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|\*\*\*Not Run)' "$logdir/ctest32.log" | head -50
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logdir/ctest32.log" | tail -1)
  if [ -z "$summary" ]; then
    tail -40 "$logdir/ctest32.log"
    echo "FAIL 32-bit host tests: no CTest summary (log: $logdir/ctest32.log)"
    failed=$((failed + 1))
  else
    echo "$summary"
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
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
  python3 tests/system/run_tests.py --image build/image/varnu --test-image build/image/varnu-test | tee "$logdir/system.log"
  sys=$(grep -E '^system: [0-9]+ passed, [0-9]+ failed' "$logdir/system.log" | tail -1)
  if [ -z "$sys" ]; then
    echo "FAIL emulator tests: no summary"
    failed=$((failed + 1))
  else
    passed=$((passed + $(sed -E 's/system: ([0-9]+) passed.*/\1/' <<<"$sys")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$sys")))
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

#!/usr/bin/env bash
# Builds the fuzz harnesses (build/fuzz, clang) and runs each one: for FUZZ_SECONDS seconds
# (default 60), or for FUZZ_RUNS executions when that is set. The harnesses run side by side.
# FUZZ_M32=1 builds and runs them as 32-bit programs instead (build/fuzz32), where the
# target's 32-bit size arithmetic shows.
# New inputs go to build/fuzz/work/NAME (the committed seeds in tests/fuzz/corpus/NAME are
# read, never written); a crashing input lands in build/fuzz/artifacts/NAME/.
#   scripts/fuzz.sh [--build-only] [NAME...]
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
config=()
bash scripts/deps.sh build/deps >/dev/null || exit 1
if [ "${FUZZ_M32:-0}" = 1 ]; then
  build=build/fuzz32
  config=(-DCMAKE_TOOLCHAIN_FILE=cmake/clang-m32.cmake -DVARNU_LIBFDT_SOURCE="$PWD/build/deps/src/libfdt")
fi
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
# Every harness the build knows: the list in tests/fuzz/CMakeLists.txt.
read -r -a all <<<"$(sed -n 's/^set(VARNU_FUZZ_HARNESSES \(.*\))$/\1/p; s/^list(APPEND VARNU_FUZZ_HARNESSES \(.*\))$/\1/p' tests/fuzz/CMakeLists.txt | tr '\n' ' ')"
[ ${#all[@]} -gt 0 ] || { echo "fuzz: no harness list in tests/fuzz/CMakeLists.txt" >&2; exit 1; }

build_only=0
names=()
for a in "$@"; do
  case "$a" in
    --build-only) build_only=1 ;;
    *) names+=("$a") ;;
  esac
done
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DVARNU_FUZZ=ON "${config[@]}" >/dev/null && ninja -C "$build" -j "$jobs" fuzz_harnesses >/dev/null; }; then
  echo "fuzz: build failed" >&2
  exit 1
fi
[ $build_only = 1 ] && exit 0

if [ -n "$runs" ]; then limit=(-runs="$runs"); else limit=(-max_total_time="$seconds"); fi
pids=()
for n in "${names[@]}"; do
  mkdir -p "$build/work/$n" "$build/artifacts/$n"
  dict=()
  [ -f "tests/fuzz/$n.dict" ] && dict=(-dict="tests/fuzz/$n.dict")
  "$build/tests/fuzz/fuzz_$n" "${limit[@]}" "${dict[@]}" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$n/" "$build/work/$n" "tests/fuzz/corpus/$n" \
    >"$build/fuzz_$n.log" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for n in "${names[@]}"; do
  wait "${pids[$i]}"
  rc=$?
  i=$((i + 1))
  log="$build/fuzz_$n.log"
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  secs=$(grep -Eo 'Done [0-9]+ runs in [0-9]+ seconds?' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ $rc = 0 ]; then
    printf 'fuzz %-8s ok      %s executions, %s %s\n' "$n" "${execs:-?}" "${cov:-?}" "${secs:+($secs)}"
  else
    printf 'fuzz %-8s FAILED  see %s and %s/artifacts/%s/\n' "$n" "$log" "$build" "$n"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -3
    failed=$((failed + 1))
  fi
done
[ $failed = 0 ]

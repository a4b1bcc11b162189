#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a
# while. Not part of CI (CTest runs the same targets briefly through the
# standalone driver).
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#
# -t: seconds per target (default 300); -j: targets run at once (default 4);
# TARGET: names such as http_request (default: every target).
# The build goes to build-fuzz-clang/ (FUZZ_BUILD overrides it). New inputs
# found are kept in <build>/fuzz-corpus/<target>/, beside the seeds in the
# repository; failing inputs go to <build>/fuzz-artifacts/ (emptied when a
# run starts) and make the script fail. Turn each into a seed under tests/fuzz/corpus/<target>/ once
# the fault is fixed, and run it again with <build>/tests/fuzz/fuzz_<target>
# <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
jobs=4
while getopts "t:j:" option; do
  case "$option" in
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build="${FUZZ_BUILD:-build-fuzz-clang}"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name="$(basename "$source" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

bash scripts/install-deps.sh clang libclang-rt-14-dev

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVADINE_FUZZ=ON >/dev/null
build_targets=()
for target in "${targets[@]}"; do build_targets+=("fuzz_$target"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

artifacts="$build/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

run_target() {
  local target="$1"
  local corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  # The first folder receives the new inputs; the seeds stay as they are.
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
    "$corpus" "tests/fuzz/corpus/$target" >"$artifacts/$target.log" 2>&1 \
    && echo "$target: passed, $(ls "$corpus" | wc -l) inputs in its corpus" \
    || echo "$target: FAILED, see $artifacts/$target.log"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

found="$(find "$artifacts" -maxdepth 1 -type f ! -name '*.log' | sort)"
if [ -n "$found" ]; then
  echo "failing inputs:"
  echo "$found"
  exit 1
fi
echo "no failing input found"

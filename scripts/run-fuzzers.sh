#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while
# (FUZZ_SECONDS, default 20), as many at once as there are cores. A checked-in
# corpus seeds the run; what the fuzzer finds stays in a temporary copy. Exits
# non-zero when any target crashed.
set -euo pipefail
build_dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
root=$(cd "$(dirname "$0")/.." && pwd)

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXVANE_FUZZ=ON -DOXVANE_WEB=OFF -DOXVANE_BENCH=OFF -DOXVANE_DEBUG_INFO=lines >/dev/null
targets=$(sed -n 's/^oxvane_fuzz(\([a-z_0-9]*\) .*/fuzz_\1/p' "$root/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$build_dir" -j "$(nproc)" --target $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One fuzzer per core: each is a single process.
run_one() {
  local t=$1
  mkdir -p "$work/$t"
  if [ -d "$root/fuzz/corpus/$t" ]; then cp -r "$root/fuzz/corpus/$t/." "$work/$t/"; fi
  echo "fuzz: $t for ${seconds}s"
  "$build_dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$work/$t-" "$work/$t" 2>"$work/$t.log" || {
      tail -n 40 "$work/$t.log"
      echo "fuzz: $t failed"
      return 1
    }
}
jobs=$(nproc)
failed=0
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "fuzz: all targets ran without a crash"

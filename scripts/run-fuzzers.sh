#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while
# (FUZZ_SECONDS, default 20). A checked-in corpus seeds the run; what the fuzzer
# finds stays in a temporary copy. Exits non-zero on the first crash.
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
for t in $targets; do
  mkdir -p "$work/$t"
  if [ -d "$root/fuzz/corpus/$t" ]; then cp -r "$root/fuzz/corpus/$t/." "$work/$t/"; fi
  echo "fuzz: $t for ${seconds}s"
  "$build_dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 \
    -artifact_prefix="$work/" "$work/$t" 2>"$work/$t.log" || {
      tail -n 40 "$work/$t.log"
      echo "fuzz: $t failed"
      exit 1
    }
done
echo "fuzz: all targets ran without a crash"

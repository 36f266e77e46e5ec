#!/usr/bin/env bash
# Runs every benchmark executable (*_bench) of a build directory.
# Usage: scripts/run-benchmarks.sh [build-dir]   (default: build)
set -euo pipefail

build_dir="${1:-build}"
if [ ! -d "$build_dir/bench" ]; then
  echo "no benchmarks in $build_dir (configure with -DOXVANE_BENCH=ON)" >&2
  exit 1
fi

status=0
while IFS= read -r bench; do
  echo "== $(basename "$bench")"
  "$bench" || status=1
done < <(find "$build_dir/bench" -type f -name '*_bench' -perm -u+x | sort)
exit "$status"

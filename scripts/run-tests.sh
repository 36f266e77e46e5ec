#!/usr/bin/env bash
# Runs the CTest suite of one build directory with the test database servers up.
# Test files go to a fresh directory in memory when /dev/shm is usable: the
# metadata tests commit to SQLite a lot, and a disk sync per commit dominates
# their time otherwise.
set -euo pipefail
build_dir=${1:?usage: run-tests.sh BUILD_DIR}
shift || true

tmp_base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_base=/dev/shm; fi
test_tmp=$(mktemp -d "$tmp_base/oxvane-tests.XXXXXX")
trap 'rm -rf "$test_tmp"' EXIT

# Only the tests get the new TMPDIR: the database servers run as other users
# and keep their own temporary files.
jobs=$(nproc)
bash "$(dirname "$0")/with-test-dbs.sh" \
  env TMPDIR="$test_tmp" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"

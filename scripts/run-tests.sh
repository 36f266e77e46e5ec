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
status=0
bash "$(dirname "$0")/with-test-dbs.sh" \
  env TMPDIR="$test_tmp" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@" ||
  status=$?

# A failing binary's own last words (a sanitizer report, an uncaught exception)
# come at the end of its output, which long logs cut first: repeat them last.
log="$build_dir/Testing/Temporary/LastTest.log"
if [ "$status" -ne 0 ] && [ -f "$log" ]; then
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /^Output:$/ { n = 0; inside = 1; next }
    /^<end of output>$/ { inside = 0; next }
    inside { buf[n++ % 60] = $0 }
    /^Test Failed\.$/ || /^Test Failed$/ {
      print "==== last lines of " name
      start = n > 60 ? n - 60 : 0
      for (i = start; i < n; i++) print buf[i % 60]
    }
  ' "$log" || true
fi
exit "$status"

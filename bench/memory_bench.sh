#!/usr/bin/env bash
# Resident memory of the running server before and after load: starts the
# built binary pinned to two cores (0 and 1), reads its resident set size
# after start, runs wrk with 64 connections (4 threads, 10 s, on other cores)
# against GET /healthz and an authenticated GET /api/v1/auth/me, and reads the
# resident set size again once the connections have closed.
#
# Usage: bench/memory_bench.sh [build-dir] [connections]   (defaults: build, 64)
# Goal: idle RSS at most 20 MB; RSS after the 64-connection runs under 64 MB.
set -euo pipefail

build_dir="${1:-build}"
conns="${2:-64}"
bin="$(realpath "$build_dir/oxvane")"
source "$(dirname "$0")/server_lib.sh"
start_server "$bin" 0,1

rss() { local kb; kb=$(rss_kb); awk -v kb="$kb" 'BEGIN {printf "%.1f MB (%d kB)", kb / 1024, kb}'; }
sleep 1
echo "idle RSS after start: $(rss)"

sign_in

run() { # run LABEL PATH [wrk args...]
  local label="$1" path="$2"
  shift 2
  local rps
  rps=$(taskset -c "$client_cpus" wrk -t4 -c"$conns" -d10s "$@" "$base$path" |
    awk '/^Requests\/sec:/ {print $2}')
  echo "$label, $conns connections: $rps requests/s"
}
run "GET /healthz" /healthz
run "GET /api/v1/auth/me (session cookie)" /api/v1/auth/me -H "Cookie: oxvane_session=$session"
sleep 1
echo "RSS after the runs: $(rss)"
echo "threads after the runs: $(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"

#!/usr/bin/env bash
# Throughput of the running server over loopback keep-alive connections, and
# its idle memory: starts the built binary pinned to two cores (0 and 1), reads
# its resident set size after start, then runs wrk (8 connections, 10 s, on
# other cores) against GET /healthz and an authenticated GET /api/v1/auth/me,
# once with a session cookie and once with an API token (whose last-used time
# is written on every request).
#
# Usage: bench/http_bench.sh [build-dir]   (default: build)
# Goal: /healthz at least 50k requests/s on 2 cores, idle RSS at most 20 MB.
set -euo pipefail

build_dir="${1:-build}"
bin="$(realpath "$build_dir/oxvane")"
source "$(dirname "$0")/server_lib.sh"
start_server "$bin" 0,1

sleep 1
rss=$(rss_kb)
echo "idle RSS after start: $((rss / 1024)) MB ($rss kB)"

sign_in
create_token

run() { # run LABEL PATH [wrk args...]
  local label="$1" path="$2"
  shift 2
  local rps
  rps=$(taskset -c "$client_cpus" wrk -t2 -c8 -d10s "$@" "$base$path" |
    awk '/^Requests\/sec:/ {print $2}')
  echo "$label: $rps requests/s"
}
run "GET /healthz" /healthz
run "GET /api/v1/auth/me (session cookie)" /api/v1/auth/me -H "Cookie: oxvane_session=$session"
run "GET /api/v1/auth/me (API token)" /api/v1/auth/me -H "Authorization: Bearer $token"
rss=$(rss_kb)
echo "RSS after the runs: $((rss / 1024)) MB ($rss kB)"

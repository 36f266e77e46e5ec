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
command -v wrk >/dev/null || { echo "wrk not installed (make deps)" >&2; exit 1; }
[ "$(nproc)" -ge 4 ] && client_cpus="2-$(($(nproc) - 1))" || client_cpus="0-$(($(nproc) - 1))"

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 40000))
base="http://127.0.0.1:$port"
(cd "$work" && exec env -i PATH=/usr/bin:/bin HOME="$work" PORT="$port" \
  ADMIN_EMAIL=bench@example.com ADMIN_PASSWORD=bench-password-1 \
  taskset -c 0,1 "$bin") >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
  curl -sf -o /dev/null "$base/healthz" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

sleep 1
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
echo "idle RSS after start: $((rss_kb / 1024)) MB ($rss_kb kB)"

curl -sf -c "$work/cookies" -o /dev/null -H 'Content-Type: application/json' \
  --data '{"email":"bench@example.com","password":"bench-password-1"}' "$base/api/v1/auth/login"
session=$(awk '$6 == "oxvane_session" {print $7}' "$work/cookies")
token=$(curl -sf -b "$work/cookies" -H 'Content-Type: application/json' --data '{"name":"bench"}' \
  "$base/api/v1/auth/tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$session" ] && [ -n "$token" ] || { echo "could not sign in" >&2; exit 1; }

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
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
echo "RSS after the runs: $((rss_kb / 1024)) MB ($rss_kb kB)"

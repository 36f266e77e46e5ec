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

rss() { awk '/^VmRSS:/ {printf "%.1f MB (%d kB)", $2 / 1024, $2}' "/proc/$pid/status"; }
sleep 1
echo "idle RSS after start: $(rss)"

curl -sf -c "$work/cookies" -o /dev/null -H 'Content-Type: application/json' \
  --data '{"email":"bench@example.com","password":"bench-password-1"}' "$base/api/v1/auth/login"
session=$(awk '$6 == "oxvane_session" {print $7}' "$work/cookies")
[ -n "$session" ] || { echo "could not sign in" >&2; exit 1; }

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

#!/usr/bin/env bash
# Builds of the server against each other and the floor of ../shared/bench, on
# the record list at offset 0: starts the floor and every given binary once
# (each on a fresh metadata file, with the shared 100,000-row SQLite table
# registered), then takes turns, a short wrk run each, ROUNDS times, so that
# the machine's drift falls on all of them alike. Prints each run's CPU per
# request, its requests per second and the ratio of its CPU per request to the
# floor's of the same round.
#
# Usage: bench/records_builds.sh BIN [BIN...]
#   ROUNDS (3), SECONDS_EACH (3); SERVER_CPUS (unset) pins every build to a
#   taskset CPU list; BENCH_DIR as in records_compare.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN...]" >&2; exit 2; }
source "$here/records_lib.sh"
source "$shared/lib.sh"
if [ ! -x "$BENCH_DIR/floor" ] || [ "$shared/floor.cpp" -nt "$BENCH_DIR/floor" ]; then
  bash "$shared/build.sh"
fi

pids=()
dirs=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for d in "${dirs[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT

floor_port=$((10000 + RANDOM % 22000))
"$BENCH_DIR/floor" serve --port "$floor_port" --db "$BENCH_DIR/bench.db" 2>/dev/null &
pids+=($!)
urls=("http://127.0.0.1:$floor_port/items?limit=100&offset=0")
headers=("")
names=("floor")

for bin in "$@"; do
  path="$(realpath "$bin")"  # before the server's own directory becomes the current one
  work="$(mktemp -d)"
  dirs+=("$work")
  port=$((10000 + RANDOM % 22000))
  base="http://127.0.0.1:$port"
  pin=()
  [ -n "${SERVER_CPUS:-}" ] && pin=(taskset -c "$SERVER_CPUS")
  (cd "$work" && exec env -i PATH=/usr/bin:/bin HOME="$work" PORT="$port" \
    ADMIN_EMAIL=bench@example.com ADMIN_PASSWORD=bench-password-1 SQLITE_DATA_DIR="$work/sqlite" \
    "${pin[@]}" "$path") >"$work/server.log" 2>&1 &
  pids+=($!)
  wait_http "$base/healthz" 15 || { cat "$work/server.log" >&2; exit 1; }
  curl -sf -c "$work/cookies" -o /dev/null -H 'Content-Type: application/json' \
    --data '{"email":"bench@example.com","password":"bench-password-1"}' "$base/api/v1/auth/login"
  token=$(curl -sf -b "$work/cookies" -H 'Content-Type: application/json' --data '{"name":"bench"}' \
    "$base/api/v1/auth/tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  auth="Authorization: Bearer $token"
  table=$(register_items "$base" "$auth" \
    "{\"name\":\"bench\",\"db_type\":\"sqlite\",\"file_path\":\"$BENCH_DIR/bench.db\"}")
  urls+=("$base/api/v1/tables/$table/records?limit=100&offset=0")
  headers+=("$auth")
  names+=("$bin")
done
wait_http "${urls[0]}" 15

hz=$(getconf CLK_TCK)
# cpu_per_request PID URL HEADER: ms of the process's CPU per request of one
# run, and the requests per second of it
cpu_per_request() {
  local h=()
  [ -n "$3" ] && h=(-H "$3")
  wrk -t2 -c16 -d1s "${h[@]}" "$2" >/dev/null  # warm-up
  local c0 c1 n seconds="${SECONDS_EACH:-3}"
  c0=$(cpu_ticks_tree "$1")
  n=$(wrk -t2 -c16 -d"${seconds}s" "${h[@]}" "$2" | awk '/requests in/ {print $1}')
  c1=$(cpu_ticks_tree "$1")
  awk -v a="$c0" -v b="$c1" -v n="$n" -v hz="$hz" -v s="$seconds" \
    'BEGIN {printf "%.3f %.0f\n", (b - a) / hz / n * 1000, n / s}'
}

for round in $(seq 1 "${ROUNDS:-3}"); do
  read -r floor rps < <(cpu_per_request "${pids[0]}" "${urls[0]}" "")
  line="round $round: floor $floor ms ${rps}/s"
  for i in $(seq 1 $(($# ))); do
    read -r ms rps < <(cpu_per_request "${pids[$i]}" "${urls[$i]}" "${headers[$i]}")
    line="$line | ${names[$i]} $ms ms ${rps}/s ($(awk -v a="$ms" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')x)"
  done
  echo "$line"
done

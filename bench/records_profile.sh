#!/usr/bin/env bash
# Where the server's CPU goes while it answers the record list: starts the
# built binary on a fresh metadata file, registers the shared 100,000-row
# SQLite table (see records_compare.sh), loads
# GET /api/v1/tables/{id}/records?limit=100 with wrk and samples the server
# with perf meanwhile; prints the share of each library and the top symbols.
#
# Usage: bench/records_profile.sh [build-dir]
#   BENCH_DIR (default /tmp/bench-records) holds the shared data;
#   WRK_CONNS (16) and WRK_SECONDS (8) shape the load; SERVER_CPUS (unset)
#   pins the server to a taskset CPU list.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
command -v perf >/dev/null || { echo "perf not installed (linux-perf)" >&2; exit 1; }
source "$here/records_lib.sh"
records_server "${1:-build}"

start_server "$bin" "${SERVER_CPUS:-}" SQLITE_DATA_DIR="$work/sqlite"
create_token
auth="Authorization: Bearer $token"
table=$(register_items "$base" "$auth" \
  "{\"name\":\"bench\",\"db_type\":\"sqlite\",\"file_path\":\"$BENCH_DIR/bench.db\"}")
url="$base/api/v1/tables/$table/records?limit=100"
conns="${WRK_CONNS:-16}"
seconds="${WRK_SECONDS:-8}"

wrk -t2 -c"$conns" -d2s -H "$auth" "$url" >/dev/null  # warm caches and pools
# The warm-up's connection threads must be gone before perf attaches: one
# that ends while perf walks the threads makes it fail without a word.
sleep 2
data="${PERF_DATA:-$work/perf.data}"
perf record -F 999 -g -p "$pid" -o "$data" -- sleep "$seconds" >"$work/perf.log" 2>&1 &
perf_pid=$!
wrk -t2 -c"$conns" -d"${seconds}s" -H "$auth" "$url" | tee "$work/wrk.txt" |
  grep -E "Requests/sec|Latency"
wait "$perf_pid" || { cat "$work/perf.log" >&2; exit 1; }
# Samples at 999 Hz over the requests wrk counted in the same seconds: the
# microseconds of CPU each library takes per request, comparable across runs
# where the shares are not.
requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
echo "== CPU by library (share, µs per request)"
perf report -i "$data" --no-children --sort dso --stdio -n 2>/dev/null |
  grep -E '^ +[0-9.]+%' | head -10 |
  awk -v n="$requests" '{printf "%8s %7.1f µs  %s\n", $1, $2 / 999 / n * 1e6, $3}'
echo "== top symbols"
perf report -i "$data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
  grep -E '^ +[0-9.]+%' | sed -E 's/ +- +- *$//; s/ +$//' | head -25

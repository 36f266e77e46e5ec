#!/usr/bin/env bash
# The record list against the reference server of ../shared/bench in one run:
# starts the built binary on a fresh metadata file, registers the shared
# 100,000-row SQLite table (and, with --pg, the same rows in the PostgreSQL that
# make-data.sh --pg starts) as data sources through the API, and hands
# GET /api/v1/tables/{id}/records?limit=100 with an API token to compare.sh,
# which prints req/s and p99 beside the floor's at offset 0 and random offsets.
# Warms the server's data-source pool first (a running server has its
# connections open). Also prints the server's memory when idle and after the
# runs: RSS, and its anonymous and proportional parts (the data-source
# connections map the SQLite file, which RSS counts once per connection).
#
# Usage: bench/records_compare.sh [build-dir] [--pg [PORT]]
#   BENCH_DIR (default /tmp/bench-records) holds the shared data and results;
#   ROUNDS (1) repeats the comparison on the same server start, each round
#   with the floor again beside it;
#   SERVER_CPUS (unset) pins the server to a taskset CPU list, "0-3" to give
#   it as many cores as the floor's four workers use;
#   WRK_THREADS, WRK_CONNS, WRK_DURATION as in ../shared/bench/lib.sh;
#   FLOOR_THREADS (4) as in ../shared/bench/run-floor.sh: the floor's workers,
#   as many as the machine's cores to compare at the server's parallelism
#   (the CPU per request of both rises with the cores they spread over).
# Goal on SQLite: CPU per request within 1.2x of the floor's and p99 within
# 1.5x, at offset 0 and at random offsets.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/records_lib.sh"
records_server "$@"
if [ -n "$pg" ]; then bash "$shared/make-data.sh" --pg "$pg_port"; fi

start_server "$bin" "${SERVER_CPUS:-}" SQLITE_DATA_DIR="$work/sqlite"
sleep 1
echo "idle: $(memory_kb)"

create_token
auth="Authorization: Bearer $token"

sqlite_table=$(register_items "$base" "$auth" "{\"name\":\"bench\",\"db_type\":\"sqlite\",\"file_path\":\"$BENCH_DIR/bench.db\"}")
path="/api/v1/tables/$sqlite_table/records"
curl -sf -H "$auth" "$base$path?limit=2" | head -c 300; echo
wrk -t2 -c"${WRK_CONNS:-16}" -d2s -H "$auth" "$base$path?limit=100" >/dev/null
for round in $(seq 1 "${ROUNDS:-1}"); do
  echo "== SQLite, round $round: $path"
  SUT_URL="$base" SUT_PATH="$path" SUT_PID="$pid" SUT_HEADER="$auth" bash "$shared/compare.sh"
done

if [ -n "$pg" ]; then
  pg_table=$(register_items "$base" "$auth" "{\"name\":\"bench-pg\",\"db_type\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":$pg_port,\"database\":\"bench\",\"username\":\"bench\",\"password\":\"bench\",\"ssl_mode\":\"disable\"}")
  path="/api/v1/tables/$pg_table/records"
  wrk -t2 -c"${WRK_CONNS:-16}" -d2s -H "$auth" "$base$path?limit=100" >/dev/null
  echo "== PostgreSQL: $path"
  SUT_URL="$base" SUT_PATH="$path" SUT_PID="$pid" SUT_HEADER="$auth" bash "$shared/compare.sh"
fi
sleep 1
echo "after the runs: $(memory_kb)"

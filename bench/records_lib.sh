# What the record-list benches share (sourced): the shared 100,000-row table
# of ../shared/bench, made when missing and registered with a running server.
# Sourcing it sets shared (the folder of ../shared/bench, SHARED_BENCH to name
# another) and exports BENCH_DIR (default /tmp/bench-records), which holds the
# shared data and results.
#
#   records_args [build-dir] [--pg [PORT]]
# sets build_dir (default build), pg (1 with --pg, else empty) and pg_port
# (default 55432).
#
#   records_server [build-dir] [--pg [PORT]]
# as records_args, then sets bin to the built server and sources
# server_lib.sh, for a bench of one server.
#
#   register_items BASE AUTH JSON
# registers the data source JSON describes with the server at BASE (AUTH: its
# Authorization header), synchronises it and prints the ID of its table
# "items"; fails when the server refuses the data source.
shared="${SHARED_BENCH:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../shared/bench}"
[ -d "$shared" ] || shared=/work/shared/bench
export BENCH_DIR="${BENCH_DIR:-/tmp/bench-records}"
mkdir -p "$BENCH_DIR"
[ -f "$BENCH_DIR/bench.db" ] || bash "$shared/make-data.sh"

register_items() {
  local base="$1" auth="$2" body="$3" id
  id=$(curl -sf -H "$auth" -H 'Content-Type: application/json' --data "$body" \
    "$base/api/v1/datasources" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  [ -n "$id" ] || { echo "could not register $body" >&2; return 1; }
  curl -sf -o /dev/null -H "$auth" -X POST "$base/api/v1/datasources/$id/sync"
  curl -sf -H "$auth" "$base/api/v1/datasources/$id/tables" |
    python3 -c 'import json,sys; print(next(t["id"] for t in json.load(sys.stdin)["tables"] if t["table_name"]=="items"))'
}

records_args() {
  build_dir="${1:-build}"
  pg=""
  pg_port=55432
  if [ "${2:-}" = "--pg" ]; then
    pg=1
    pg_port="${3:-$pg_port}"
  fi
}

records_server() {
  records_args "$@"
  bin="$(realpath "$build_dir/oxvane")"
  source "$(dirname "${BASH_SOURCE[0]}")/server_lib.sh"
}

#!/usr/bin/env bash
# Instructions per record-list request, ours beside the reference server of
# ../shared/bench, as callgrind counts them: the same for the same binaries
# and data whatever else the machine does, where CPU time moves by a tenth
# between runs. Starts each server under valgrind, sends WARM requests of
# GET .../records?limit=100 (the reference: /items?limit=100) one after
# another over one keep-alive connection, then COUNT more with the counts
# zeroed before them, and prints each library's instructions per request and
# the functions of ours that cost most.
#
# Usage: bench/records_instructions.sh [build-dir] [--pg [PORT]]
#   with --pg the PostgreSQL copy of the table (make-data.sh --pg), without
#   the reference; BENCH_DIR as in records_compare.sh; COUNT (300), WARM (30),
#   TOP (15).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
command -v valgrind >/dev/null || { echo "valgrind not installed" >&2; exit 1; }
source "$here/records_lib.sh"
records_server "$@"
count="${COUNT:-300}"
warm="${WARM:-30}"
top="${TOP:-15}"
if [ -n "$pg" ] && ! [ -d "$BENCH_DIR/pg/data" ]; then bash "$shared/make-data.sh" --pg "$pg_port"; fi

# requests URL N [HEADER]: N GETs of URL in turn on one connection, each 200
# (HEADER: "Name: value")
requests() {
  python3 - "$@" <<'PY'
import http.client, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
headers = dict([sys.argv[3].split(": ", 1)]) if len(sys.argv) > 3 and sys.argv[3] else {}
c = http.client.HTTPConnection(u.hostname, u.port)
for _ in range(int(sys.argv[2])):
    c.request("GET", u.path + "?" + u.query, headers=headers)
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"{r.status}: {body[:200]!r}")
PY
}

# measure NAME PID URL [HEADER]: warms, zeroes the counts, runs, dumps into $work/NAME.out
measure() {
  local name="$1" p="$2" url="$3" header="${4:-}"
  requests "$url" "$warm" "$header"
  callgrind_control -z "$p" >/dev/null 2>&1
  requests "$url" "$count" "$header"
  callgrind_control -d "$p" >/dev/null 2>&1
  for _ in $(seq 1 50); do
    [ -s "$work/$name.out.1" ] && break
    sleep 0.1
  done
}

# report NAME: instructions per request by library, then the top functions
report() {
  python3 - "$work/$1.out.1" "$count" "$top" "$1" <<'PY'
import collections, sys
path, n, top, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
by_obj, by_fn = collections.Counter(), collections.Counter()
obj = fn = None
call = False
for line in open(path, errors="replace"):
    if line.startswith("ob="): obj = line[3:].strip(); continue
    if line.startswith("fn="): fn = line[3:].strip(); continue
    if line.startswith("calls="): call = True; continue
    if line[:1].isdigit() or line[:1] in "+-*":
        parts = line.split()
        if len(parts) < 2: continue
        if call:  # the next cost line is the callee's, counted where it runs
            call = False
            continue
        by_obj[obj] += int(parts[1]); by_fn[(obj, fn)] += int(parts[1])
total = sum(by_obj.values())
print(f"== {name}: {total // n:,} instructions per request")
for o, c in by_obj.most_common(6):
    print(f"{c // n:>12,}  {100 * c / total:5.1f}%  {o.rsplit('/', 1)[-1]}")
print(f"-- top functions")
for (o, f), c in by_fn.most_common(top):
    print(f"{c // n:>12,}  {o.rsplit('/', 1)[-1][:18]:18}  {f[:100]}")
PY
}

cat >"$work/under-valgrind" <<EOS
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file="$work/ours.out" --compress-strings=no \
  --compress-pos=no "$bin"
EOS
chmod +x "$work/under-valgrind"
start_server "$work/under-valgrind" "" SQLITE_DATA_DIR="$work/sqlite"
create_token
auth="Authorization: Bearer $token"
if [ -n "$pg" ]; then
  table=$(register_items "$base" "$auth" "{\"name\":\"bench-pg\",\"db_type\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":$pg_port,\"database\":\"bench\",\"username\":\"bench\",\"password\":\"bench\",\"ssl_mode\":\"disable\"}")
else
  table=$(register_items "$base" "$auth" \
    "{\"name\":\"bench\",\"db_type\":\"sqlite\",\"file_path\":\"$BENCH_DIR/bench.db\"}")
fi
measure ours "$pid" "$base/api/v1/tables/$table/records?limit=100" "$auth"
report ours
[ -n "$pg" ] && exit 0

if [ ! -x "$BENCH_DIR/floor" ] || [ "$shared/floor.cpp" -nt "$BENCH_DIR/floor" ]; then
  bash "$shared/build.sh" >/dev/null
fi
floor_port=$((10000 + RANDOM % 22000))
valgrind --tool=callgrind --callgrind-out-file="$work/reference.out" --compress-strings=no \
  --compress-pos=no "$BENCH_DIR/floor" serve --db "$BENCH_DIR/bench.db" --port "$floor_port" \
  --threads 4 --max-seconds 600 >"$work/floor.log" 2>&1 &
floor_pid=$!
trap 'kill "$floor_pid" 2>/dev/null || true; _stop_server' EXIT
for _ in $(seq 1 150); do
  curl -sf -o /dev/null "http://127.0.0.1:$floor_port/items?limit=1" && break
  sleep 0.1
done
measure reference "$floor_pid" "http://127.0.0.1:$floor_port/items?limit=100"
report reference

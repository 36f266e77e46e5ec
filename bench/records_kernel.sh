#!/usr/bin/env bash
# What the kernel does per record-list request, ours beside the reference
# server of ../shared/bench (its FLOOR_THREADS workers, default 4), each under
# wrk -t2 -c16 at offset 0: context switches and system calls per request
# (perf stat), the system calls by name (strace -c), and for ours where its
# threads were when they were switched out (perf record of sched_switch, the
# callers that cost most).
#
# Usage: bench/records_kernel.sh [build-dir]
#   SECONDS_EACH (5) per measurement; TOP (12) lines of the switch callers;
#   BENCH_DIR as in records_compare.sh. Needs perf and strace.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
for tool in perf strace wrk; do
  command -v "$tool" >/dev/null || { echo "$tool not installed" >&2; exit 1; }
done
source "$here/records_lib.sh"
records_server "${1:-build}"
secs="${SECONDS_EACH:-5}"
top="${TOP:-12}"
if [ ! -x "$BENCH_DIR/floor" ] || [ "$shared/floor.cpp" -nt "$BENCH_DIR/floor" ]; then
  bash "$shared/build.sh"
fi

start_server "$bin" "" SQLITE_DATA_DIR="$work/sqlite"
create_token
auth="Authorization: Bearer $token"
table=$(register_items "$base" "$auth" \
  "{\"name\":\"bench\",\"db_type\":\"sqlite\",\"file_path\":\"$BENCH_DIR/bench.db\"}")
floor_port=$((10000 + RANDOM % 22000))
"$BENCH_DIR/floor" serve --db "$BENCH_DIR/bench.db" --port "$floor_port" \
  --threads "${FLOOR_THREADS:-4}" 2>/dev/null &
floor_pid=$!
trap 'kill "$floor_pid" 2>/dev/null || true' EXIT
wait_for() { for _ in $(seq 50); do curl -sf -o /dev/null "$@" && return 0; sleep 0.1; done; return 1; }
wait_for "http://127.0.0.1:$floor_port/items?limit=1"

# load SECONDS URL [HEADER]: wrk's request count
load() {
  local h=()
  [ -n "${3:-}" ] && h=(-H "$3")
  wrk -t2 -c16 -d"$1"s "${h[@]}" "$2" | awk '/requests in/ {print $1}'
}

# measure NAME PID URL [HEADER]
measure() {
  local name="$1" target="$2" url="$3" header="${4:-}" out="$work/$1"
  load 2 "$url" "$header" >/dev/null  # warm
  perf stat -x, -e context-switches,raw_syscalls:sys_enter -p "$target" -o "$out.stat" \
    -- sleep "$secs" &
  local stat=$!
  local n
  n=$(load "$secs" "$url" "$header")
  wait "$stat"
  timeout $((secs + 3)) strace -f -c -p "$target" -o "$out.strace" 2>/dev/null &
  local trace=$!
  sleep 1
  local traced
  traced=$(load $((secs - 1)) "$url" "$header")
  wait "$trace" || true
  python3 - "$name" "$n" "$out.stat" "$traced" "$out.strace" <<'PY'
import sys
name, n, stat, traced, strace = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
counts = {}
for line in open(stat):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].replace(".", "").isdigit():
        counts[f[2]] = float(f[0])
print(f"== {name}: {n} requests; per request: "
      f"{counts.get('context-switches', 0) / n:.2f} context switches, "
      f"{counts.get('raw_syscalls:sys_enter', 0) / n:.2f} system calls")
rows = []
for line in open(strace):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        rows.append((int(f[3]), f[-1]))
for calls, call in sorted(rows, reverse=True)[:8]:
    print(f"   {call:<16} {calls / traced:6.2f} per request (strace)")
PY
}

measure ours "$pid" "$base/api/v1/tables/$table/records?limit=100" "$auth"
measure reference "$floor_pid" "http://127.0.0.1:$floor_port/items?limit=100"

echo "== where our threads were switched out (sched_switch, callers by share)"
perf record -q -e sched:sched_switch -g -p "$pid" -o "$work/switch.data" -- sleep "$secs" \
  >/dev/null 2>&1 &
rec=$!
load "$secs" "$base/api/v1/tables/$table/records?limit=100" "$auth" >/dev/null
wait "$rec"
perf report -i "$work/switch.data" --stdio --no-children -g caller,0.5,callee \
  --sort sym 2>/dev/null | grep -E '^ +[0-9.]+%|--[0-9.]+%--' | head -n "$top"

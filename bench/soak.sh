#!/usr/bin/env bash
# Mixed soak: the server under record lists, record writes, formula columns and
# a script endpoint at once, for several minutes, with its memory sampled all
# along. Starts the built binary unpinned on a fresh metadata file, registers a
# 20,000-row SQLite table with a formula column, stores a script behind a custom
# endpoint that reads the table through `oxvane.query`, and runs wrk with a Lua
# mix of the four kinds of request: of every 20, 8 pages of the list (each with
# its formula values), 1 list sorted by the formula (the in-memory path), 6
# record updates and 5 calls of the script endpoint.
# Prints the server's RSS, anonymous RSS and PSS when idle, every SAMPLE
# seconds during the run, and after it; ends with the anonymous figure after the
# first minute, the one of the last sample of the run and their difference.
#
# Usage: bench/soak.sh [build-dir] [minutes] [connections]   (defaults: build, 6, 32)
#   MIX=all (default) | scripts | no-scripts picks the requests; SAMPLE (30);
#   CLIENT_CPUS the cores of wrk (default: those server_lib.sh picks).
# Goal: anonymous RSS flat over the run (the last sample within 10% of the
# sample after the first minute).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-build}"
minutes="${2:-6}"
conns="${3:-32}"
mix="${MIX:-all}"
sample="${SAMPLE:-30}"
bin="$(realpath "$build_dir/oxvane")"
source "$here/server_lib.sh"
client_cpus="${CLIENT_CPUS:-$client_cpus}"

db="$work/soak.db"
python3 - "$db" <<'EOF'
import random, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER, "
            "price REAL, note TEXT)")
rnd = random.Random(7)
con.executemany("INSERT INTO items (name, qty, price, note) VALUES (?, ?, ?, ?)",
                [(f"item {i}", rnd.randint(0, 500), round(rnd.uniform(1, 100), 2),
                  "lorem ipsum " * rnd.randint(1, 8)) for i in range(20000)])
con.commit()
EOF

start_server "$bin" "" SQLITE_DATA_DIR="$work/sqlite"
create_token

ds=$(api POST /datasources "{\"name\":\"soak\",\"db_type\":\"sqlite\",\"file_path\":\"$db\"}" |
  field '["id"]')
api POST "/datasources/$ds/sync" >/dev/null
table=$(api GET "/datasources/$ds/tables" |
  field '["tables"][0]["id"]')
api POST "/tables/$table/columns/formula" '{"name":"total","expression":"qty * price"}' >/dev/null
code="const rows = oxvane.query('$table', {limit: 50}); let sum = 0; for (const r of rows) sum += r.total || r.qty; return {n: rows.length, sum, first: rows[0]};"
script=$(api POST /scripts-admin "$(python3 -c 'import json,sys; print(json.dumps({"name":"soak","code":sys.argv[1],"enabled":True}))' "$code")" |
  field '["id"]')
api POST /scripts-admin/endpoints \
  "{\"method\":\"GET\",\"path_pattern\":\"/soak\",\"script_id\":\"$script\",\"auth_mode\":\"authenticated\"}" >/dev/null
api GET /scripts/soak | head -c 200
echo

lua="$work/mix.lua"
cat >"$lua" <<EOF
local table_path = "/api/v1/tables/$table/records"
local mix = "$mix"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  local k = n % 20
  if mix == "scripts" then k = 19 end
  if mix == "no-scripts" and k >= 15 then k = k - 15 end
  if k < 8 then
    return wrk.format("GET", table_path .. "?limit=50&offset=" .. math.random(0, 19000))
  elseif k < 9 then
    return wrk.format("GET", table_path .. "?limit=50&sort=-total")
  elseif k < 15 then
    local id = math.random(1, 20000)
    return wrk.format("PATCH", table_path .. "/" .. id, nil,
                      '{"qty":' .. math.random(0, 500) .. '}')
  end
  return wrk.format("GET", "/api/v1/scripts/soak")
end
EOF

sleep 1
echo "idle: $(memory_kb)"
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$pid/status"; }
taskset -c "$client_cpus" wrk -t4 -c"$conns" -d"${minutes}m" --timeout 30s -s "$lua" "$base" \
  >"$work/wrk.out" 2>&1 &
wrk_pid=$!
first=""
last=""
t=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$sample"
  t=$((t + sample))
  kill -0 "$wrk_pid" 2>/dev/null || break
  a=$(anon)
  # The first minute fills caches and pools; the figure after it is the base.
  [ -z "$first" ] && [ "$t" -ge 60 ] && first="$a"
  last="$a"
  echo "${t}s: $(memory_kb)"
done
wait "$wrk_pid" || true
grep -E "Requests/sec|Non-2xx|Socket errors|requests in" "$work/wrk.out" || true
sleep 2
echo "after the run: $(memory_kb)"
if [ -n "$first" ]; then
  awk -v a="$first" -v b="$last" -v m="$mix" 'BEGIN {
    printf "mix %s: anonymous RSS %.0f MB after the first minute, %.0f MB at the last sample (%+.0f MB)\n",
      m, a / 1024, b / 1024, (b - a) / 1024 }'
fi

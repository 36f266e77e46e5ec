#!/usr/bin/env bash
# Mixed soak: the server under record lists, record writes, formula columns and
# a script endpoint at once, on a SQLite and a PostgreSQL data source, for
# several minutes, with its memory sampled all along. Starts a throw-away
# PostgreSQL on loopback (scripts/start-pg.sh) and the built binary unpinned on
# a fresh metadata file, registers a 20,000-row table with a formula column in
# each database, stores a script behind a custom endpoint that reads the SQLite
# table through `oxvane.query`, and runs wrk with a Lua mix of the four kinds
# of request: of every 20, 8 pages of a list (each with its formula values;
# half of them on each database), 1 list sorted by the formula (the in-memory
# path; every other one on each database), 6 record updates (half on each)
# and 5 calls of the script endpoint.
# Reads the server's anonymous RSS every SAMPLE seconds and prints RSS,
# anonymous RSS and PSS when idle, every PRINT seconds during the run (with
# the anonymous memory of the malloc arenas, of the main heap and of the other
# mappings), and after it; ends with those three parts' means over the first
# and the last minute, and one line of figures: idle, the means of the first
# and of the last minute of the run, their ratio and the figure after the load.
#
# Usage: bench/soak.sh [build-dir] [minutes] [connections]   (defaults: build, 6, 32)
#   MIX=all (default) | scripts | no-scripts picks the requests; SAMPLE (5),
#   PRINT (30); CLIENT_CPUS the cores of wrk (default: those server_lib.sh
#   picks). Runs of 2 minutes or more give two separate minutes.
# Goal: anonymous RSS flat over the run (the last minute's mean within 1.1x of
# the first's), and after the load within 2x the idle figure plus the caches'
# bounds.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-build}"
minutes="${2:-6}"
conns="${3:-32}"
mix="${MIX:-all}"
sample="${SAMPLE:-5}"
print_every="${PRINT:-30}"
bin="$(realpath "$build_dir/oxvane")"
source "$here/server_lib.sh"
client_cpus="${CLIENT_CPUS:-$client_cpus}"
command -v psql >/dev/null || { echo "psql not installed (make deps)" >&2; exit 1; }

# The PostgreSQL server goes with the server and the working directory.
pg_dir=""
_stop_all() {
  _stop_server
  [ -z "$pg_dir" ] || bash "$here/../scripts/start-pg.sh" stop "$pg_dir"
}
trap _stop_all EXIT
for _ in 1 2 3; do
  pg_port=$((10000 + RANDOM % 22000))  # below the outgoing connections' ports
  if pg_env=$(bash "$here/../scripts/start-pg.sh" "$pg_port" 2>"$work/pg.err"); then
    eval "$pg_env"
    pg_dir="$OXVANE_PG_DIR"
    break
  fi
done
[ -n "$pg_dir" ] || { cat "$work/pg.err" >&2; exit 1; }
pg_url="$OXVANE_TEST_PG_URL"
# Rows like the SQLite table's.
psql -X -q -v ON_ERROR_STOP=1 "$pg_url" >/dev/null <<'EOF'
CREATE TABLE items (id serial PRIMARY KEY, name text NOT NULL, qty integer, price double precision,
                    note text);
SELECT setseed(0.7);
INSERT INTO items (name, qty, price, note)
  SELECT 'item ' || i, (random() * 500)::int, round((1 + random() * 99)::numeric, 2),
         repeat('lorem ipsum ', 1 + (random() * 7)::int)
  FROM generate_series(0, 19999) AS i;
ANALYZE items;
EOF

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

# A data source from its body, synchronised, its one table given the formula
# column the sorts use; prints the table's ID.
soak_table() {
  local source table_id
  source=$(api POST /datasources "$1" | field '["id"]')
  api POST "/datasources/$source/sync" >/dev/null
  table_id=$(api GET "/datasources/$source/tables" | field '["tables"][0]["id"]')
  api POST "/tables/$table_id/columns/formula" '{"name":"total","expression":"qty * price"}' >/dev/null
  echo "$table_id"
}
table=$(soak_table "{\"name\":\"soak\",\"db_type\":\"sqlite\",\"file_path\":\"$db\"}")
pg_table=$(soak_table "{\"name\":\"soak-pg\",\"db_type\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":$pg_port,\"database\":\"app\",\"username\":\"app\",\"password\":\"app\",\"ssl_mode\":\"disable\"}")
code="const rows = oxvane.query('$table', {limit: 50}); let sum = 0; for (const r of rows) sum += r.total || r.qty; return {n: rows.length, sum, first: rows[0]};"
script=$(api POST /scripts-admin "$(python3 -c 'import json,sys; print(json.dumps({"name":"soak","code":sys.argv[1],"enabled":True}))' "$code")" |
  field '["id"]')
api POST /scripts-admin/endpoints \
  "{\"method\":\"GET\",\"path_pattern\":\"/soak\",\"script_id\":\"$script\",\"auth_mode\":\"authenticated\"}" >/dev/null
api GET /scripts/soak | head -c 200
echo

lua="$work/mix.lua"
cat >"$lua" <<EOF
local paths = {"/api/v1/tables/$table/records", "/api/v1/tables/$pg_table/records"}
local mix = "$mix"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  local k = n % 20
  if mix == "scripts" then k = 19 end
  if mix == "no-scripts" and k >= 15 then k = k - 15 end
  -- SQLite or PostgreSQL by the kind's place in the mix; the sorts by the round.
  local table_path = paths[k % 2 + 1]
  if k == 8 then table_path = paths[math.floor(n / 20) % 2 + 1] end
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
-- Answers other than 2xx, by status, summed over wrk's threads at the end.
-- The first such answer's status and body, to say what it was.
failed = {}
first = ""
response = function(status, headers, body)
  if status < 300 then return end
  failed[status] = (failed[status] or 0) + 1
  if first == "" then first = status .. " " .. string.sub(body or "", 1, 300) end
end
local threads = {}
setup = function(thread) table.insert(threads, thread) end
done = function()
  local sum = {}
  for _, t in ipairs(threads) do
    for status, count in pairs(t:get("failed")) do sum[status] = (sum[status] or 0) + count end
  end
  for status, count in pairs(sum) do print("answers " .. status .. ": " .. count) end
  for _, t in ipairs(threads) do
    local f = t:get("first")
    if f ~= "" then print("first of them: " .. f); break end
  end
end
EOF

sleep 1
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$pid/status"; }
# The anonymous kB of the malloc arenas (glibc reserves each thread arena at a
# 64 MiB boundary), of the main heap and of every other mapping (blocks mapped
# of their own, the script engine's chunks, thread stacks), one line.
anon_by_kind() {
  # (hex text: the low 26 bits are zero when the last six digits are and the
  # seventh is a multiple of 4; mawk has no strtonum)
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
      split($1, a, "-"); n = length(a[1]); name = $6
      arena = substr(a[1], n - 5) == "000000" && index("048c", substr(a[1], n - 6, 1)) > 0
      next
    }
    /^Anonymous:/ {
      if (name == "[heap]") h += $2; else if (name == "" && arena) r += $2; else o += $2
    }
    END { print r + 0, h + 0, o + 0 }' "/proc/$pid/smaps"
}
idle="$(anon)"
echo "idle: $(memory_kb)"
taskset -c "$client_cpus" wrk -t4 -c"$conns" -d"${minutes}m" --timeout 30s -s "$lua" "$base" \
  >"$work/wrk.out" 2>&1 &
wrk_pid=$!
samples="$work/samples"  # seconds since the start, anonymous kB: all, arenas, main heap, other
: >"$samples"
start=$(date +%s)
next_print="$print_every"
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$sample"
  kill -0 "$wrk_pid" 2>/dev/null || break
  t=$(($(date +%s) - start))
  kinds=$(anon_by_kind)
  echo "$t $(anon) $kinds" >>"$samples"
  if [ "$t" -ge "$next_print" ]; then
    read -r arenas heap other <<<"$kinds"
    echo "${t}s: $(memory_kb); arenas $((arenas / 1024)) MB, main heap $((heap / 1024)) MB," \
      "other mappings $((other / 1024)) MB"
    next_print=$((next_print + print_every))
  fi
done
wait "$wrk_pid" || true
grep -E "Requests/sec|Non-2xx|Socket errors|requests in|^answers|^first of them" "$work/wrk.out" || true
sleep 2
after="$(anon)"
echo "after the run: $(memory_kb)"
awk -v idle="$idle" -v after="$after" -v m="$mix" -v end="$((minutes * 60))" '
  $1 <= 60 { f += $2; nf++; for (k = 3; k <= 5; k++) fk[k] += $k }
  $1 > end - 60 { l += $2; nl++; for (k = 3; k <= 5; k++) lk[k] += $k }
  END {
    if (nf == 0 || nl == 0) { print "too few samples for the minute means"; exit }
    split("arenas,main heap,other mappings", kind, ",")
    for (k = 3; k <= 5; k++)
      printf "  %s: first-minute mean %.1f MB, last-minute mean %.1f MB\n", kind[k - 2],
        fk[k] / nf / 1024, lk[k] / nl / 1024
    f /= nf; l /= nl
    printf "mix %s: anonymous RSS idle %.0f MB; first-minute mean %.0f MB, last-minute mean %.0f MB (%.2fx); after the load %.0f MB\n",
      m, idle / 1024, f / 1024, l / 1024, l / f, after / 1024 }' "$samples"

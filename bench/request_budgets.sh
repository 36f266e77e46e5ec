#!/usr/bin/env bash
# What single requests can cost the server: starts the built binary on a fresh
# metadata file and, one after another, sends requests that used to take far
# more memory, descriptors or time than a request should, measuring each from
# outside: wall time, the peak of the server's anonymous RSS above what it held
# before the request (sampled every 20 ms), its peak of open descriptors, and
# the CPU it spent after the client had gone.
#
#   thumbnails   a 16-bit RGBA PNG of 6000x6000 pixels (about 280 KB), alone and
#                eight at once; an 83-byte JPEG that declares 6000x6000 pixels
#   uploads      one library upload of a 10 MiB file and 20,000 small file parts
#   scripts      a public endpoint running new ArrayBuffer(2**31-1).slice(0),
#                called anonymously, alone and two at once
#   formulas     sorting a 100,000-row table by an expensive formula, waited for
#                (at most 120 s), and with the client leaving after 3 s (CPU the
#                server spent in the 20 s after);
#                sorting 300 rows by a formula of 3 MB texts; SIGTERM while a
#                sort runs (time until the process has ended)
#
# Usage: bench/request_budgets.sh [build-dir]   (default: build)
# Goal: every request ends within seconds with a clear answer; no request adds
# more than a few hundred MB or a few descriptors; nothing runs on after the
# client left; SIGTERM ends the server within its 10 s grace and a moment.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build_dir="${1:-build}"
bin="$(realpath "$build_dir/oxvane")"
source "$here/server_lib.sh"

data="$work/data"
mkdir -p "$data"
python3 - "$data" <<'EOF'
import random, sqlite3, struct, sys, zlib
out = sys.argv[1]
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
w = h = 6000
z = zlib.compressobj(9)
row = b"\0" * (1 + w * 8)
idat = b"".join(z.compress(row) for _ in range(h)) + z.flush()
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 6, 0, 0, 0))
       + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
open(f"{out}/deep.png", "wb").write(png)
# Start of image, two one-code Huffman tables, a 4:2:0 frame of 6000x6000, a scan
# of two bytes and the end: a decoder that reads the missing data as zero bits
# sees 843,750 blank blocks.
dht = b"\xff\xc4\x00\x14\x00\x01" + b"\0" * 16 + b"\xff\xc4\x00\x14\x10\x01" + b"\0" * 16
sof = b"\xff\xc0\x00\x11\x08\x17\x70\x17\x70\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00"
sos = b"\xff\xda\x00\x0c\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00"
open(f"{out}/short.jpg", "wb").write(b"\xff\xd8" + dht + sof + sos + b"\0\0\xff\xd9")
# One upload: a 10 MiB file, then 20,000 small files.
b = b"budget-boundary"
parts = [b"--" + b + b'\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n\r\n'
         + b"x" * (10 << 20) + b"\r\n"]
for i in range(20000):
    parts.append(b"--" + b + b'\r\nContent-Disposition: form-data; name="f%d"; filename="f.txt"\r\n\r\nx\r\n' % i)
open(f"{out}/parts.body", "wb").write(b"".join(parts) + b"--" + b + b"--\r\n")
con = sqlite3.connect(f"{out}/rows.db")
con.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER)")
rnd = random.Random(3)
con.executemany("INSERT INTO big (name, qty) VALUES (?, ?)",
                [(f"row {i}", rnd.randint(0, 1000)) for i in range(100000)])
con.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, name TEXT NOT NULL)")
con.executemany("INSERT INTO wide (name) VALUES (?)", [(f"row {i:04d}",) for i in range(300)])
con.commit()
EOF

start_server "$bin" "" SQLITE_DATA_DIR="$work/sqlite"
create_token
auth="Authorization: Bearer $token"

anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sampler=""
# Samples anonymous RSS and open descriptors until sample_stop.
sample_start() {
  base_anon=$(anon_kb)
  base_fds=$(ls "/proc/$pid/fd" | wc -l)
  (while kill -0 "$pid" 2>/dev/null; do
    echo "$(anon_kb) $(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    sleep 0.02
  done) >"$work/samples" 2>/dev/null &
  sampler=$!
  started=$(date +%s.%N)
}
# Prints "LABEL: what, S s, peak anonymous RSS +N MB, peak descriptors +D".
sample_stop() {
  local label="$1" what="$2" took
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  awk -v l="$label" -v w="$what" -v t="$took" -v a="$base_anon" -v f="$base_fds" '
    { if ($1 > ma) ma = $1; if ($2 > mf) mf = $2 }
    END { printf "%s: %s, %s s, peak anonymous RSS +%.0f MB, peak descriptors +%d\n",
          l, w, t, (ma - a) / 1024, mf - f }' "$work/samples"
}
upload() { # upload FILE -> "STATUS has_thumbnail:..."
  local out="$work/up.$BASHPID" code
  code=$(curl -s -o "$out" -w "%{http_code}" -H "$auth" -H "Expect:" -F "file=@$1" \
    "$base/api/v1/attachment-files")
  echo "$code $(grep -o '"has_thumbnail":[a-z]*' "$out" | tr -d '"')"
}

echo "idle: $(memory_kb)"

# ---- thumbnails
sample_start
answer=$(upload "$data/deep.png")
sample_stop "thumbnail, 16-bit 6000x6000 PNG of $(($(stat -c %s "$data/deep.png") / 1024)) KB" "$answer"
sample_start
clients=()
for i in $(seq 8); do
  upload "$data/deep.png" >"$work/code.$i" &
  clients+=($!)
done
wait "${clients[@]}" || true
sample_stop "thumbnail, 8 such uploads at once" "$(cat "$work"/code.* | sort | uniq -c | tr -s ' \n' ' ')"
rm -f "$work"/code.*
sample_start
answer=$(upload "$data/short.jpg")
sample_stop "thumbnail, $(stat -c %s "$data/short.jpg")-byte JPEG declaring 6000x6000" "$answer"

# ---- uploads
sample_start
code=$(curl -s -o "$work/parts.out" -w "%{http_code}" -H "$auth" -H "Expect:" \
  -H "Content-Type: multipart/form-data; boundary=budget-boundary" \
  --data-binary "@$data/parts.body" "$base/api/v1/attachment-files")
sample_stop "upload of a 10 MiB file and 20,000 file parts" "$code $(head -c 120 "$work/parts.out")"

# ---- scripts
script=$(api POST /scripts-admin \
  '{"name":"copy","code":"const b = new ArrayBuffer(2**31-1).slice(0); return {n: b.byteLength};","enabled":true}' |
  field '["id"]')
api POST /scripts-admin/endpoints \
  "{\"method\":\"GET\",\"path_pattern\":\"/copy\",\"script_id\":\"$script\",\"auth_mode\":\"public\"}" >/dev/null
sample_start
code=$(curl -s -o "$work/script.out" -w "%{http_code}" --max-time 120 "$base/api/v1/scripts/copy")
sample_stop "script, new ArrayBuffer(2**31-1).slice(0), anonymous" "$code $(head -c 160 "$work/script.out")"
sample_start
clients=()
for i in 1 2; do
  curl -s -o /dev/null -w "%{http_code}\n" --max-time 120 "$base/api/v1/scripts/copy" >"$work/code.$i" &
  clients+=($!)
done
wait "${clients[@]}" || true
sample_stop "script, two such calls at once" "$(cat "$work"/code.* | sort | uniq -c | tr -s ' \n' ' ')"
rm -f "$work"/code.*

# ---- formulas
ds=$(api POST /datasources "{\"name\":\"rows\",\"db_type\":\"sqlite\",\"file_path\":\"$data/rows.db\"}" |
  field '["id"]')
api POST "/datasources/$ds/sync" >/dev/null
table_id() { api GET "/datasources/$ds/tables" |
  python3 -c "import json,sys; print(next(t['id'] for t in json.load(sys.stdin)['tables'] if t['table_name']=='$1'))"; }
big=$(table_id big)
wide=$(table_id wide)
api POST "/tables/$big/columns/formula" \
  '{"name":"heavy","expression":"count(1..200000, # % 7 == qty % 7)"}' >/dev/null
api POST "/tables/$wide/columns/formula" '{"name":"huge","expression":"repeat(name, 380000)"}' >/dev/null

sample_start
code=$(curl -s -o "$work/sort.out" -w "%{http_code}" --max-time 120 -H "$auth" \
  "$base/api/v1/tables/$big/records?sort=heavy&limit=10" || true)
sample_stop "formula sort of 100,000 rows, waited for (at most 120 s)" \
  "$code $(head -c 160 "$work/sort.out" 2>/dev/null)"
rm -f "$work/sort.out"
sample_start
code=$(curl -s -o "$work/sort.out" -w "%{http_code}" --max-time 3 -H "$auth" \
  "$base/api/v1/tables/$big/records?sort=heavy&limit=10" || true)
left=$(cpu_ticks)
sleep 20
after=$(cpu_ticks)
sample_stop "formula sort of 100,000 rows, client gone after 3 s" \
  "$code, CPU after the client left in 20 s: $(((after - left) / $(getconf CLK_TCK))) s"
# Whatever still runs is cut short before the next measurement.
sample_start
code=$(curl -s -o "$work/wide.out" -w "%{http_code}" --max-time 120 -H "$auth" \
  "$base/api/v1/tables/$wide/records?sort=huge&limit=1&fields=id" || true)
sample_stop "formula sort of 300 rows of 3 MB values" "$code $(head -c 160 "$work/wide.out")"

curl -s -o /dev/null --max-time 60 -H "$auth" "$base/api/v1/tables/$big/records?sort=heavy&limit=10" &
sleep 2
stopped=$(date +%s.%N)
kill -TERM "$pid"
for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "SIGTERM during a formula sort: still running after 60 s (killed)"
  kill -9 "$pid"
else
  awk -v a="$stopped" -v b="$(date +%s.%N)" 'BEGIN {
    printf "SIGTERM during a formula sort: the process ended after %.1f s\n", b - a }'
fi
wait "$pid" 2>/dev/null || true
pid=""

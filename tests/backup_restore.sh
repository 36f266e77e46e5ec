#!/usr/bin/env bash
# The documented online backup (deploy/backup.sh) of a running instance while
# records and users are being written, its restore (deploy/restore.sh) into a
# new directory after the old one is gone, and a start there that finds every
# record and user acknowledged before the backup began, the saved view, the
# attachment's bytes, the API token, the SQLite data source created from the
# interface and the handbook.
#
# Usage: tests/backup_restore.sh SOURCE_DIR path/to/oxvane
set -euo pipefail

src="$(realpath "${1:?usage: backup_restore.sh SOURCE_DIR BINARY}")"
bin="$(realpath "${2:?usage: backup_restore.sh SOURCE_DIR BINARY}")"
work="$(mktemp -d)"
server_dir="$work/instance"
# shellcheck source=tests/lib/server.sh
. "$(dirname "$0")/lib/server.sh"
mkdir -p "$server_dir"
server_env+=(ADMIN_EMAIL=admin@example.com ADMIN_PASSWORD=backup-admin-pw)

# The first "id" on the object line that holds $1 (objects split at "{").
json_id_where() {
  tr '{' '\n' <"$work/body" | grep -F -- "$1" | head -1 | grep -o '"id":"[^"]*"' | head -1 |
    sed 's/"id":"\(.*\)"/\1/'
}

start_server
expect 200 "$(api POST /api/v1/auth/login '{"email":"admin@example.com","password":"backup-admin-pw"}' \
  -c "$work/cookies")" "sign in"
expect 201 "$(api POST /api/v1/auth/tokens '{"name":"backup test"}' -b "$work/cookies")" "API token"
auth=(-H "Authorization: Bearer $(field token)")

expect 201 "$(api POST /api/v1/datasources/sqlite '{"name":"Ledger","filename":"ledger"}' "${auth[@]}")" \
  "SQLite data source created in SQLITE_DATA_DIR"
ds_id=$(field id)
expect 201 "$(api POST "/api/v1/datasources/$ds_id/tables" \
  '{"table_name":"entries","columns":[{"name":"label","ui_type":"text"}]}' "${auth[@]}")" "table"
expect 200 "$(api GET "/api/v1/datasources/$ds_id/tables" '' "${auth[@]}")" "list tables"
table_id=$(json_id_where '"table_name":"entries"')
expect 201 "$(api POST "/api/v1/tables/$table_id/columns/attachment" '{"name":"scan"}' "${auth[@]}")" \
  "attachment column"
column_id=$(field id)
expect 201 "$(api POST "/api/v1/tables/$table_id/views" \
  '{"name":"Newest first","view_type":"grid","sorts":[{"col":"label","desc":true}]}' "${auth[@]}")" \
  "saved view"
expect 201 "$(api POST "/api/v1/tables/$table_id/records" '{"label":"with a scan"}' "${auth[@]}")" \
  "record"
record_id=$(field id)
head -c 300000 /dev/urandom | base64 >"$work/scan.txt"
expect 201 "$(api POST "/api/v1/tables/$table_id/records/$record_id/attachments/$column_id" '' \
  "${auth[@]}" -F "file=@$work/scan.txt;type=text/plain")" "attachment upload"
file_id=$(field id)

# Writes go on while the backup runs: records into the data source and users
# into the metadata database, each written down once the server acknowledged
# it.
writer() {
  local i=0
  # Its own curl calls: $work/body belongs to the test's api calls.
  post() { curl -sS -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    "${auth[@]}" --data-binary "$2" "$base$1"; }
  while [ ! -e "$work/stop" ] && [ "$i" -lt 400 ]; do
    i=$((i + 1))
    if [ "$(post "/api/v1/tables/$table_id/records" "{\"label\":\"w$i\"}")" = 201 ]; then
      echo "w$i" >>"$work/acked-records"
    fi
    if [ $((i % 4)) = 0 ] && [ "$(post /api/v1/auth/users \
      "{\"email\":\"u$i@example.com\",\"password\":\"user-password-$i\",\"role\":\"viewer\"}")" = 201 ]; then
      echo "u$i@example.com" >>"$work/acked-users"
    fi
  done
}
: >"$work/acked-records"
: >"$work/acked-users"
writer &
writer_pid=$!
acked() { wc -l <"$work/$1"; }
wait_for_acks() { # wait_for_acks FILE COUNT
  for _ in $(seq 1 600); do
    [ "$(acked "$1")" -ge "$2" ] && return 0
    kill -0 "$writer_pid" 2>/dev/null || fail "the writer stopped early"
    sleep 0.05
  done
  fail "fewer than $2 writes acknowledged in $1"
}
wait_for_acks acked-users 2

cp "$work/acked-records" "$work/records-before"
cp "$work/acked-users" "$work/users-before"
(cd "$server_dir" && bash "$src/deploy/backup.sh" "$work/backup") >"$work/backup.log" 2>&1 ||
  { cat "$work/backup.log" >&2; fail "backup"; }
records_after_backup=$(acked acked-records)
# The writes went on during the backup and after it.
wait_for_acks acked-records $((records_after_backup + 3))
touch "$work/stop"
wait "$writer_pid"
ok "backup of the running instance while $(acked acked-records) records and $(acked acked-users) users were written"
[ "$(stat -c %a "$work/backup")" = 700 ] || fail "backup directory readable by others"
grep -q "^APP_ENCRYPTION_KEY=" "$work/backup/oxvane.env" || fail "the backup lacks the key"

stop_server_gracefully
ok "SIGTERM ends the server with status 0"

# The old instance is gone: whatever the restored one finds comes from the backup.
rm -rf "$server_dir"
server_dir="$work/restored"
mkdir -p "$server_dir"
(cd "$server_dir" && bash "$src/deploy/restore.sh" "$work/backup") >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log" >&2; fail "restore"; }
# A second restore over it is refused and changes nothing.
if (cd "$server_dir" && bash "$src/deploy/restore.sh" "$work/backup") >"$work/restore2.log" 2>&1; then
  fail "restore over a restored instance"
fi
grep -q "exists: stop the server and move the old instance away first" "$work/restore2.log" ||
  fail "no refusal: $(cat "$work/restore2.log")"
ok "restore into a new directory"

start_server
expect 200 "$(api GET "/api/v1/tables/$table_id/records?limit=1000" '' "${auth[@]}")" \
  "records of the restored instance (API token from the backup)"
while read -r label; do body_has "\"label\":\"$label\""; done <"$work/records-before"
body_has '"label":"with a scan"'
ok "all $(wc -l <"$work/records-before") records acknowledged before the backup are there"
expect 200 "$(api GET /api/v1/auth/users '' "${auth[@]}")" "users"
while read -r email; do body_has "\"email\":\"$email\""; done <"$work/users-before"
ok "all $(wc -l <"$work/users-before") users acknowledged before the backup are there"
first_user=$(head -n 1 "$work/users-before")
expect 200 "$(api POST /api/v1/auth/login \
  "{\"email\":\"$first_user\",\"password\":\"user-password-${first_user//[^0-9]/}\"}")" \
  "a restored user signs in"
expect 200 "$(api GET "/api/v1/tables/$table_id/views" '' "${auth[@]}")" "views"
body_has '"name":"Newest first"'
expect 200 "$(api GET "/api/v1/tables/$table_id/records/$record_id/attachments/$column_id/$file_id" \
  '' "${auth[@]}")" "attachment"
cmp -s "$work/body" "$work/scan.txt" || fail "the restored attachment differs"
ok "attachment bytes restored"
[ "$(sqlite3 "$server_dir/data/oxvane.db" "SELECT file_path FROM data_sources WHERE id = '$ds_id'")" = \
  "$server_dir/data/sqlite/ledger.db" ] || fail "the data source does not use the restored file"
expect 200 "$(api GET /api/v1/datasources '' "${auth[@]}")" "data sources"
handbook_id=$(json_id_where '"name":"Handbuch"')
expect 200 "$(api GET "/api/v1/datasources/$handbook_id/tables" '' "${auth[@]}")" "handbook tables"
english_id=$(json_id_where '"table_name":"English"')
expect 200 "$(api GET "/api/v1/tables/$english_id/records?limit=1" '' "${auth[@]}")" \
  "handbook pages from the restored file"
body_has '"totalRows":'
stop_server_gracefully

echo "$passed passed, 0 failed"

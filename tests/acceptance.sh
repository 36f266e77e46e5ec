#!/usr/bin/env bash
# End-to-end acceptance of the built server: starts the binary in a temporary
# working directory with ADMIN_EMAIL/ADMIN_PASSWORD and drives it with curl
# over loopback: health, version, sign-in, API tokens, users, groups, table
# permissions, a table created and shaped column by column with a saved view,
# a security setting taking effect, headless mode refusing the
# session cookie while the API token still works, and -enable-admin undoing it.
# The table of the permission checks comes from a SQLite data source that the
# walk registers and synchronises.
#
# Usage: tests/acceptance.sh path/to/oxvane
set -euo pipefail

bin="$(realpath "${1:?usage: acceptance.sh path/to/oxvane}")"
work="$(mktemp -d)"
# shellcheck source=tests/lib/server.sh
. "$(dirname "$0")/lib/server.sh"
server_env+=(ADMIN_EMAIL=admin@example.com ADMIN_PASSWORD=acceptance-admin-pw)

with_cookie=(-b "$work/cookies" -c "$work/cookies")

# The user database the acceptance data source points at.
sqlite3 "$work/shop.db" "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT NOT NULL);"

start_server
# The start-up lines, in order; a start whose port was taken meanwhile (and
# that did the set-up before it gave up) repeats some of them.
grep -q "bootstrap admin created: admin@example.com" "$work/server.log" || fail "no bootstrap line"
order=$(grep -o -e "meta db ready at" -e "bootstrap admin created" -e "manualdb: " -e " ready -- open " \
  "$work/server.log" | awk '!seen[$0]++' | tr '\n' '|')
[ "$order" = "meta db ready at|bootstrap admin created|manualdb: | ready -- open |" ] ||
  fail "start-up lines missing or out of order: $order"
grep -q "Oxvane 1.2.1 ready -- open http://localhost:$port in your browser" "$work/server.log" ||
  fail "no ready line"
ok "start-up lines in order"

expect 200 "$(api GET /healthz)" "healthz"
body_has '{"status":"ok"}'
expect 200 "$(api GET /api/v1/version)" "version, anonymous"
body_has '{"version":""}'

expect 200 "$(api POST /api/v1/auth/login '{"email":"admin@example.com","password":"acceptance-admin-pw"}' \
  "${with_cookie[@]}")" "sign in"
grep -q oxvane_session "$work/cookies" || fail "no session cookie"
expect 200 "$(api GET /api/v1/auth/me '' "${with_cookie[@]}")" "me by session cookie"
body_has '"role":"admin"'

expect 201 "$(api POST /api/v1/auth/tokens '{"name":"acceptance"}' "${with_cookie[@]}")" "create API token"
token=$(field token)
[ ${#token} = 43 ] || fail "token of ${#token} characters"
with_token=(-H "Authorization: Bearer $token")
expect 200 "$(api GET /api/v1/version '' "${with_token[@]}")" "version, with token"
body_has '{"version":"1.2.1"}'

expect 201 "$(api POST /api/v1/datasources \
  "{\"name\":\"shop\",\"db_type\":\"sqlite\",\"file_path\":\"$work/shop.db\"}" "${with_token[@]}")" \
  "register a SQLite data source"
ds_id=$(field id)
expect 200 "$(api POST "/api/v1/datasources/$ds_id/sync" '' "${with_token[@]}")" "sync it"
body_has '"tables_synced":1'
expect 200 "$(api GET "/api/v1/datasources/$ds_id/tables" '' "${with_token[@]}")" "list its tables"
body_has '"table_name":"orders"'
table_id=$(field id)

# SQL editor, SQL import and CSV import over the wire (multipart by curl -F).
expect 200 "$(api POST "/api/v1/datasources/$ds_id/sql" '{"sql":"INSERT INTO orders (item) VALUES (\u0027tea\u0027)"}' \
  "${with_token[@]}")" "SQL editor write"
body_has '"rows_affected":1'
expect 200 "$(api POST "/api/v1/datasources/$ds_id/sql" '{"sql":"SELECT item FROM orders"}' "${with_token[@]}")" \
  "SQL editor read"
body_has '"rows":[{"item":"tea"}]'
printf 'INSERT INTO orders (item) VALUES (\x27a;b\x27);\n-- note\nINSERT INTO orders (item) VALUES (\x27c\x27);\n' >"$work/seed.sql"
expect 200 "$(api POST "/api/v1/datasources/$ds_id/sql-import/preview" '' "${with_token[@]}" \
  -F "file=@$work/seed.sql")" "SQL import preview"
body_has '"total":2'
expect 200 "$(api POST "/api/v1/datasources/$ds_id/sql-import" '' "${with_token[@]}" -F "file=@$work/seed.sql")" \
  "SQL import"
body_has '"succeeded":2'
printf '\xef\xbb\xbfname;qty\r\npen;3\r\n"ink; blue";\r\n' >"$work/stock.csv"
expect 200 "$(api POST "/api/v1/datasources/$ds_id/csv-import/preview" '' "${with_token[@]}" \
  -F "file=@$work/stock.csv")" "CSV preview"
body_has '{"name":"qty","ui_type":"number"}'
expect 201 "$(api POST "/api/v1/datasources/$ds_id/csv-import/tables" '' "${with_token[@]}" \
  -F "file=@$work/stock.csv" \
  -F 'meta={"table_name":"stock","columns":[{"name":"name","ui_type":"text"},{"name":"qty","ui_type":"number"}]}')" \
  "CSV table creation"
body_has '"rows_imported":2'
[ "$(sqlite3 "$work/shop.db" "SELECT count(*) FROM stock WHERE qty IS NULL AND name = 'ink; blue'")" = 1 ] ||
  fail "CSV rows not stored"
ok "CSV rows stored"

expect 201 "$(api POST /api/v1/auth/users \
  '{"email":"viewer@example.com","password":"viewer-password-1","role":"viewer"}' "${with_token[@]}")" "create user"
user_id=$(field id)
expect 201 "$(api POST /api/v1/groups '{"name":"Editors"}' "${with_token[@]}")" "create group"
group_id=$(field id)
expect 200 "$(api PUT "/api/v1/groups/$group_id/members" "{\"user_ids\":[\"$user_id\"]}" "${with_token[@]}")" \
  "set group members"
body_has viewer@example.com

expect 200 "$(api PUT "/api/v1/auth/users/$user_id/table-permissions" \
  "{\"permissions\":[{\"meta_table_id\":\"$table_id\",\"permission\":\"write\"}]}" "${with_token[@]}")" \
  "set table permission"
body_has '"permission":"write"'
expect 200 "$(api PUT "/api/v1/groups/$group_id/table-permissions" \
  "{\"permissions\":[{\"meta_table_id\":\"$table_id\",\"permission\":\"read\"}]}" "${with_token[@]}")" \
  "set group table permission"
body_has '"permission":"read"'
expect 200 "$(api GET "/api/v1/audit-log?action=set_table_permission" '' "${with_token[@]}")" "audit log"
body_has 'main.orders -\u003e viewer@example.com'

# The viewer signs in and may not administer.
viewer_cookie=(-b "$work/viewer_cookies" -c "$work/viewer_cookies")
expect 200 "$(api POST /api/v1/auth/login '{"email":"viewer@example.com","password":"viewer-password-1"}' \
  "${viewer_cookie[@]}")" "viewer signs in"
expect 403 "$(api GET /api/v1/groups '' "${viewer_cookie[@]}")" "viewer refused on groups"

# A table created and shaped over HTTP: columns, a display name and a number
# format, public read for anonymous callers, a saved view that keeps its sorted
# column from being dropped.
# The first "id" on the object line that holds $1 (objects split at "{").
json_id_where() {
  tr '{' '\n' <"$work/body" | grep -F -- "$1" | head -1 | grep -o '"id":"[^"]*"' | head -1 |
    sed 's/"id":"\(.*\)"/\1/'
}
expect 201 "$(api POST "/api/v1/datasources/$ds_id/tables" \
  '{"table_name":"notes","columns":[{"name":"title","ui_type":"text"},{"name":"size","ui_type":"number"}]}' \
  "${with_token[@]}")" "create a table"
body_has '"schema_name":"main"'
expect 200 "$(api GET "/api/v1/datasources/$ds_id/tables" '' "${with_token[@]}")" "list tables after creating one"
notes_id=$(json_id_where '"table_name":"notes"')
[ -n "$notes_id" ] || fail "created table not listed"
expect 201 "$(api POST "/api/v1/tables/$notes_id/columns" '{"name":"done","ui_type":"boolean"}' \
  "${with_token[@]}")" "add a column"
expect 200 "$(api GET "/api/v1/tables/$notes_id" '' "${with_token[@]}")" "read the table"
size_id=$(json_id_where '"name":"size"')
done_id=$(json_id_where '"name":"done"')
body_has '"ui_type":"boolean"'
expect 204 "$(api PUT "/api/v1/tables/$notes_id/columns/$size_id/display-name" '{"display_name":"Size"}' \
  "${with_token[@]}")" "name a column"
expect 204 "$(api PUT "/api/v1/tables/$notes_id/columns/$size_id/format" \
  '{"display_format":"number_format","format_config":{"decimals":1}}' "${with_token[@]}")" "format a column"
expect 400 "$(api PUT "/api/v1/tables/$notes_id/columns/$size_id/format" '{"display_format":"markdown"}' \
  "${with_token[@]}")" "a format that does not fit is refused"
expect 401 "$(api GET "/api/v1/tables/$notes_id")" "anonymous read of a closed table"
expect 204 "$(api PUT "/api/v1/tables/$notes_id/public-read" '{"public_read":true}' "${with_token[@]}")" \
  "open the table to anonymous readers"
expect 200 "$(api GET "/api/v1/tables/$notes_id")" "anonymous read of a public table"
body_has '"effective_name":"Size"'
body_has '"effective_permission":"read"'
body_has '"format_config":{"style":"plain","decimals":1,"thousands_separator":true}'
expect 401 "$(api PUT "/api/v1/tables/$notes_id/public-read" '{"public_read":false}')" \
  "anonymous write refused on a public table"
expect 201 "$(api POST "/api/v1/tables/$notes_id/views" \
  '{"name":"Board","view_type":"kanban","sorts":[{"col":"Size","desc":true}],"page_size":20}' \
  "${with_token[@]}")" "save a view"
view_id=$(field id)
expect 200 "$(api GET "/api/v1/tables/$notes_id/views")" "anonymous list of the views"
body_has '"name":"Standard"'
body_has '"name":"Board"'
expect 403 "$(api PATCH "/api/v1/views/$view_id" '{"name":"Mine"}' "${viewer_cookie[@]}")" \
  "viewer may not change a view"
expect 409 "$(api DELETE "/api/v1/tables/$notes_id/columns/$size_id" '' "${with_token[@]}")" \
  "a column a view sorts by stays"
body_has 'view \"Board\"'
expect 204 "$(api DELETE "/api/v1/tables/$notes_id/columns/$done_id" '' "${with_token[@]}")" "drop a column"

[ "$(api GET /api/v1/auth/me '' "${with_token[@]}" >/dev/null; header X-Frame-Options)" = SAMEORIGIN ] ||
  fail "default X-Frame-Options"
expect 200 "$(api PUT /api/v1/security-settings '{"frame_options":"deny"}' "${with_token[@]}")" \
  "change a security setting"
api GET /api/v1/auth/me '' "${with_token[@]}" >/dev/null
[ "$(header X-Frame-Options)" = DENY ] || fail "X-Frame-Options after the change: $(header X-Frame-Options)"
ok "security header follows the setting"

expect 200 "$(api PUT /api/v1/system '{"admin_enabled":false}' "${with_token[@]}")" "switch headless"
body_has '"admin_enabled":false'
expect 401 "$(api GET /api/v1/auth/me '' "${with_cookie[@]}")" "session cookie refused while headless"
body_has "this instance is headless -- use an API token"
expect 200 "$(api GET /api/v1/auth/me '' "${with_token[@]}")" "API token accepted while headless"
expect 404 "$(api POST /api/v1/auth/login '{"email":"admin@example.com","password":"acceptance-admin-pw"}')" \
  "sign-in refused while headless"
body_has '"code":"headless"'
expect 404 "$(api GET /)" "web interface replaced by the notice"
body_has "Oxvane is running headless -- only the API is available."

stop_server
run_once -enable-admin >"$work/maintenance.log" 2>&1 || fail "-enable-admin exit status"
grep -q "admin UI switched back on -- start Oxvane normally now" "$work/maintenance.log" ||
  fail "no switch-back line"
ok "-enable-admin"

start_server
! grep -q "headless mode:" "$work/server.log" || fail "still headless after -enable-admin"
! grep -q "bootstrap admin created" "$work/server.log" || fail "second administrator bootstrapped"
expect 200 "$(api GET /api/v1/auth/me '' "${with_cookie[@]}")" "session cookie accepted again"
expect 200 "$(api GET /)" "web interface back"
[ "$(header X-Frame-Options)" = DENY ] || fail "stored security setting lost over the restart"
ok "stored security setting survives the restart"

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Starts a throw-away PostgreSQL server on 127.0.0.1 in a fresh temporary directory.
#
#   start-pg.sh PORT       start; on success prints one line of shell to eval:
#                          export OXVANE_TEST_PG_URL=... OXVANE_PG_DIR=...
#                          On failure prints the server log to stderr, removes the
#                          directory and exits non-zero.
#   start-pg.sh stop DIR   stops the server of DIR and removes DIR.
#   start-pg.sh restart DIR  restarts the server of DIR as an administrator
#                          does (fast shutdown: every session is ended), on the
#                          same port, and waits until it accepts connections.
#
# The server accepts password logins (SCRAM) over TCP for the role "app", which
# owns the database "app" and may create databases; the socket in DIR allows the
# superuser "postgres" without a password. As root, the server runs as the user
# postgres (initdb refuses root).
set -euo pipefail

# Variables a caller's environment may carry would redirect the admin commands.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGPASSWORD PGDATABASE PGSERVICE PGOPTIONS PGSSLMODE PGDATA

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$PGBIN" ]; then
  echo "start-pg: no PostgreSQL server found under /usr/lib/postgresql" >&2
  exit 1
fi

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_server() {
  local dir=$1
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server_user "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

if [ "${1:-}" = "restart" ]; then
  [ -n "${2:-}" ] || { echo "usage: start-pg.sh restart DIR" >&2; exit 2; }
  as_server_user "$PGBIN/pg_ctl" -D "$2/data" -l "$2/server.log" -m fast -w -t 30 restart >/dev/null
  exit 0
fi

if [ "${1:-}" = "stop" ]; then
  [ -n "${2:-}" ] || { echo "usage: start-pg.sh stop DIR" >&2; exit 2; }
  stop_server "$2"
  exit 0
fi

PORT=${1:?usage: start-pg.sh PORT | start-pg.sh stop DIR}

PGTMP=$(mktemp -d /tmp/oxvane-pg.XXXXXX)
started=0
cleanup() {
  set +e
  if [ "$started" -ne 1 ]; then
    [ -f "$PGTMP/server.log" ] && cat "$PGTMP/server.log" >&2
    stop_server "$PGTMP"
  fi
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$PGTMP"; fi

as_server_user "$PGBIN/initdb" -D "$PGTMP/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync >"$PGTMP/initdb.log" 2>&1 ||
  { cat "$PGTMP/initdb.log" >&2; exit 1; }
as_server_user "$PGBIN/pg_ctl" -D "$PGTMP/data" -l "$PGTMP/server.log" -w -t 30 \
  -o "-c listen_addresses=127.0.0.1 -p $PORT -k $PGTMP -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
  start >/dev/null
"$PGBIN/psql" -X -q -h "$PGTMP" -p "$PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE app LOGIN CREATEDB PASSWORD 'app'" -c "CREATE DATABASE app OWNER app" >/dev/null

started=1
echo "export OXVANE_TEST_PG_URL='postgres://app:app@127.0.0.1:$PORT/app?sslmode=disable' OXVANE_PG_DIR='$PGTMP'"

#!/usr/bin/env bash
# with-test-dbs.sh CMD [ARGS...]
#
# Runs CMD with a throw-away PostgreSQL and MariaDB server on loopback, each in a
# temporary directory on a free port, and exits with CMD's status. CMD sees:
#   OXVANE_TEST_PG_URL           postgres://app:app@127.0.0.1:PORT/app?sslmode=disable
#   OXVANE_TEST_MYSQL_HOST, OXVANE_TEST_MYSQL_PORT, OXVANE_TEST_MYSQL_USER,
#   OXVANE_TEST_MYSQL_PASSWORD, OXVANE_TEST_MYSQL_DATABASE
#   OXVANE_REQUIRE_TEST_DBS=1    tests that need a server fail instead of skipping
# Both servers are stopped and their directories removed on every way out.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: with-test-dbs.sh CMD [ARGS...]" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
unset PGHOST PGHOSTADDR PGPORT PGUSER PGPASSWORD PGDATABASE PGSERVICE PGOPTIONS PGSSLMODE PGDATA
unset MYSQL_HOST MYSQL_TCP_PORT MYSQL_PWD MYSQL_UNIX_PORT MYSQL_HOME

work=$(mktemp -d /tmp/oxvane-testdbs.XXXXXX)
OXVANE_PG_DIR=""
OXVANE_MYSQL_DIR=""
stop_all() {
  set +e
  # A start still running when we are interrupted finishes first, so that the
  # server it brings up is known and stopped as well.
  wait
  [ -z "$OXVANE_PG_DIR" ] && [ -s "$work/pg.env" ] && eval "$(cat "$work/pg.env")"
  [ -z "$OXVANE_MYSQL_DIR" ] && [ -s "$work/mysql.env" ] && eval "$(cat "$work/mysql.env")"
  [ -n "$OXVANE_MYSQL_DIR" ] && bash "$here/start-mariadb.sh" stop "$OXVANE_MYSQL_DIR" &
  [ -n "$OXVANE_PG_DIR" ] && bash "$here/start-pg.sh" stop "$OXVANE_PG_DIR" &
  wait
  rm -rf "$work"
}
trap stop_all EXIT
child=""
# Forwarded to CMD, so that an interrupted run still ends CMD before the servers.
on_signal() {
  trap - INT TERM
  [ -n "$child" ] && kill -"$1" "$child" 2>/dev/null && wait "$child"
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM

# A port nothing listens on, below the range the kernel hands out to outgoing
# connections (32768 and up by default): a port a closed client connection
# still holds in TIME_WAIT cannot be bound. Another process may still take it
# before the server binds, so the start is retried on a fresh port.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((10000 + RANDOM % 22000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "with-test-dbs: no free port found" >&2
  return 1
}

# start SCRIPT NAME: runs a start script, up to three ports, and leaves its export
# line in $work/NAME.env (its errors of the last try in $work/NAME.err).
start() {
  local script=$1 name=$2 out port attempt
  for attempt in 1 2 3; do
    port=$(free_port) || return 1
    if out=$(bash "$here/$script" "$port" 2>"$work/$name.err"); then
      echo "$out" >"$work/$name.env"
      return 0
    fi
  done
  return 1
}

# Both servers start at once: together they are up in about the time MariaDB alone
# needs.
start start-pg.sh pg &
pg_job=$!
start start-mariadb.sh mysql &
my_job=$!
pg_rc=0
my_rc=0
wait "$pg_job" || pg_rc=$?
wait "$my_job" || my_rc=$?
if [ "$pg_rc" -ne 0 ]; then
  echo "with-test-dbs: PostgreSQL did not start:" >&2
  cat "$work/pg.err" >&2
fi
if [ "$my_rc" -ne 0 ]; then
  echo "with-test-dbs: MariaDB did not start:" >&2
  cat "$work/mysql.err" >&2
fi
[ "$pg_rc" -eq 0 ] && [ "$my_rc" -eq 0 ] || exit 1
eval "$(cat "$work/pg.env")"
eval "$(cat "$work/mysql.env")"
export OXVANE_REQUIRE_TEST_DBS=1

# CMD runs in the background only so that signals reach the traps at once; it
# keeps our standard input.
"$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
exit "$status"

#!/usr/bin/env bash
# Starts a throw-away MariaDB server on 127.0.0.1 in a fresh temporary directory.
#
#   start-mariadb.sh PORT       start; on success prints one line of shell to eval:
#                               export OXVANE_TEST_MYSQL_HOST=... (and the others)
#                               OXVANE_MYSQL_DIR=... OXVANE_MYSQL_PID=...
#                               On failure prints the server log to stderr, leaves
#                               no process or directory behind and exits non-zero.
#   start-mariadb.sh stop DIR   stops the server of DIR and removes DIR.
#   start-mariadb.sh restart DIR  shuts the server of DIR down as an
#                               administrator does (running statements end with
#                               "server shutdown in progress"), starts it again on
#                               the same port and waits until it answers.
#
# The user 'app'@'127.0.0.1' (password "app", native-password authentication) may
# use every database and grant what it has, so tests can make scratch databases
# beside "app" and logins of their own with narrower rights; root logs
# in only over the socket in DIR. As root, the server runs as the user mysql.
set -euo pipefail

# A caller's MYSQL_HOST would force the admin clients onto TCP even with --socket.
unset MYSQL_HOST MYSQL_TCP_PORT MYSQL_PWD MYSQL_UNIX_PORT MYSQL_HOME

admin() {
  local dir=$1
  shift
  mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot "$@"
}

# Stops the server of DIR and removes DIR. The data is thrown away, so the server
# is killed rather than shut down (a clean shutdown takes over a second).
# True while PID runs (a zombie no longer counts: its parent may be slow to reap it).
alive() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_server() {
  local dir=$1 pid=""
  [ -f "$dir/mariadbd.pid" ] && pid=$(cat "$dir/mariadbd.pid" 2>/dev/null)
  [ -z "$pid" ] && [ -f "$dir/launcher.pid" ] && pid=$(cat "$dir/launcher.pid" 2>/dev/null)
  if [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; then
    for _ in $(seq 1 200); do
      alive "$pid" || break
      sleep 0.02
    done
  fi
  rm -rf "$dir"
}

if [ "${1:-}" = "stop" ]; then
  [ -n "${2:-}" ] || { echo "usage: start-mariadb.sh stop DIR" >&2; exit 2; }
  set +e
  stop_server "$2"
  exit 0
fi

# Starts the server of DIR on PORT in the background and waits until it answers;
# its process ID goes to DIR/launcher.pid, the port to DIR/port.
launch() {
  local dir=$1 port=$2 pid
  setsid mariadbd --no-defaults "${user_args[@]}" --datadir="$dir/data" \
    --socket="$dir/mysql.sock" --pid-file="$dir/mariadbd.pid" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --log-error="$dir/error.log" \
    --max-connections=500 --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
    --skip-log-bin </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/launcher.pid"
  echo "$port" >"$dir/port"
  # A server that dies while starting (port taken, ...) must not make us wait.
  for _ in $(seq 1 300); do
    admin "$dir" ping >/dev/null 2>&1 && return 0
    alive "$pid" || { echo "start-mariadb: server exited while starting" >&2; return 1; }
    sleep 0.1
  done
  admin "$dir" ping >/dev/null 2>&1 || { echo "start-mariadb: server did not come up" >&2; return 1; }
}

user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--user=mysql); fi

if [ "${1:-}" = "restart" ]; then
  [ -n "${2:-}" ] || { echo "usage: start-mariadb.sh restart DIR" >&2; exit 2; }
  dir=$2
  old_pid=$(cat "$dir/launcher.pid")
  admin "$dir" shutdown >/dev/null 2>&1 || true
  for _ in $(seq 1 300); do
    alive "$old_pid" || break
    sleep 0.1
  done
  launch "$dir" "$(cat "$dir/port")"
  exit $?
fi

PORT=${1:?usage: start-mariadb.sh PORT | start-mariadb.sh stop DIR | start-mariadb.sh restart DIR}

MYTMP=$(mktemp -d /tmp/oxvane-mariadb.XXXXXX)
started=0
cleanup() {
  set +e
  if [ "$started" -ne 1 ]; then
    [ -f "$MYTMP/error.log" ] && cat "$MYTMP/error.log" >&2
    stop_server "$MYTMP"
  fi
}
trap cleanup EXIT

if [ "$(id -u)" -eq 0 ]; then chown mysql:mysql "$MYTMP"; fi

mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$MYTMP/data" --skip-test-db \
  --auth-root-authentication-method=socket >"$MYTMP/install.log" 2>&1 ||
  { cat "$MYTMP/install.log" >&2; exit 1; }

launch "$MYTMP" "$PORT" || exit 1
pid=$(cat "$MYTMP/launcher.pid")

mariadb --no-defaults --protocol=socket --socket="$MYTMP/mysql.sock" -uroot -e "
  CREATE DATABASE app CHARACTER SET utf8mb4;
  CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'app';
  GRANT ALL PRIVILEGES ON *.* TO 'app'@'127.0.0.1' WITH GRANT OPTION;"

started=1
echo "export OXVANE_TEST_MYSQL_HOST=127.0.0.1 OXVANE_TEST_MYSQL_PORT=$PORT" \
  "OXVANE_TEST_MYSQL_USER=app OXVANE_TEST_MYSQL_PASSWORD=app OXVANE_TEST_MYSQL_DATABASE=app" \
  "OXVANE_MYSQL_DIR='$MYTMP' OXVANE_MYSQL_PID=$pid"

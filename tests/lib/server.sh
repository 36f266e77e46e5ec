# shellcheck shell=bash
# Sourced by the shell tests that drive a server binary over loopback with
# curl. The test sets `work` (its scratch directory, removed at exit) and `bin`
# (the binary) before sourcing; `server_dir` is where the server runs ($work
# unless set), and `server_env` its whole environment (PATH, HOME, PORT and the
# sanitizer settings of the test run until the test adds more). Answers land in
# $work/body and $work/headers, the server's output in $work/server.log.

server_pid=""
passed=0
server_dir=${server_dir:-$work}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/body" ] && echo "last answer: $(cat "$work/body")" >&2
  [ -f "$work/server.log" ] && { echo "--- server log" >&2; cat "$work/server.log" >&2; }
  echo "0 passed, 1 failed"
  exit 1
}
ok() {
  passed=$((passed + 1))
  echo "ok: $*"
}

# A port nobody listens on: `port` and `base`, and PORT in `server_env` once
# that is made. Another run on the machine may still take it before the server
# binds it; start_server then picks another.
pick_port() {
  port=""
  for _ in $(seq 1 50); do
    # Below the outgoing connections' ports (32768 and up), which the
    # database clients of the run hold and which would fail the bind.
    candidate=$((10000 + RANDOM % 22000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      port="$candidate"
      break
    fi
  done
  [ -n "$port" ] || fail "no free port found"
  base="http://127.0.0.1:$port"
  local i
  for i in "${!server_env[@]}"; do
    [[ ${server_env[$i]} == PORT=* ]] && server_env[i]="PORT=$port"
  done
  return 0
}
server_env=()
pick_port

# The server's environment: nothing from ours but what the sanitizers need.
server_env=(PATH=/usr/bin:/bin HOME="$work" PORT="$port")
for pass in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -n "${!pass:-}" ] && server_env+=("$pass=${!pass}")
done

run_once() { (cd "$server_dir" && env -i "${server_env[@]}" "$bin" "$@"); }

# Starts the server in $server_dir and waits until it answers /healthz. A
# port someone else took meanwhile is tried again on another; the log keeps
# every attempt, since a first attempt does its set-up before it binds.
start_server() {
  : >"$work/server.log"
  local attempt from
  for attempt in 1 2 3 4 5; do
    from=$(($(wc -l <"$work/server.log") + 1))
    (cd "$server_dir" && exec env -i "${server_env[@]}" "$bin") >>"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 "${start_tries:-150}"); do
      if grep -q " ready -- open " "$work/server.log" &&
        curl -sf -o /dev/null "$base/healthz"; then
        return 0
      fi
      if ! kill -0 "$server_pid" 2>/dev/null; then
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
        tail -n "+$from" "$work/server.log" | grep -q "Address already in use" ||
          fail "server exited during start"
        break
      fi
      sleep 0.1
    done
    [ -n "$server_pid" ] || { pick_port; continue; }
    fail "server did not become ready"
  done
  fail "no port could be bound in $attempt tries"
}

# Ends the server with SIGTERM and checks that it drained and exited with 0.
stop_server_gracefully() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM"
  grep -q "SIGTERM received: no new connections" "$work/server.log" || fail "no drain line"
  tail -n 1 "$work/server.log" | grep -q "stopped$" || fail "no stopped line"
}

# api METHOD PATH [BODY] [curl args...]: the status code; the answer's body
# and headers land in $work/body and $work/headers.
api() {
  local method="$1" path="$2" body="${3:-}"
  shift 3 || shift $#
  local args=(-sS -o "$work/body" -D "$work/headers" -w '%{http_code}' -X "$method")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  curl "${args[@]}" "$@" "$base$path"
}

expect() { # expect WANT GOT what
  [ "$1" = "$2" ] || fail "$3: status $2, want $1"
  ok "$3"
}
body_has() { grep -qF -- "$1" "$work/body" || fail "answer lacks $1"; }
field() { sed -n 's/.*"'"$1"'":"\([^"]*\)".*/\1/p' "$work/body" | head -1; }
header() { tr -d '\r' <"$work/headers" | sed -n 's/^'"$1"': //Ip' | head -1; }

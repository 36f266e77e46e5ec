# Start-up of the built server for the wrk benchmarks (sourced, after
# `set -euo pipefail`).
#
#   start_server BIN [taskset cpu list] [ENV=VALUE...]
# starts BIN in a fresh working directory with a clean environment, an admin
# bench@example.com / bench-password-1 and a random loopback port, waits for
# GET /healthz, and sets work, pid and base; the server is stopped and the
# directory removed on exit. An empty cpu list leaves the server unpinned.
#   rss_kb                     resident set size of the server in kB
#   memory_kb                  RSS, anonymous RSS and PSS of the server, one line
#   sign_in                    sets session (cookie value) and cookies (file)
#   create_token               sets token (an API token of the admin)
#   api METHOD PATH [JSON]     the answer of an API call with that token
#   field EXPR                 a member of the JSON on stdin (EXPR: ['id'])
#   client_cpus                cpus for wrk: those the server is not pinned to
command -v wrk >/dev/null || { echo "wrk not installed (make deps)" >&2; exit 1; }
[ "$(nproc)" -ge 4 ] && client_cpus="2-$(($(nproc) - 1))" || client_cpus="0-$(($(nproc) - 1))"

work="$(mktemp -d)"
pid=""
_stop_server() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap _stop_server EXIT

start_server() {
  local bin="$1" cpus="${2:-}"
  shift 2 || shift $#
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  # Ports below the ones outgoing connections get (32768 and up by default):
  # after a load run thousands of those sit in TIME_WAIT and cannot be bound.
  # One taken meanwhile by another process costs a try on another port.
  local port try
  for try in 1 2 3; do
    port=$((10000 + RANDOM % 22000))
    base="http://127.0.0.1:$port"
    (cd "$work" && exec env -i PATH=/usr/bin:/bin HOME="$work" PORT="$port" \
      ADMIN_EMAIL=bench@example.com ADMIN_PASSWORD=bench-password-1 "$@" \
      "${pin[@]}" "$bin") >"$work/server.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 150); do
      curl -sf -o /dev/null "$base/healthz" && return 0
      if ! kill -0 "$pid" 2>/dev/null; then
        [ "$try" -lt 3 ] && grep -q 'Address already in use' "$work/server.log" && continue 2
        cat "$work/server.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "server did not answer /healthz" >&2
    exit 1
  done
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
# RSS, its anonymous part and the proportional set size, in kB.
memory_kb() {
  echo "RSS $(rss_kb) kB, anonymous $(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status") kB," \
    "PSS $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup") kB"
}

sign_in() {
  cookies="$work/cookies"
  curl -sf -c "$cookies" -o /dev/null -H 'Content-Type: application/json' \
    --data '{"email":"bench@example.com","password":"bench-password-1"}' "$base/api/v1/auth/login"
  session=$(awk '$6 == "oxvane_session" {print $7}' "$cookies")
  [ -n "$session" ] || { echo "could not sign in" >&2; exit 1; }
}

create_token() {
  [ -n "${cookies:-}" ] || sign_in
  token=$(curl -sf -b "$cookies" -H 'Content-Type: application/json' --data '{"name":"bench"}' \
    "$base/api/v1/auth/tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || { echo "could not create an API token" >&2; exit 1; }
}

api() {
  curl -sf -X "$1" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "$base/api/v1$2"
}
field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

#!/usr/bin/env bash
# `make install DESTDIR=...` of the built tree into a temporary root: what it
# puts where, that a second install keeps the configuration and replaces the
# shipped modules whole, that the systemd unit verifies, and that the
# installed binary started from an unrelated working directory finds the
# installed modules, serves the view modules and builds the demo workspace.
# Run as root, a real install into a temporary prefix shows that the key it
# generates is one the server takes.
#
# Usage: tests/install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src="$(realpath "${1:?usage: install.sh SOURCE_DIR BUILD_DIR}")"
build="$(realpath "${2:?usage: install.sh SOURCE_DIR BUILD_DIR}")"
work="$(mktemp -d)"
root="$work/root"
bin="$root/usr/local/bin/oxvane"
server_dir="$work/elsewhere"
# shellcheck source=tests/lib/server.sh
. "$(dirname "$0")/lib/server.sh"
mkdir -p "$server_dir"

# The tree is built already: the install alone, whatever make runs this test.
make_install() {
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make --no-print-directory -C "$src" install \
    -o deps -o build BUILD_DIR="$build" "$@" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "make install $*"; }
}
make_install DESTDIR="$root"
ok "make install DESTDIR=$root"

share="$root/usr/local/share/oxvane"
[ -x "$bin" ] || fail "no installed binary"
for view in calendar cms documents gantt kanban wiki; do
  [ -f "$share/modules/views/$view/manifest.json" ] || fail "view module $view not installed"
done
[ -f "$share/modules/endpoints/table-summary/table_summary.wasm" ] || fail "endpoint module not installed"
[ ! -e "$share/modules/endpoints/table-summary/table_summary.wat" ] || fail "module source installed"
[ -d "$share/modules/field_types" ] || fail "no field-type module directory"
for f in backup.sh restore.sh instance.sh; do
  [ -f "$share/$f" ] || fail "$f not installed"
done
unit="$root/usr/local/lib/systemd/system/oxvane.service"
grep -qx "ExecStart=/usr/local/bin/oxvane" "$unit" || fail "unit does not start the installed binary"
env_file="$root/etc/oxvane/oxvane.env"
[ "$(stat -c %a "$env_file")" = 640 ] || fail "env file mode $(stat -c %a "$env_file")"
# The env file names the installed module directories, and only a real
# install generates a key: a staged tree may end up on many machines.
for var in MODULES_DIR VIEW_MODULES_DIR ENDPOINT_MODULES_DIR; do
  dir=$(sed -n "s/^$var=//p" "$env_file")
  case "$dir" in /usr/local/share/oxvane/modules/*) ;; *) fail "$var=$dir in the env file" ;; esac
  [ -d "$root$dir" ] || fail "$var names $dir, which the install did not create"
done
! grep -q "^APP_ENCRYPTION_KEY=" "$env_file" || fail "a staged install wrote a key"
ok "installed tree"

# An upgrade: the configuration stays, a shipped module loses what the new
# version no longer has, a module of the deployer's own stays.
echo "PORT=9999" >>"$env_file"
touch "$share/modules/views/kanban/removed-in-this-version.js"
mkdir -p "$share/modules/views/mine"
make_install DESTDIR="$root"
grep -qx "PORT=9999" "$env_file" || fail "second install replaced the env file"
[ ! -e "$share/modules/views/kanban/removed-in-this-version.js" ] || fail "stale module file kept"
[ -d "$share/modules/views/mine" ] || fail "the deployer's module was removed"
rmdir "$share/modules/views/mine"
ok "second install keeps the configuration and replaces shipped modules"

# A real install (no DESTDIR, as root) puts a generated key into the new env
# file, which the server takes as it is; SERVICE_USER=root keeps it from
# creating a user on this machine.
if [ "$(id -u)" = 0 ]; then
  prefix="$work/prefix"
  make_install PREFIX="$prefix" SYSCONFDIR="$prefix/etc" SERVICE_USER=root
  real_env="$prefix/etc/oxvane/oxvane.env"
  grep -Eq '^APP_ENCRYPTION_KEY=[A-Za-z0-9+/]{43}=$' "$real_env" || fail "no generated key in $real_env"
  [ "$(stat -c '%a %G' "$real_env")" = "640 root" ] || fail "env file $(stat -c '%a %G' "$real_env")"
  state="$work/state"
  (cd "$server_dir" && env -i "${server_env[@]}" ENV_FILE_PATH="$real_env" \
    META_DB_PATH="$state/oxvane.db" SQLITE_DATA_DIR="$state/sqlite" \
    ATTACHMENT_STORAGE_DIR="$state/attachments" SCRIPTS_DIR="$state/scripts" \
    DOCUMENT_TEMPLATES_DIR="$state/document-templates" "$prefix/bin/oxvane" -enable-admin) \
    >"$work/real.log" 2>&1 || { cat "$work/real.log" >&2; fail "the installed env file does not start"; }
  ! grep -q "APP_ENCRYPTION_KEY was not set" "$work/real.log" || fail "the installed key was not taken"
  rm -rf "$prefix" "$state"
  ok "a real install generates a key the server takes"
else
  echo "skip: not root, the key of a real install is not checked"
fi

# systemd-analyze resolves the unit's dependencies (sysinit.target, ...) and
# its ExecStart inside --root: this machine's system units stand in for those
# of the machine the tree is installed on.
if ! command -v systemd-analyze >/dev/null || [ ! -d /usr/lib/systemd/system ]; then
  echo "skip: systemd-analyze is not installed (Debian package systemd), the unit is not verified"
else
  mkdir -p "$root/usr/lib/systemd"
  cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
  # A unit that cannot be wrong shows whether systemd-analyze works here.
  printf '[Service]\nExecStart=/usr/local/bin/oxvane\n' >"$root/usr/lib/systemd/system/probe.service"
  if ! systemd-analyze verify --root="$root" --man=no "$root/usr/lib/systemd/system/probe.service" \
    >"$work/verify.log" 2>&1; then
    echo "skip: systemd-analyze verify cannot run here, the unit is not verified:"
    cat "$work/verify.log"
  # It reports what it ignores (unknown keys, bad values) but still succeeds.
  elif ! systemd-analyze verify --root="$root" --man=no "$unit" >"$work/verify.log" 2>&1 ||
    [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify"
  else
    ok "systemd-analyze verify $unit"
  fi
  rm -rf "$root/usr/lib/systemd"
fi

# Started from an unrelated directory with nothing configured but the first
# administrator, the installed binary finds the installed modules.
server_env+=(ADMIN_EMAIL=admin@example.com ADMIN_PASSWORD=install-admin-pw INSTALL_DEMO=true)
start_tries=6000 start_server
grep -q "viewmodule: 6 view module(s) loaded from $share/modules/views" "$work/server.log" ||
  fail "view modules not loaded from the installed tree"
grep -q "endpointmodule: 1 endpoint module(s) loaded from $share/modules/endpoints" "$work/server.log" ||
  fail "endpoint module not loaded from the installed tree"
! grep -q "WARNING" "$work/server.log" || fail "warnings at start"
grep -q "setup: demo data installed (" "$work/server.log" || fail "demo not installed"
! grep -q "setup: demo seed:" "$work/server.log" || fail "the demo reported problems"
ok "installed binary started elsewhere loads the installed modules and builds the demo"

with_cookie=(-b "$work/cookies" -c "$work/cookies")
expect 200 "$(api POST /api/v1/auth/login '{"email":"admin@example.com","password":"install-admin-pw"}' \
  "${with_cookie[@]}")" "sign in"
expect 200 "$(api GET /api/v1/view-modules '' "${with_cookie[@]}")" "list the view modules"
for view in calendar cms documents gantt kanban wiki; do body_has "\"view_type\":\"$view\""; done
expect 200 "$(api GET /api/v1/view-modules/kanban/frontend/kanban.js '' "${with_cookie[@]}")" \
  "a view module's browser part"
cmp -s "$work/body" "$src/modules/views/kanban/frontend/kanban.js" || fail "served file differs"
stop_server_gracefully
ok "SIGTERM ends the installed server with status 0"

echo "$passed passed, 0 failed"

#!/usr/bin/env bash
# Builds the web interface (web/) into the directory given as the one argument.
#
# The npm packages are installed with `npm ci` only when web/node_modules is
# missing, incomplete, or was installed by this script from another
# package-lock.json (a digest of the lock file is kept in node_modules);
# otherwise nothing is fetched, so a tree with node_modules builds without the
# network.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
out=$1
case $out in
  /*) ;;
  *) out=$PWD/$out ;;
esac

cd "$(dirname "$0")/../web"

stamp=node_modules/.oxvane-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat "$stamp" 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  if [ -z "$have" ] && [ -d node_modules ] && npm ls --all >/dev/null 2>&1; then
    # Installed by hand (npm ci or npm install) and complete: use it as it is.
    :
  else
    flags=(--no-audit --no-fund)
    if [ -d node_modules ]; then flags+=(--prefer-offline); fi
    npm ci "${flags[@]}"
  fi
  echo "$want" >"$stamp"
fi

OXVANE_WEB_OUT=$out npm run --silent build -- --logLevel warn
node finish-build.mjs "$out"

if [ ! -f "$out/index.html" ]; then
  echo "build-web: $out/index.html was not written" >&2
  exit 1
fi

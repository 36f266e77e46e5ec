#!/usr/bin/env bash
# The gzipped size of the built web interface: the whole, the part a first
# page load needs, and every chunk of 2 KB or more with the screens it
# serves. Builds the interface into a temporary directory (no server needed).
# Usage: bench/web_assets.sh
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$(dirname "$0")/../scripts/build-web.sh" "$out" >/dev/null
exec node "$(dirname "$0")/../web/tests/asset_sizes.mjs" "$out"

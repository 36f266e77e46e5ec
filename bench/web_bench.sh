#!/usr/bin/env bash
# The web interface's figures: first painted grid cell, scrolling frame rate
# over a 100,000-row SQLite table, and the gzipped size of the built assets.
# Needs a build with the interface (OXVANE_WEB=ON, the default) and Chromium.
# Usage: bench/web_bench.sh [build-dir]   (default: build)
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../web"
exec node tests/perf.mjs "$build_dir/oxvane" "$build_dir/src/web/dist"

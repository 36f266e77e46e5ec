#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make git curl ca-certificates
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libcrypt-dev libsqlite3-dev sqlite3
  libpq-dev libmariadb-dev libfmt-dev libmozjs-102-dev wabt
  libcmark-gfm-dev libcmark-gfm-extensions-dev libstb-dev libgumbo-dev libre2-dev tzdata
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql mariadb-server mariadb-client
  clang lld libclang-rt-14-dev wasi-libc libclang-rt-14-dev-wasm32 clang-format wrk
  chromium poppler-utils
  systemd # systemd-analyze verifies the service unit (tests/install.sh)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm may come from elsewhere than Debian (a newer Node ships npm itself and
# conflicts with Debian's npm package), so only ask for them when the commands are absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

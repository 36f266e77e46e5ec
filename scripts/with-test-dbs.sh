#!/usr/bin/env bash
# Runs the given command with the test database servers available. Until the
# servers are wired in, it runs the command as it is.
set -euo pipefail
exec "$@"

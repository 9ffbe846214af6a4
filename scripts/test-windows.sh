#!/usr/bin/env bash
# Builds the Windows executable and its unit tests (scripts/build-windows.sh)
# and runs the tests under wine. Arguments go to ctest (for example -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."

# Warnings stop the build here, as in scripts/test.sh.
./scripts/build-windows.sh -DTAVRIN_WERROR=ON

# A prefix of its own for this run, and one wineserver kept warm for all the
# tests: a cold start costs about a second per process, a warm one a tenth.
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/tavrin-wine.XXXXXX)
export WINEDEBUG=-all
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
# Output detached: wine's services inherit the descriptors, and ctest would
# wait on a pipe they hold open.
(wineserver -p; wine wineboot) </dev/null >/dev/null 2>&1

ctest --test-dir build-win -j2 --output-on-failure "$@"

#!/usr/bin/env bash
# Sets up a fresh machine, builds the tool and runs it. With arguments they go
# to the tool; without, it shows its help and a dry run of a request.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
ninja -C build tavrin-ctl >/dev/null

if [ $# -gt 0 ]; then
  exec build/tavrin-ctl "$@"
fi
build/tavrin-ctl --help
echo
echo '$ tavrin-ctl projects archive demo --dry-run'
build/tavrin-ctl projects archive demo --dry-run

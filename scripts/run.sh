#!/usr/bin/env bash
# Sets up a fresh machine and builds the tool. With arguments they go to the
# tool; without, it starts the local sandbox and walks through a whole
# session against it (scripts/walkthrough.sh), stopping the sandbox at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
ninja -C build tavrin-ctl tavrin-batch tavrin-sandbox >/dev/null

if [ $# -gt 0 ]; then
  exec build/tavrin-ctl "$@"
fi
exec ./scripts/walkthrough.sh --build-dir build

#!/usr/bin/env bash
# Sets up a fresh machine and builds the tool. With arguments they go to the
# tool; without, it starts the local sandbox and walks through a whole
# session against it (scripts/walkthrough.sh), stopping the sandbox at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The programs, their manual pages and completion scripts: what
# `cmake --install build` lays out, so the README's next step works.
./scripts/build-tool.sh build

if [ $# -gt 0 ]; then
  exec build/tavrin-ctl "$@"
fi
exec ./scripts/walkthrough.sh --build-dir build

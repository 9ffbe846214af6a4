#!/usr/bin/env bash
# Configures and builds what a user of the source tree needs: the three
# programs and everything `cmake --install` lays out beside them (manual
# pages, completion scripts, the sandbox's scenarios), so the README's
# install step works right after it. scripts/run.sh builds with it, and the
# install test builds a fresh copy of the tree the same way.
#
#   scripts/build-tool.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
# A second build, or a fresh clone on the same machine, compiles only what
# changed when ccache is there.
. scripts/compiler-cache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF \
  "${cache_args[@]}" >/dev/null
# The default target: with the tests off it is exactly what is installed,
# and a rule added to the install later is built without a change here.
ninja -C "$build" >/dev/null

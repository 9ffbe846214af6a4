#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: first the
# self-contained build in build/, then the build against the system's shared
# libcurl in build-system/.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j2 "$@"

cmake -S . -B build-system -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON \
  -DTAVRIN_SYSTEM_CURL=ON >/dev/null
ninja -C build-system
ctest --test-dir build-system --output-on-failure -j2 "$@"

#!/usr/bin/env bash
# Builds tavrin-ctl for 64-bit ARM Linux on this machine: installs the cross
# compilers, qemu-user and the arm64 libraries, cross-builds the
# dependencies once (cached, see `scripts/build-deps.sh arm64`) and builds
# build-arm64/, leaving there tavrin-ctl, tavrin-batch, tavrin-sandbox and
# tests/unit_tests, all for arm64.
# Arguments go to the CMake configure step (for example -DTAVRIN_TESTS=OFF).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
prefix=$(./scripts/build-deps.sh arm64 | tail -1)
. scripts/compiler-cache.sh

# Optimised as the release, without its debug information, which would
# double what the test run compiles.
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake \
  -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTAVRIN_TESTS=ON "${cache_args[@]}" "$@" >/dev/null
# Two cores, shared with whoever else builds here.
ninja -C build-arm64 -j "${JOBS:-2}"

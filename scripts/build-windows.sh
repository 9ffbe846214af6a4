#!/usr/bin/env bash
# Builds tavrin-ctl.exe for 64-bit Windows on this Debian machine: installs
# the cross compilers and wine, cross-builds the dependencies once (cached,
# see scripts/build-windows-deps.sh) and builds build-win/, leaving
# build-win/tavrin-ctl.exe and build-win/tests/unit_tests.exe.
# Arguments go to the CMake configure step (for example -DTAVRIN_TESTS=OFF).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
prefix=$(./scripts/build-windows-deps.sh | tail -1)
. scripts/compiler-cache.sh

# -O2, as the Linux build: at -O3 GCC 12 warns falsely inside libstdc++'s
# string and variant code.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DTAVRIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTAVRIN_TESTS=ON "${cache_args[@]}" "$@" >/dev/null
# Two cores, shared with whoever else builds here.
ninja -C build-win -j "${JOBS:-2}"

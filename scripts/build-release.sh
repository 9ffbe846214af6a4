#!/usr/bin/env bash
# build-release.sh [--arch ARCH] SRC BUILD TARGET...: builds TARGETs of the
# Linux self-contained configuration, for this machine or cross-compiled for
# the Debian architecture ARCH (cmake/linux-ARCH.cmake), from the sources in
# SRC into BUILD, so that
# the same sources give the same bytes wherever they lie and whenever they
# are built: the source and build directories are mapped out of the objects
# and debug information, the build date is the commit's, and no compiler
# cache stands between (a cached object would hide a compiler that is not
# deterministic). The linker writes a map of each executable into
# BUILD/maps/, which scripts/check-sbom.sh reads.
#
# Environment: TAVRIN_COMMIT and SOURCE_DATE_EPOCH when SRC is not a git
# checkout (a copy or an export); JOBS (2).
set -euo pipefail

arch=""
if [ "${1:-}" = --arch ]; then
  arch=$2
  shift 2
fi
if [ $# -lt 3 ]; then
  echo "usage: $0 [--arch ARCH] SRC BUILD TARGET..." >&2
  exit 2
fi
src=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
shift 2

if [ -z "${TAVRIN_COMMIT:-}" ]; then
  TAVRIN_COMMIT=$(git -C "$src" rev-parse HEAD)
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
mkdir -p "$build/maps"
# Named in the cache, where scripts/sbom.sh finds the recorded versions.
prefix=$("$src/scripts/build-deps.sh" $arch | tail -1)
cross=()
if [ -n "$arch" ] && [ "$arch" != "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/linux-$arch.cmake")
fi
# Every path a compiler writes (file names in assertions, the include
# directories of the debug information) is relative to a directory that is
# the same in every build, the dependency cache's too.
maps="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=build -ffile-prefix-map=$prefix=deps"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cross[@]}" \
  -DTAVRIN_TESTS=OFF -DTAVRIN_WERROR=ON -DTAVRIN_COMMIT="$TAVRIN_COMMIT" -DTAVRIN_DEPS_PREFIX="$prefix" \
  -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= \
  -DCMAKE_C_FLAGS="$maps" -DCMAKE_CXX_FLAGS="$maps" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=$build/maps/" >/dev/null
if ! out=$(ninja -C "$build" -j "${JOBS:-2}" "$@" 2>&1); then
  echo "$out" >&2
  exit 1
fi

#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: first the
# self-contained build in build/; then the build against the system's shared
# libcurl in build-system/, built with address and undefined-behaviour
# sanitizers (any report fails it); then the release checks (tavrin-ctl
# built twice in two places must be the same bytes; the bill of materials
# must name exactly what the executables link); then each fuzz target over
# its seeds; then the Windows build under wine (TAVRIN_SKIP_WINDOWS=1 leaves
# it out); then the Linux arm64 build under qemu-user (TAVRIN_SKIP_ARM64=1
# leaves it out). Each stage says how long it took. The slow cases, which
# wait out real time limits, run once: in the self-contained run.
# Arguments go to both ctest runs (for example -LE slow for a quick loop).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/compiler-cache.sh

stage() {  # stage NAME COMMAND...
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - start)) s" >&2
}

self_contained() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON \
    -DTAVRIN_WERROR=ON "${cache_args[@]}" >/dev/null
  ninja -C build
  ctest --test-dir build --output-on-failure -j2 "$@"
}

# The second run: the other way of linking libcurl, under sanitizers.
sanitized() {
  cmake -S . -B build-system -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_TESTS=ON \
    -DTAVRIN_SYSTEM_CURL=ON -DTAVRIN_SANITIZE=ON -DTAVRIN_WERROR=ON "${cache_args[@]}" >/dev/null
  ninja -C build-system
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-system --output-on-failure -j2 -LE slow "$@"
}

stage "packages" ./scripts/install-deps.sh
# The libraries of this machine's build first; then the other platforms'
# are built in the background, at low priority, while the Linux stages run:
# building them is mostly waiting (sources, configure scripts), and with a
# warm cache each is only a check. Their own stages wait for them (one
# builder at a time) or report a failure themselves.
stage "libraries" ./scripts/build-deps.sh >/dev/null
prefetch=()
[ -n "${TAVRIN_SKIP_ARM64:-}" ] || prefetch+=("./scripts/build-deps.sh arm64")
[ -n "${TAVRIN_SKIP_WINDOWS:-}" ] || prefetch+=(./scripts/build-windows-deps.sh)
set -m  # a process group of its own, ended with the run
for builder in "${prefetch[@]}"; do
  nice -n 19 $builder >/dev/null 2>&1 || true
done </dev/null &
prefetch_pid=$!
set +m
trap 'kill -- -$prefetch_pid 2>/dev/null || true' EXIT
stage "self-contained build and tests" self_contained "$@"
stage "sanitized build and tests" sanitized "$@"
stage "reproducible build and bill of materials" ./scripts/check-reproducible.sh
stage "fuzz targets over their seeds" ./scripts/fuzz.sh --once

# The Windows executable, its unit tests and the end-to-end suite under wine.
if [ -z "${TAVRIN_SKIP_WINDOWS:-}" ]; then
  stage "Windows build and tests under wine" ./scripts/test-windows.sh
fi
# The arm64 executable, its unit tests and the end-to-end suite under
# qemu-user.
if [ -z "${TAVRIN_SKIP_ARM64:-}" ]; then
  stage "arm64 build and tests under qemu-user" ./scripts/test-arm64.sh
fi

#!/usr/bin/env bash
# build-deps.sh [ARCH]: builds the static libcurl, nghttp2 and yaml-cpp that
# the self-contained executable links, from Debian's source packages, once
# per recipe (this script, scripts/deps-common.sh, the exact versions of
# those sources and of the installed OpenSSL and zlib they are built against
# and linked with, and the architecture) into the dependency cache.
#
# ARCH is a Debian architecture, this machine's by default. Another one is
# cross-compiled with the toolchain file cmake/linux-ARCH.cmake, against
# that architecture's OpenSSL and zlib installed beside this machine's
# (multiarch; scripts/install-deps.sh installs them for arm64).
#
# Prints the installation prefix on its last line of standard output; the
# build's own chatter goes to a log file in the cache.
#
# Environment: TAVRIN_DEPS_CACHE (default ~/.cache/tavrin-deps), JOBS (2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=deps-common.sh
source "$here/deps-common.sh"

build_arch=$(dpkg-architecture -qDEB_BUILD_ARCH)
arch=${1:-$build_arch}
if ! multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null); then
  echo "$arch is not a Debian architecture" >&2
  exit 1
fi
recipe=("$here/build-deps.sh" "$here/deps-common.sh")
deps_cmake_args=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
if [ "$arch" != "$build_arch" ]; then
  toolchain=$(cd "$here/.." && pwd)/cmake/linux-$arch.cmake
  if [ ! -f "$toolchain" ]; then
    echo "no toolchain file for $arch (cmake/linux-$arch.cmake)" >&2
    exit 1
  fi
  recipe+=("$toolchain")
  deps_cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
record_source curl nghttp2 yaml-cpp
record_installed "libssl-dev:$arch" "zlib1g-dev:$arch"
key=$(deps_key "$arch-" "${recipe[@]}")
deps_begin "$key" "building static libcurl, nghttp2 and yaml-cpp for $arch"
deps_library_options

fetch_sources curl nghttp2 yaml-cpp

# yaml-cpp includes <iostream> without using its streams. With g++ 12 every
# such file carries a static initialiser that sets up the library's standard
# streams and the C++ locale at each start of the program, whether anything
# is ever written through them or not: a quarter of what a command that
# prints one line costs. This header stands in for <iostream> while yaml-cpp
# is compiled; were the library to use std::cout or std::cerr after all, its
# build would fail here rather than change behaviour.
mkdir "$work/no-iostream"
cat >"$work/no-iostream/iostream" <<'HEADER'
#pragma once
#include <istream>
#include <ostream>
HEADER

deps_build nghttp2 "$(source_dir nghttp2)" "${nghttp2_options[@]}"

# TLS through OpenSSL, both linked statically like zlib.
deps_build curl "$(source_dir curl)" "${curl_options[@]}" \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
  -DZLIB_LIBRARY="/usr/lib/$multiarch/libz.a"

deps_build yaml-cpp "$(source_dir yaml-cpp)" "${yaml_cpp_options[@]}" \
  -DCMAKE_CXX_FLAGS="-isystem $work/no-iostream"

for archive in libcurl.a libnghttp2.a libyaml-cpp.a; do
  [ -f "$stage/lib/$archive" ] || { echo "$archive was not installed" >>"$log"; exit 1; }
done
deps_finish

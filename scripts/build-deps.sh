#!/usr/bin/env bash
# Builds the static libcurl, nghttp2 and yaml-cpp that the self-contained
# executable links, from Debian's source packages, once per recipe. The result lives in a
# cache outside any build directory, keyed by a hash of this script, so fresh
# clones and new build directories on the same machine reuse it.
#
# Prints the installation prefix on its last line of standard output; the
# build's own chatter goes to a log file in the cache.
#
# Environment: TAVRIN_DEPS_CACHE (default ~/.cache/tavrin-deps), JOBS (2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${TAVRIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-deps}
jobs=${JOBS:-2}
key=$(sha256sum "$here/build-deps.sh" | cut -c1-16)
prefix="$cache/$key"

if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One builder at a time; a second caller waits and then finds the result.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$cache/$key.log"
: >"$log"
echo "building static libcurl, nghttp2 and yaml-cpp into $prefix (log: $log)" >&2

rm -rf "$prefix"
# Installed in place; .done, written last, marks it complete.
stage="$prefix"
(
  cd "$work"
  # Debian's sources with Debian's patches applied.
  apt-get source -qq curl nghttp2 yaml-cpp
) >>"$log" 2>&1 || {
  echo "apt-get source failed; run scripts/install-deps.sh first (it adds deb-src)" >&2
  tail -20 "$log" >&2
  exit 1
}
curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -1)
nghttp2_src=$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -1)
yaml_src=$(find "$work" -maxdepth 1 -type d -name 'yaml-cpp-*' | head -1)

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

# Chained with &&: set -e does not act inside the block that calls it below.
build() {
  local name=$1 src=$2; shift 2
  echo "  $name: configure and build" >&2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >>"$log" 2>&1 &&
    cmake --build "$work/build-$name" -j "$jobs" >>"$log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$log" 2>&1
}

{
  build nghttp2 "$nghttp2_src" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_APP=OFF -DENABLE_EXAMPLES=OFF \
    -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF &&

  # HTTP and HTTPS over OpenSSL, HTTP/2, gzip, the threaded resolver; every
  # other protocol, library and feature the program never asks for is off.
  build curl "$curl_src" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_ENABLE_EXPORT_TARGET=ON -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" \
    -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/lib/x86_64-linux-gnu/libz.a \
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_WEBSOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON \
    -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_PROGRESS_METER=ON &&

  build yaml-cpp "$yaml_src" \
    -DCMAKE_CXX_FLAGS="-isystem $work/no-iostream" \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_INSTALL=ON &&
    [ -f "$stage/lib/libcurl.a" ] && [ -f "$stage/lib/libnghttp2.a" ] &&
    [ -f "$stage/lib/libyaml-cpp.a" ]
} || {
  echo "building the dependencies failed; the end of $log:" >&2
  tail -30 "$log" >&2
  exit 1
}

touch "$prefix/.done"
echo "$prefix"

#!/usr/bin/env bash
# Cross-builds for 64-bit Windows, from Debian's source packages, what the
# Windows executable and its unit tests link: static zlib, nghttp2, libcurl
# (Schannel for TLS), yaml-cpp and GoogleTest; toml++'s headers are copied
# from the build machine. Built once per recipe into a cache outside any
# build directory, keyed by a hash of this script and the toolchain file.
#
# Prints the installation prefix on its last line of standard output; the
# build's own chatter goes to a log file in the cache.
#
# Environment: TAVRIN_DEPS_CACHE (default ~/.cache/tavrin-deps), JOBS (2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain="$here/../cmake/mingw-w64.cmake"
cache=${TAVRIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-deps}
jobs=${JOBS:-2}
key=win64-$(cat "$here/build-windows-deps.sh" "$toolchain" | sha256sum | cut -c1-16)
prefix="$cache/$key"

if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing; run scripts/install-deps.sh first" >&2
    exit 1
  fi
done
if [ ! -d /usr/include/toml++ ]; then
  echo "/usr/include/toml++ is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi

mkdir -p "$cache"
# One builder at a time, the Linux recipe's included (two cores); a second
# caller waits and then finds the result.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
log="$cache/$key.log"
: >"$log"
# Each step stops the script on failure; the log's end says why.
built=false
trap 'rm -rf "$work"; $built || { echo "cross-building the dependencies failed; the end of $log:" >&2; tail -30 "$log" >&2; }' EXIT
echo "cross-building the Windows dependencies into $prefix (log: $log)" >&2

rm -rf "$prefix"
# Installed in place; .done, written last, marks it complete.
stage="$prefix"

# Debian's sources with Debian's patches applied: the newest version the
# archive serves, or else an older one it still lists (a mirror may list an
# update whose files it does not have).
fetch_source() {
  local name=$1 version
  apt-get source -qq "$name" && return 0
  for version in $(apt-cache showsrc "$name" | awk '/^Version:/ {print $2}' | sort -u | sort -rV); do
    echo "retrying $name=$version" >&2
    apt-get source -qq "$name=$version" && return 0
  done
  echo "apt-get source $name failed; run scripts/install-deps.sh first (it adds deb-src)" >&2
  return 1
}
for name in zlib nghttp2 curl yaml-cpp googletest; do
  (cd "$work" && fetch_source "$name") >>"$log" 2>&1
done
source_dir() {
  find "$work" -maxdepth 1 -type d -name "$1-[0-9]*" | head -1
}

configure() {
  local name=$1 src=$2; shift 2
  echo "  $name: configure and build" >&2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIN_DEPS_PREFIX="$stage" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib "$@" >>"$log" 2>&1
}
build() {
  configure "$@"
  cmake --build "$work/build-$1" -j "$jobs" >>"$log" 2>&1
  cmake --install "$work/build-$1" >>"$log" 2>&1
}

mkdir -p "$stage/include" "$stage/lib"
# Header-only; copied so that the cross build never searches /usr/include.
cp -r /usr/include/toml++ "$stage/include/"

# Only zlib's archive: its DLL wants a resource file that Debian's source
# leaves out, and nothing here wants the DLL.
zlib_src=$(source_dir zlib)
configure zlib "$zlib_src"
cmake --build "$work/build-zlib" -j "$jobs" --target zlibstatic >>"$log" 2>&1
cp "$zlib_src/zlib.h" "$work/build-zlib/zconf.h" "$stage/include/"
cp "$work/build-zlib/libzlibstatic.a" "$stage/lib/libz.a"

# clock_gettime (from winpthread) and GetTickCount64 are both found, and that
# pair leaves nghttp2 1.52 calling a function it never defines: the clock is
# Windows' own.
build nghttp2 "$(source_dir nghttp2)" -DHAVE_CLOCK_GETTIME=0 \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_APP=OFF -DENABLE_EXAMPLES=OFF \
  -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF

# HTTP and HTTPS over Schannel, HTTP/2, gzip; trust is Windows' own
# certificate store, so no bundle or directory path is compiled in. Every
# other protocol, library and feature the program never asks for is off.
# NGHTTP2_STATICLIB: nghttp2's header would otherwise expect its DLL.
build curl "$(source_dir curl)" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_ENABLE_EXPORT_TARGET=ON -DHTTP_ONLY=ON -DENABLE_UNICODE=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" \
  -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a" \
  -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DENABLE_WEBSOCKETS=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF \
  -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_PROGRESS_METER=ON

build yaml-cpp "$(source_dir yaml-cpp)" \
  -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_INSTALL=ON

build googletest "$(source_dir googletest)" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

touch "$prefix/.done"
built=true
echo "$prefix"

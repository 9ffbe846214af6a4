#!/usr/bin/env bash
# Cross-builds for 64-bit Windows, from Debian's source packages, what the
# Windows executable and its unit tests link: static zlib, nghttp2, libcurl
# (Schannel for TLS), yaml-cpp and GoogleTest; toml++'s headers are copied
# from the build machine. Built once per recipe (this script,
# scripts/deps-common.sh, the toolchain file and the exact versions of those
# sources and of toml++) into the dependency cache.
#
# Prints the installation prefix on its last line of standard output; the
# build's own chatter goes to a log file in the cache.
#
# Environment: TAVRIN_DEPS_CACHE (default ~/.cache/tavrin-deps), JOBS (2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain="$here/../cmake/mingw-w64.cmake"
# shellcheck source=deps-common.sh
source "$here/deps-common.sh"

record_source zlib nghttp2 curl yaml-cpp googletest
record_installed libtomlplusplus-dev
key=$(deps_key win64- "$here/build-windows-deps.sh" "$here/deps-common.sh" "$toolchain")
deps_reuse "$key"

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

deps_begin "$key" "cross-building the Windows dependencies"
deps_cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIN_DEPS_PREFIX="$stage")
deps_library_options

fetch_sources zlib nghttp2 curl yaml-cpp googletest

mkdir -p "$stage/include" "$stage/lib"
# Header-only; copied so that the cross build never searches /usr/include.
cp -r /usr/include/toml++ "$stage/include/"

# Only zlib's archive: its DLL wants a resource file that Debian's source
# leaves out, and nothing here wants the DLL.
zlib_src=$(source_dir zlib)
deps_configure zlib "$zlib_src"
cmake --build "$work/build-zlib" -j "$jobs" --target zlibstatic >>"$log" 2>&1
cp "$zlib_src/zlib.h" "$work/build-zlib/zconf.h" "$stage/include/"
cp "$work/build-zlib/libzlibstatic.a" "$stage/lib/libz.a"

# clock_gettime (from winpthread) and GetTickCount64 are both found, and that
# pair leaves nghttp2 1.52 calling a function it never defines: the clock is
# Windows' own.
deps_build nghttp2 "$(source_dir nghttp2)" "${nghttp2_options[@]}" -DHAVE_CLOCK_GETTIME=0

# TLS over Schannel; trust is Windows' own certificate store, so no bundle or
# directory path is compiled in. NGHTTP2_STATICLIB: nghttp2's header would
# otherwise expect its DLL.
deps_build curl "$(source_dir curl)" "${curl_options[@]}" \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DENABLE_UNICODE=ON \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a" \
  -DUSE_WIN32_IDN=OFF -DUSE_WIN32_LDAP=OFF -DUSE_MSH3=OFF

deps_build yaml-cpp "$(source_dir yaml-cpp)" "${yaml_cpp_options[@]}"

deps_build googletest "$(source_dir googletest)" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

deps_finish

# shellcheck shell=bash
# What scripts/build-deps.sh and scripts/build-windows-deps.sh share; both
# source it, and its text is part of both recipes' keys. A recipe is built
# once into a cache outside any build directory, so fresh clones and new
# build directories on the same machine reuse it.
#
# Environment: TAVRIN_DEPS_CACHE (default ~/.cache/tavrin-deps), JOBS (2).

cache=${TAVRIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-deps}
jobs=${JOBS:-2}

# The recipe's inputs, one line each: "NAME VERSION FROM", NAME a Debian
# source package at its exact VERSION, FROM either "source" (built here from
# it) or the installed binary package whose static archive or headers go in.
# Filled by record_source and record_installed; part of the key, and kept in
# the built prefix as `sources`, so that a Debian update of any of them
# builds again and the bill of materials names what is linked.
deps_record=""

# record_source NAME...: the newest version of each source package that the
# archive lists, which `apt-get source` would fetch, unless
# scripts/deps-held.txt holds it at a version the archive still lists.
record_source() {
  local name best version
  for name in "$@"; do
    best=$(awk -v name="$name" '$1 == name {print $2}' "$(dirname "${BASH_SOURCE[0]}")/deps-held.txt")
    if [ -n "$best" ]; then
      if ! apt-cache showsrc "$name" 2>/dev/null | grep -xF "Version: $best" >/dev/null; then
        echo "scripts/deps-held.txt holds $name at $best, which the archive no longer lists" >&2
        exit 1
      fi
      deps_record+="$name $best source"$'\n'
      continue
    fi
    for version in $(apt-cache showsrc "$name" 2>/dev/null \
                     | awk -v name="$name" '/^Package:/ {p = $2} /^Version:/ && p == name {print $2}'); do
      if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then
        best=$version
      fi
    done
    if [ -z "$best" ]; then
      echo "no version of the source package $name is listed; run scripts/install-deps.sh first (it adds deb-src)" >&2
      exit 1
    fi
    deps_record+="$name $best source"$'\n'
  done
}

# record_installed PACKAGE...: the source package and version of each
# installed binary package.
record_installed() {
  local package line
  for package in "$@"; do
    if ! line=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$package" 2>/dev/null) \
       || [ -z "$line" ]; then
      echo "$package is not installed; run scripts/install-deps.sh first" >&2
      exit 1
    fi
    deps_record+="$line $package"$'\n'
  done
}

# The recipe's key: NAME_PREFIX followed by a hash of the files it is made of
# and of the recorded inputs.
deps_key() {
  local name_prefix=$1; shift
  echo "$name_prefix$( (cat "$@"; printf '%s' "$deps_record") | sha256sum | cut -c1-16)"
}

# When the recipe KEY is built already, prints its prefix and ends the script.
deps_reuse() {
  if [ -f "$cache/$1/.done" ]; then
    echo "$cache/$1"
    exit 0
  fi
}

# deps_begin KEY WHAT: starts building the recipe KEY into $prefix (also
# $stage, where the libraries install themselves), working in $work and
# logging to $log. One builder at a time (two cores): a second caller waits
# for the first and then finds the result. From here on a failed step ends
# the script with the end of the log on standard error.
deps_begin() {
  local key=$1 what=$2
  deps_reuse "$key"
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  deps_reuse "$key"
  prefix="$cache/$key"
  stage="$prefix"
  work=$(mktemp -d "$cache/build.XXXXXX")
  log="$cache/$key.log"
  : >"$log"
  deps_finished=false
  trap 'rm -rf "$work"; $deps_finished || { echo "building the dependencies failed; the end of $log:" >&2; tail -30 "$log" >&2; }' EXIT
  echo "$what into $prefix (log: $log)" >&2
  # Installed in place; .done, written last, marks it complete.
  rm -rf "$prefix"
}

# Records the inputs, marks the recipe complete and prints its prefix.
deps_finish() {
  printf '%s' "$deps_record" >"$prefix/sources"
  touch "$prefix/.done"
  deps_finished=true
  echo "$prefix"
}

# Debian's sources of the recorded packages NAME... with Debian's patches
# applied, into $work, at exactly the recorded version: a version the
# archive lists but no longer serves is an error, never an older one.
fetch_sources() {
  local name version
  for name in "$@"; do
    version=$(awk -v name="$name" '$1 == name && $3 == "source" {print $2}' <<<"$deps_record")
    if ! (cd "$work" && apt-get source -qq "$name=$version") >>"$log" 2>&1; then
      echo "the source package $name $version cannot be fetched (see $log); run apt-get update," \
        "or scripts/install-deps.sh if deb-src is missing; if the archive lists a version it does" \
        "not serve, hold $name at one it does in scripts/deps-held.txt" >&2
      exit 1
    fi
  done
}

# The unpacked sources of the package NAME.
source_dir() {
  find "$work" -maxdepth 1 -type d -name "$1-[0-9]*" | head -1
}

# deps_configure NAME SRC ARGS...: a Release build directory for NAME with
# the arguments in the array deps_cmake_args (the script's own) and ARGS.
# The randomly named work directory is mapped out of the objects: file names
# in the libraries' assertions end up in the executable, which must be the
# same bytes whichever build of the cache it links.
deps_configure() {
  local name=$1 src=$2; shift 2
  local release="-O3 -DNDEBUG -ffile-prefix-map=$work=."
  echo "  $name: configure and build" >&2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$release" -DCMAKE_CXX_FLAGS_RELEASE="$release" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    "${deps_cmake_args[@]}" "$@" >>"$log" 2>&1
}

# deps_build NAME SRC ARGS...: configured as above, built and installed.
deps_build() {
  deps_configure "$@"
  cmake --build "$work/build-$1" -j "$jobs" >>"$log" 2>&1
  cmake --install "$work/build-$1" >>"$log" 2>&1
}

# The options of the libraries both builds make, once deps_begin has set
# $stage: nghttp2's library alone; libcurl with HTTP and HTTPS, HTTP/2
# through nghttp2, gzip and the threaded resolver, and every other protocol,
# library and feature the program never asks for off (the TLS library and
# zlib's place are the script's); yaml-cpp's static library.
deps_library_options() {
  nghttp2_options=(
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
    -DENABLE_DOC=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_APP=OFF -DENABLE_EXAMPLES=OFF
    -DENABLE_PYTHON_BINDINGS=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF
  )
  curl_options=(
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DCURL_ENABLE_EXPORT_TARGET=ON -DHTTP_ONLY=ON
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include"
    -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" -DCURL_ZLIB=ON
    -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_WEBSOCKETS=OFF
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_PROGRESS_METER=ON
  )
  yaml_cpp_options=(
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_CPP_INSTALL=ON
  )
}

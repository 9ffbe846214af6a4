#!/usr/bin/env bash
# sbom.sh BUILD...: writes to standard output the software bill of materials
# (SPDX 2.3, JSON) of the executables of release builds: the first a Linux
# build of this machine made by scripts/build-release.sh, the others the
# Windows build (scripts/build-windows.sh) or the arm64 one
# (scripts/build-arm64.sh), told apart by their CMake caches. It names each
# executable, and each library it links statically or dynamically or
# compiles in from headers, as its Debian source package at its exact
# version.
#
# Versions of what the dependency recipe builds or links come from its record
# (the `sources` file of the prefix the build was configured with); those of
# the compiler's runtime, the C library and the header-only libraries from
# the installed packages the build took them from.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 LINUX_BUILD [OTHER_BUILD...]" >&2
  exit 2
fi

cache_value() {  # cache_value BUILD NAME
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

installed_source() {  # the source package of an installed binary package
  dpkg-query -W -f='${source:Package}\n' "$1" | head -1
}

installed_version() {  # the source version of an installed binary package
  local version
  version=$(dpkg-query -W -f='${source:Version}\n' "$1" 2>/dev/null | head -1) || true
  if [ -z "$version" ]; then
    echo "$1 is not installed; run scripts/install-deps.sh first" >&2
    exit 1
  fi
  echo "$version"
}

linux=$1
version=$(cache_value "$linux" CMAKE_PROJECT_VERSION)
commit=$(cache_value "$linux" TAVRIN_COMMIT)
if [ -z "$version" ] || [ -z "$commit" ]; then
  echo "$linux is not a release build (scripts/build-release.sh)" >&2
  exit 1
fi
created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct "$commit")}" \
  +%Y-%m-%dT%H:%M:%SZ)

# Lines "PLATFORM NAME VERSION" of the libraries, and "PLATFORM EXECUTABLE
# RELATION NAME" of what links what.
libraries=""
links=""

# record PLATFORM PREFIX: the recipe's record of the prefix the build used.
record() {
  local name version from
  if [ ! -f "$2/sources" ]; then
    echo "$2 has no record of its sources (scripts/build-deps.sh writes it)" >&2
    exit 1
  fi
  while read -r name version from; do
    libraries+="$1 $name $version"$'\n'
  done <"$2/sources"
}

# link PLATFORM EXECUTABLE RELATION NAME...: what EXECUTABLE takes in, and
# how. The relations are SPDX's: STATIC_LINK, DYNAMIC_LINK, and CONTAINS for
# a header-only library compiled in.
link() {
  local platform=$1 executable=$2 relation=$3 name
  shift 3
  for name in "$@"; do
    if ! grep -q "^$platform $name " <<<"$libraries"; then
      echo "no version is known for $name ($platform)" >&2
      exit 1
    fi
    links+="$platform $executable $relation $name"$'\n'
  done
}

# linux ARCH BUILD: the Linux executables (cmake/deps-linux.cmake,
# cmake/program-linux.cmake, sandbox/CMakeLists.txt) of ARCH: the tool and
# the batch runner carry libcurl, nghttp2, OpenSSL, zlib, yaml-cpp and the
# C++ runtime and take the C library's shared object; the sandbox links
# yaml-cpp and OpenSSL in and takes cpp-httplib's shared object (with
# brotli, and OpenSSL again through it), zlib and the C++ runtime. This
# machine's compiler and C library are its own packages; another
# architecture's come with the cross compilers.
linux() {
  local arch=$1 platform=linux-$1 program runtime=gcc-12 libc=glibc
  record "$platform" "$(cache_value "$2" TAVRIN_DEPS_PREFIX)"
  if [ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
    libraries+="$platform gcc-12 $(installed_version libstdc++-12-dev)"$'\n'
    libraries+="$platform glibc $(installed_version libc6-dev)"$'\n'
  else
    # Debian builds the cross runtimes from source packages of their own,
    # which carry the compiler's and the C library's sources.
    runtime=$(installed_source "libstdc++-12-dev-$arch-cross")
    libc=$(installed_source "libc6-dev-$arch-cross")
    libraries+="$platform $runtime $(installed_version "libstdc++-12-dev-$arch-cross")"$'\n'
    libraries+="$platform $libc $(installed_version "libc6-dev-$arch-cross")"$'\n'
  fi
  libraries+="$platform tomlplusplus $(installed_version libtomlplusplus-dev)"$'\n'
  libraries+="$platform cpp-httplib $(installed_version "libcpp-httplib-dev:$arch")"$'\n'
  libraries+="$platform brotli $(installed_version "libbrotli1:$arch")"$'\n'
  for program in tavrin-ctl tavrin-batch; do
    link "$platform" "$program" STATIC_LINK curl nghttp2 openssl zlib yaml-cpp "$runtime" "$libc"
    link "$platform" "$program" DYNAMIC_LINK "$libc"
    link "$platform" "$program" CONTAINS tomlplusplus
  done
  link "$platform" tavrin-sandbox STATIC_LINK yaml-cpp openssl "$runtime" "$libc"
  link "$platform" tavrin-sandbox DYNAMIC_LINK cpp-httplib brotli openssl zlib "$runtime" "$libc"
  link "$platform" tavrin-sandbox CONTAINS cpp-httplib
}

# windows BUILD: the Windows executables (cmake/deps-windows.cmake):
# everything static, the mingw-w64 C runtime and threads and GCC's C++
# runtime included.
windows() {
  local platform=windows-amd64 program
  record "$platform" "$(cache_value "$1" TAVRIN_DEPS_PREFIX)"
  libraries+="$platform gcc-mingw-w64 $(installed_version g++-mingw-w64-x86-64-posix)"$'\n'
  libraries+="$platform mingw-w64 $(installed_version mingw-w64-x86-64-dev)"$'\n'
  for program in tavrin-ctl.exe tavrin-batch.exe; do
    link "$platform" "$program" STATIC_LINK curl nghttp2 zlib yaml-cpp gcc-mingw-w64 mingw-w64
    link "$platform" "$program" CONTAINS tomlplusplus
  done
}

linux "$(dpkg-architecture -qDEB_BUILD_ARCH)" "$linux"
for other in "${@:2}"; do
  case $(basename "$(cache_value "$other" CMAKE_TOOLCHAIN_FILE)") in
    mingw-w64.cmake) windows "$other" ;;
    linux-arm64.cmake) linux arm64 "$other" ;;
    *) echo "$other is neither the Windows nor the arm64 build" >&2; exit 1 ;;
  esac
done

# The record may name a package twice (Windows builds googletest for its
# tests, which no executable links): only what is linked is listed.
jq -n --arg version "$version" --arg commit "$commit" --arg created "$created" \
  --arg libraries "$libraries" --arg links "$links" '
  def lines($s): $s | split("\n") | map(select(length > 0) | split(" "));
  def id($parts): "SPDXRef-" + ($parts | join("-") | gsub("[^A-Za-z0-9.-]"; "-"));
  (lines($links)) as $links
  | (lines($libraries) | map(select(. as [$p, $n] | $links | any(.[0] == $p and .[3] == $n))))
      as $libraries
  | ($links | map([.[0], .[1]]) | unique) as $executables
  | {
      spdxVersion: "SPDX-2.3",
      dataLicense: "CC0-1.0",
      SPDXID: "SPDXRef-DOCUMENT",
      name: "tavrin-ctl-\($version)",
      documentNamespace: "https://corvane.cloud/spdx/tavrin-ctl-\($version)-\($commit)",
      creationInfo: {created: $created, creators: ["Tool: tavrin-ctl-scripts/sbom.sh"]},
      packages: (
        ($executables | map({
          SPDXID: id(["exe", .[0], .[1]]),
          name: .[1],
          versionInfo: $version,
          downloadLocation: "NOASSERTION",
          filesAnalyzed: false,
          primaryPackagePurpose: "APPLICATION",
          comment: "\(.[0]), commit \($commit)"
        }))
        + ($libraries | map({
          SPDXID: id(["deb", .[0], .[1]]),
          name: .[1],
          versionInfo: .[2],
          supplier: "Organization: Debian",
          downloadLocation: "NOASSERTION",
          filesAnalyzed: false,
          primaryPackagePurpose: "LIBRARY",
          comment: "Debian source package, \(.[0])",
          externalRefs: [{
            referenceCategory: "PACKAGE-MANAGER",
            referenceType: "purl",
            referenceLocator: "pkg:deb/debian/\(.[1])@\(.[2] | @uri)?arch=source"
          }]
        }))),
      relationships: (
        ($executables | map({spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
                             relatedSpdxElement: id(["exe", .[0], .[1]])}))
        + ($links | map({spdxElementId: id(["exe", .[0], .[1]]), relationshipType: .[2],
                         relatedSpdxElement: id(["deb", .[0], .[3]])})))
    }'

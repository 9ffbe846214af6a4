#!/usr/bin/env bash
# check-sbom.sh BUILD SBOM: fails unless the bill of materials SBOM (from
# scripts/sbom.sh) names exactly the libraries that the Linux executables of
# the release build BUILD (scripts/build-release.sh, or the arm64 build
# linked with maps) link, at their versions.
#
# What is linked is read from the build itself, not from the recipe: the
# archives and objects the linker took members from (its map of each
# executable, BUILD/maps/), the shared objects the executable needs (ldd,
# or for another architecture the same search made with readelf), each
# mapped to its Debian package by dpkg, or, for the archives of the
# dependency prefix, to the recipe's record.
set -euo pipefail
shopt -s inherit_errexit

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD SBOM" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
sbom=$2
prefix=$(sed -n 's/^TAVRIN_DEPS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $(basename "${toolchain:-none}") in
  none) arch=$(dpkg-architecture -qDEB_BUILD_ARCH) ;;
  linux-*.cmake) arch=$(basename "$toolchain" .cmake); arch=${arch#linux-} ;;
  *) echo "$build is not a Linux build" >&2; exit 2 ;;
esac
platform=linux-$arch
failed=false

# The shared objects EXECUTABLE needs, with theirs, as the loader finds them:
# ldd for this machine's, a readelf walk of the other architecture's
# directories (its C library's and its multiarch one) otherwise.
shared_objects() {
  if [ -z "$toolchain" ]; then
    ldd "$1" | awk '$2 == "=>" {print $3} $1 ~ /^\// {print $1}'
    return
  fi
  local multiarch dirs queue=("$1") seen=" " file name dir
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH)
  dirs=("/usr/$multiarch/lib" "/usr/lib/$multiarch" "/lib/$multiarch")
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case $seen in *" $name "*) continue ;; esac
      seen+="$name "
      for dir in "${dirs[@]}"; do
        if [ -e "$dir/$name" ]; then
          echo "$dir/$name"
          queue+=("$dir/$name")
          continue 2
        fi
      done
      echo "$name, which $file needs, is not installed for $arch" >&2
      return 1
    done
  done
}

# The libraries the recipe builds, by archive: their versions are the
# record's.
recorded() {  # recorded NAME: the recorded version
  awk -v name="$1" '$1 == name && $3 == "source" {print $2}' "$prefix/sources"
}
declare -A prefix_archive=([libcurl.a]=curl [libnghttp2.a]=nghttp2 [libyaml-cpp.a]=yaml-cpp)

# The Debian source package and version that own FILE.
owner() {
  local file=$1 package
  # "PACKAGE[:ARCH]: FILE"; the architecture is kept, as a package may be
  # installed for two. A file is known to dpkg by one of its names: as
  # found, as resolved, under /lib or /usr/lib (one is a link to the other).
  local real candidate
  real=$(realpath "$file")
  package=""
  for candidate in "$file" "$real" "${file/#\/usr\/lib\//\/lib\/}" "${real/#\/usr\/lib\//\/lib\/}" \
                   "${file/#\/lib\//\/usr\/lib\/}" "${real/#\/lib\//\/usr\/lib\/}"; do
    if package=$(dpkg -S "$candidate" 2>/dev/null | head -1 | sed 's/: .*//') && [ -n "$package" ]; then
      break
    fi
    package=""
  done
  if [ -z "$package" ]; then
    echo "no Debian package owns $file" >&2
    return 1
  fi
  dpkg-query -W -f='${source:Package} ${source:Version}' "$package"
}

# Lines "RELATION NAME VERSION" of what EXECUTABLE takes in.
linked() {
  local executable=$1 map="$build/maps/$1.map" file base line
  if [ ! -f "$map" ]; then
    echo "no link map $map" >&2
    return 1
  fi
  local files
  # Archives a member was taken from, and the objects named on the command
  # line (the C library's start files, GCC's), loaded whole. Paths in the
  # map are the linker's, relative to the build directory.
  files=$(cd "$build" && {
    sed -n '/^Archive member included/,/^[A-Z][a-z]/p' "$map" | sed '1d;$d' \
      | grep -E '^[^ ].*\(' | sed 's/(.*//'
    awk '$1 == "LOAD" && $2 ~ /\.o$/ {print $2}' "$map"
  } | xargs -r realpath -m | sort -u)
  for file in $files; do
    case $file in
      "$build"/*) ;;  # ours
      "$prefix"/lib/*)
        base=${file##*/}
        if [ -z "${prefix_archive[$base]:-}" ]; then
          echo "$file is not in the recipe" >&2
          return 1
        fi
        echo "STATIC_LINK ${prefix_archive[$base]} $(recorded "${prefix_archive[$base]}")" ;;
      *)
        line=$(owner "$file")
        echo "STATIC_LINK $line" ;;
    esac
  done
  for file in $(shared_objects "$build/$executable"); do
    line=$(owner "$file")
    echo "DYNAMIC_LINK $line"
  done
}

# The same lines as the bill of materials states them.
stated() {
  jq -r --arg id "SPDXRef-exe-$platform-$1" '
    (.packages | map({key: .SPDXID, value: "\(.name) \(.versionInfo)"}) | from_entries) as $names
    | .relationships[]
    | select(.spdxElementId == $id and (.relationshipType == "STATIC_LINK" or .relationshipType == "DYNAMIC_LINK"))
    | "\(.relationshipType) \($names[.relatedSpdxElement])"' "$sbom"
}

for executable in tavrin-ctl tavrin-batch tavrin-sandbox; do
  actual=$(linked "$executable" | sort -u)
  claimed=$(stated "$executable" | sort -u)
  if [ -z "$claimed" ]; then
    echo "the bill of materials does not name $executable" >&2
    failed=true
  elif [ "$actual" != "$claimed" ]; then
    echo "the bill of materials is wrong about $executable (< linked, > stated):" >&2
    diff <(echo "$actual") <(echo "$claimed") | grep '^[<>]' >&2 || true
    failed=true
  fi
done

# OpenSSL and zlib come from the system's archives, found by path: their
# version texts in the executable must be the recorded versions'.
upstream() {  # Debian version -> upstream version
  sed -E 's/^[0-9]+://; s/-[^-]*$//; s/[+~].*//; s/\.dfsg.*//' <<<"$1"
}
text=$(strings -n 5 "$build/tavrin-ctl")
openssl=$(awk '$1 == "openssl" {print $2}' "$prefix/sources")
zlib=$(awk '$1 == "zlib" {print $2}' "$prefix/sources")
for expected in "OpenSSL $(upstream "$openssl") " "inflate $(upstream "$zlib") "; do
  if ! grep -qF -- "$expected" <<<"$text"; then
    echo "tavrin-ctl does not contain \"$expected\": the linked library is not the recorded one" >&2
    failed=true
  fi
done

if $failed; then
  exit 1
fi
echo "the bill of materials names exactly what tavrin-ctl, tavrin-batch and tavrin-sandbox link"

#!/usr/bin/env bash
# Builds the release of the commit checked out, from an export of that commit
# alone (never the working tree), and leaves in dist/:
#   tavrin-ctl-VERSION-linux-amd64.tar.gz    tavrin-ctl, tavrin-batch and
#       tavrin-sandbox, manual pages, completion scripts, README and the
#       licences of every library linked in;
#   tavrin-ctl-VERSION-linux-arm64.tar.gz    the same for 64-bit ARM Linux;
#   tavrin-ctl-VERSION-windows-amd64.tar.gz  tavrin-ctl.exe and tavrin-batch.exe
#       with the same;
#   tavrin-ctl_VERSION_amd64.deb, tavrin-ctl_VERSION_arm64.deb
#                                            the Debian packages;
#   tavrin-ctl-VERSION.spdx.json             the bill of materials (SPDX 2.3);
#   SHA256SUMS.
# The executables and archives are the same bytes for the same commit on the
# same kind of machine: paths mapped out, dates from the commit, archive
# members sorted with fixed owners, modes and times.
#
# Environment: TAVRIN_SKIP_WINDOWS=1 leaves the Windows archive out,
# TAVRIN_SKIP_ARM64=1 the arm64 archive and package; JOBS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

./scripts/install-deps.sh
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "the working tree has uncommitted changes; a release is made of a commit" >&2
  exit 1
fi
export TAVRIN_COMMIT SOURCE_DATE_EPOCH
TAVRIN_COMMIT=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

work=$(mktemp -d /tmp/tavrin-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
git archive --format=tar HEAD | tar -xf - -C "$work/src"
src=$work/src
build=$work/build-linux

echo "building for Linux ($(dpkg-architecture -qDEB_HOST_ARCH))" >&2
./scripts/build-release.sh "$src" "$build" tavrin-ctl tavrin-batch tavrin-sandbox \
  tavrin-share tavrin-batch-share
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

arm_build=""
if [ -z "${TAVRIN_SKIP_ARM64:-}" ]; then
  echo "building for Linux (arm64)" >&2
  arm_build=$work/build-arm64
  ./scripts/build-release.sh --arch arm64 "$src" "$arm_build" tavrin-ctl tavrin-batch \
    tavrin-sandbox tavrin-share tavrin-batch-share
fi

win_build=""
if [ -z "${TAVRIN_SKIP_WINDOWS:-}" ]; then
  echo "building for Windows (x86-64)" >&2
  # No time stamp in the PE header: it is the build's clock.
  maps="-ffile-prefix-map=$src=."
  if ! "$src/scripts/build-windows.sh" -DTAVRIN_TESTS=OFF -DTAVRIN_WERROR=ON \
      -DTAVRIN_COMMIT="$TAVRIN_COMMIT" -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= \
      -DCMAKE_C_FLAGS="$maps" -DCMAKE_CXX_FLAGS="$maps" \
      -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp >"$work/windows.log" 2>&1; then
    tail -40 "$work/windows.log" >&2
    exit 1
  fi
  win_build=$src/build-win
fi

rm -rf dist
mkdir dist

# licences DIR PACKAGE...: the copyright file of each Debian package, under
# the name of its source package, and the common licence texts they refer to.
licences() {
  local dir=$1 package source text
  shift
  mkdir -p "$dir"
  for package in "$@"; do
    source=$(dpkg-query -W -f='${source:Package}\n' "$package" | head -1)
    mkdir -p "$dir/$source"
    cp "/usr/share/doc/$package/copyright" "$dir/$source/copyright"
  done
  for text in $(grep -ho '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' "$dir"/*/copyright \
                | sort -u); do
    if [ -f "$text" ]; then
      mkdir -p "$dir/common-licenses"
      cp "$text" "$dir/common-licenses/"
    fi
  done
}

# archive DIR NAME: dist/NAME.tar.gz of DIR/NAME, the same bytes for the
# same files whoever makes it and whenever.
archive() {
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" --mode='u+rw,go+r,go-w' -C "$1" -cf - "$2" \
    | gzip -n -9 >"dist/$2.tar.gz"
}

# linux_archive BUILD ARCH STRIP RUNTIME...: a Linux archive, what `cmake
# --install` puts in a prefix, stripped, and the sandbox beside the tool;
# RUNTIME the packages of the C and C++ runtimes the build linked.
linux_archive() {
  local build=$1 arch=$2 strip=$3 name stage
  shift 3
  name=tavrin-ctl-$version-linux-$arch
  stage=$work/stage/$name
  cmake --install "$build" --prefix "$stage" --strip >/dev/null
  "$strip" -o "$stage/bin/tavrin-sandbox" "$build/tavrin-sandbox"
  cp "$src/README.md" "$stage/"
  licences "$stage/licenses" libcurl4-openssl-dev libnghttp2-14 libyaml-cpp-dev libssl-dev \
    zlib1g-dev libtomlplusplus-dev libcpp-httplib-dev libbrotli1 "$@"
  archive "$work/stage" "$name"
}
linux_archive "$build" "$arch" strip libstdc++-12-dev libc6
if [ -n "$arm_build" ]; then
  linux_archive "$arm_build" arm64 aarch64-linux-gnu-strip libstdc++-12-dev-arm64-cross \
    libc6-arm64-cross
fi

if [ -n "$win_build" ]; then
  name=tavrin-ctl-$version-windows-amd64
  stage=$work/stage/$name
  mkdir -p "$stage/bin"
  for program in tavrin-ctl tavrin-batch; do
    x86_64-w64-mingw32-strip -o "$stage/bin/$program.exe" "$win_build/$program.exe"
  done
  # The pages and scripts are the same text; Git Bash and MSYS2 read them.
  # Each program's are named after it, so the two trees merge.
  cp -r "$build/share/man" "$stage/man"
  cp -r "$build/share/completions" "$stage/completions"
  cp -r "$build/share-batch/man/." "$stage/man/"
  cp -r "$build/share-batch/completions/." "$stage/completions/"
  cp "$src/README.md" "$stage/"
  licences "$stage/licenses" libcurl4-openssl-dev libnghttp2-14 libyaml-cpp-dev zlib1g-dev \
    libtomlplusplus-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  archive "$work/stage" "$name"
fi

for b in "$build" $arm_build; do
  (cd "$b" && cpack -G DEB -B "$work/deb" >/dev/null)
done
cp "$work"/deb/*.deb dist/

# shellcheck disable=SC2086
"$top/scripts/sbom.sh" "$build" $win_build $arm_build >"dist/tavrin-ctl-$version.spdx.json"
# The bill of materials is checked against what was linked before it ships.
for b in "$build" $arm_build; do
  "$top/scripts/check-sbom.sh" "$b" "dist/tavrin-ctl-$version.spdx.json" >/dev/null
done

(cd dist && sha256sum -- * >SHA256SUMS)
echo "dist/:" >&2
(cd dist && cat SHA256SUMS)

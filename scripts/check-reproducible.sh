#!/usr/bin/env bash
# Builds the Linux tavrin-ctl twice from the same sources, copied into two
# directories of different names and depths, with a pause between, and
# fails unless both executables are identical byte for byte. Then checks
# that the bill of materials of the first build names exactly what it links
# (scripts/check-sbom.sh), building tavrin-batch and tavrin-sandbox there
# too.
#
# The sources are the working tree as git sees it (tracked and new files, not
# ignored ones), so uncommitted changes are checked too.
# Environment: TAVRIN_KEEP_REPRO=1 keeps the two build trees; JOBS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

work=$(mktemp -d /tmp/tavrin-repro.XXXXXX)
if [ -z "${TAVRIN_KEEP_REPRO:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "keeping $work" >&2
fi

export TAVRIN_COMMIT SOURCE_DATE_EPOCH
TAVRIN_COMMIT=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

copy_tree() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard \
    | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$1"
}

one="$work/a"
two="$work/second/copy/of-the-tree"
copy_tree "$one/src"
copy_tree "$two/src"

./scripts/build-release.sh "$one/src" "$one/build" tavrin-ctl
# Whatever the build takes from the clock would now differ.
sleep 2
./scripts/build-release.sh "$two/src" "$two/build-elsewhere" tavrin-ctl

first=$(sha256sum <"$one/build/tavrin-ctl" | cut -d' ' -f1)
second=$(sha256sum <"$two/build-elsewhere/tavrin-ctl" | cut -d' ' -f1)
if [ "$first" != "$second" ]; then
  echo "two builds of the same sources differ: $first and $second" >&2
  cmp "$one/build/tavrin-ctl" "$two/build-elsewhere/tavrin-ctl" | head -1 >&2 || true
  echo "TAVRIN_KEEP_REPRO=1 keeps both trees to compare" >&2
  exit 1
fi
# Both builds shared this machine's dependency cache; a build elsewhere has
# the cache, and the tree, somewhere else: neither may be in the bytes.
cache=${TAVRIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-deps}
for dir in "$one" "$cache"; do
  if grep -qaF "$dir" "$one/build/tavrin-ctl"; then
    echo "tavrin-ctl contains the path $dir:" >&2
    strings "$one/build/tavrin-ctl" | grep -F "$dir" | head -5 >&2
    exit 1
  fi
done
echo "reproducible: tavrin-ctl $first"

./scripts/build-release.sh "$one/src" "$one/build" tavrin-batch tavrin-sandbox
"$top/scripts/sbom.sh" "$one/build" >"$work/sbom.spdx.json"
"$top/scripts/check-sbom.sh" "$one/build" "$work/sbom.spdx.json"

#!/usr/bin/env bash
# The README's first two steps on a fresh copy of the tree: the build that
# scripts/run.sh makes (scripts/build-tool.sh), then `cmake --install` into a
# prefix of its own, whose manual page man opens and whose sandbox finds its
# shipped scenarios. Exits 77 (skipped) outside a git checkout, where the
# tracked files cannot be told from build output.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
if ! git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: $source is not a git checkout, so no fresh copy can be made" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tracked files as they are now, edits included, and nothing a build
# left in the tree: a fresh clone of this working tree.
mkdir "$work/tree"
git -C "$source" ls-files -z --cached | while IFS= read -r -d '' file; do
  [ -e "$source/$file" ] && printf '%s\0' "$file"
done | (cd "$source" && xargs -0 cp --parents -P -t "$work/tree")

"$work/tree/scripts/build-tool.sh" "$work/tree/build"
cmake --install "$work/tree/build" --prefix "$work/prefix" >/dev/null

failures=0
check() {
  if ! "$@"; then
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
  fi
}
page=$(MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings=all -l "$work/prefix/share/man/man1/tavrin-ctl.1" 2>"$work/man.err")
check test ! -s "$work/man.err"
check grep -q 'GETTING STARTED' <<<"$page"
for file in bin/tavrin-ctl bin/tavrin-batch bin/tavrin-sandbox share/man/man1/tavrin-sandbox.1 \
    share/man/man1/tavrin-batch.1 share/bash-completion/completions/tavrin-ctl \
    share/tavrin-sandbox/scenarios/rate-limit-storm.yaml \
    share/tavrin-sandbox/scenarios/slow-service.yaml \
    share/tavrin-sandbox/scenarios/flaky-network.yaml; do
  check test -f "$work/prefix/$file"
done
# The installed sandbox reads an installed scenario: a bad path or a file
# it cannot read would stop it before it says where it listens.
"$work/prefix/bin/tavrin-sandbox" --quiet --scenario \
  "$work/prefix/share/tavrin-sandbox/scenarios/rate-limit-storm.yaml" >"$work/sandbox.out" 2>&1 &
sandbox=$!
for _ in $(seq 100); do
  grep -q '^api key: ' "$work/sandbox.out" && break
  kill -0 "$sandbox" 2>/dev/null || break
  sleep 0.1
done
kill "$sandbox" 2>/dev/null || true
wait "$sandbox" 2>/dev/null || true
check grep -q '^url: https://127.0.0.1:' "$work/sandbox.out"

[ "$failures" -eq 0 ] || { cat "$work/man.err" "$work/sandbox.out" >&2; exit 1; }
echo "installed after a fresh build: manual pages, completion, scenarios"

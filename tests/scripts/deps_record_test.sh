#!/usr/bin/env bash
# The dependency recipe's record (scripts/deps-common.sh) against stand-ins
# for apt and dpkg: the newest listed version by Debian's ordering, a held
# version, the key following the record, and a version that cannot be
# fetched or is not listed refused with its name, never replaced.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../.." && pwd)/scripts
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/bin" "$tree/scripts" "$tree/work"
cp "$scripts/deps-common.sh" "$tree/scripts/"
failures=0

# apt-cache showsrc: two source packages, versions in no order; "libfoo" is
# also listed as a binary of "foo" to be ignored.
cat >"$tree/bin/apt-cache" <<'EOF'
#!/bin/sh
case "$2" in
  foo) printf '%s\n' 'Package: foo' 'Version: 1.2-1+deb12u5' '' 'Package: foo' \
         'Version: 1.2-1+deb12u15' '' 'Package: foo' 'Version: 1.2-1' '' \
         'Package: foo-extra' 'Version: 9.9-1' ;;
  bar) printf '%s\n' 'Package: bar' 'Version: 2.0-1' '' 'Package: bar' 'Version: 1:1.0-1' ;;
esac
EOF
# apt-get source NAME=VERSION: serves foo 1.2-1+deb12u15 and bar 2.0-1 only.
cat >"$tree/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*"
case "$3" in
  foo=1.2-1+deb12u15|bar=2.0-1) mkdir -p "${3%%=*}-1" ;;
  *) echo "E: Failed to fetch $3  404  Not Found"; exit 100 ;;
esac
EOF
cat >"$tree/bin/dpkg-query" <<'EOF'
#!/bin/sh
[ "$3" = libbaz-dev ] && printf 'baz 3.1-2'
EOF
chmod +x "$tree/bin/"*

# run HELD SCRIPT: SCRIPT after sourcing the recipe, with HELD as the held
# versions; prints its output and error, returns its status.
run() {
  printf '%s\n' "$1" >"$tree/scripts/deps-held.txt"
  PATH="$tree/bin:$PATH" bash -c "set -euo pipefail; source '$tree/scripts/deps-common.sh'
    work='$tree/work'; log='$tree/log'; $2" 2>&1
}

expect() {  # expect NAME WANTED-STATUS WANTED-TEXT HELD SCRIPT
  local name=$1 status=0 out
  out=$(run "$4" "$5") || status=$?
  if [ "$status" != "$2" ] || [[ "$out" != *"$3"* ]]; then
    echo "FAIL $name: status $status, wanted $2 and \"$3\"; output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

record='record_source foo bar; record_installed libbaz-dev; printf "%s" "$deps_record"'
expect "newest by Debian's ordering, epochs first" 0 \
  $'foo 1.2-1+deb12u15 source\nbar 1:1.0-1 source\nbaz 3.1-2 libbaz-dev' "" "$record"
expect "a held version is taken as listed" 0 "foo 1.2-1+deb12u5 source" \
  $'# a reason\nfoo 1.2-1+deb12u5' "$record"
expect "a held version no longer listed is refused" 1 \
  "holds foo at 1.2-0, which the archive no longer lists" "foo 1.2-0" "$record"
expect "a source package not listed is refused" 1 \
  "no version of the source package nothing is listed" "" "record_source nothing"
expect "a binary package not installed is refused" 1 "libqux-dev is not installed" "" \
  "record_installed libqux-dev"
expect "the recorded version is fetched" 0 "fetched" "" \
  "record_source foo; fetch_sources foo; grep -q 'foo=1.2-1+deb12u15' '$tree/log' && echo fetched"
expect "a recorded version that cannot be fetched is named, nothing older tried" 1 \
  "the source package bar 1:1.0-1 cannot be fetched" "" \
  "record_source bar; fetch_sources bar; echo reached"
if grep -q 'bar=2.0-1' "$tree/log" 2>/dev/null; then
  echo "FAIL an unfetchable version fell back to another"
  failures=$((failures + 1))
fi
expect "the key follows the record" 0 "differ" "" \
  "echo x >'$tree/f'; record_source foo; a=\$(deps_key p- '$tree/f'); deps_record=\${deps_record/u15/u16}
   b=\$(deps_key p- '$tree/f'); [ \"\$a\" != \"\$b\" ] && [ \"\${a#p-}\" != \"\$a\" ] && echo differ"

exit $((failures > 0))

#!/usr/bin/env bash
# Writes cmake/startup-order.ld: the functions that the commands which send
# nothing run (start-up, parsing, the tree, settings, help and dry-run
# output), gathered by callgrind from build/tavrin-ctl, laid out together at
# the front of the code, and our own read-only data ahead of the libraries'.
# Each page of an executable is mapped by a fault the first time it is
# touched, and on a virtual machine each fault costs more than thousands of
# instructions; scattered over 4.6 MB of code the start-up path touches a
# page per function, packed together a handful.
#
# Run it again after large changes to the start-up path; a function missing
# from the list still works, it is only placed among the others.
# Usage: bench/startup-order.sh [BUILD_DIR]   (needs valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/tavrin-ctl"
[ -x "$program" ] || { echo "$program is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=(
  "version"
  "projects archive demo --dry-run"
  "projects create --dry-run"
  "help"
  "--help"
  "accounts --help"
  "help gpu"
)
i=0
for run in "${runs[@]}"; do
  # shellcheck disable=SC2086 # the words of each run
  env -i HOME="$work" PATH=/usr/bin:/bin valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/out.$i" "$program" $run >/dev/null 2>&1 || true
  i=$((i + 1))
done
# Every function that ran, from callgrind's own records (a name is given
# once with its number, then the number alone), kept if the executable
# defines it as code.
nm --defined-only "$program" | awk '$2 ~ /^[TtWw]$/ {print $3}' | LC_ALL=C sort -u >"$work/defined"
for out in "$work"/out.*; do
  [ -s "$out" ] || { echo "callgrind wrote nothing for a run" >&2; exit 1; }
  awk '
    function id(line,   n) { n = line; sub(/^[a-z]+=\(/, "", n); sub(/\).*/, "", n); return n }
    /^c?fn=\([0-9]+\) / { n = $0; sub(/^[a-z]+=\([0-9]+\) /, "", n); names[id($0)] = n }
    /^fn=/ { ran[id($0)] = 1 }
    END { for (i in ran) print names[i] }
  ' "$out"
done | awk '/^[A-Za-z_][A-Za-z0-9_.$]*$/ && !/^_GLOBAL__sub_I_/ && $0 != "main"' \
  | LC_ALL=C sort -u | LC_ALL=C comm -12 - "$work/defined" >"$work/called"
# A complete-object constructor or destructor (C1, D1) is an alias of the
# base-object one (C2, D2), whose name its section carries.
{ cat "$work/called"; sed -nE 's/C1([EIB])/C2\1/p; s/D1E/D2E/p' "$work/called"; } \
  | LC_ALL=C sort -u >"$work/functions"
[ -s "$work/functions" ] || { echo "callgrind found no functions" >&2; exit 1; }

{
  echo "/* Written by bench/startup-order.sh from the runs of commands that send"
  echo "   nothing: their functions first, so that they share few pages. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.startpath :"
  echo "  {"
  echo "    *crt*.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  sed 's/.*/    *(.text.&)/' "$work/functions"
  # yaml-cpp's objects are not split by function: those whose
  # static initialisers (its token names) run at every start, whole.
  for object in parser scanner scantoken simplekey singledocparser tag; do
    echo "    *libyaml-cpp.a:$object.cpp.o(.text)"
  done
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
  echo "SECTIONS"
  echo "{"
  echo "  .rodata.startpath :"
  echo "  {"
  echo "    *main.cpp.o(.rodata .rodata.*)"
  echo "    *libtavrin_*.a:*(.rodata .rodata.*)"
  echo "    *libyaml-cpp.a:*(.rodata .rodata.*)"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .rodata;"
  # What the static initialisers and the first steps write.
  echo "SECTIONS"
  echo "{"
  echo "  .bss.startpath (NOLOAD) :"
  echo "  {"
  echo "    *libtavrin_*.a:*(.bss .bss.*)"
  echo "    *libyaml-cpp.a:*(.bss .bss.*)"
  echo "    *libstdc++.a:eh_alloc.o(.bss .bss.*)"
  echo "    *libstdc++.a:*locale-inst.o(.bss .bss.*)"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .bss;"
} >cmake/startup-order.ld
echo "cmake/startup-order.ld: $(wc -l <"$work/functions") functions"

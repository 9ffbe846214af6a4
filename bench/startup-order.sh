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
# A read fault maps the aligned 64 KiB around it, a write fault one page. So
# what `version` and a dry run touch (traced byte by byte, and placed by the
# link map) goes first of all: their code, then their read-only data in the
# same stretch, their relocated constants first of those, their zeroed data
# on the page the loader's copied variables take anyway. The help screens'
# code follows.
#
# Run it again after large changes to the start-up path; a function missing
# from the list still works, it is only placed among the others.
# Usage: bench/startup-order.sh [BUILD_DIR]   (needs valgrind and python3)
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
# The runs measured against the trivial program, as the bench starts them.
hot=(
  "version"
  "projects archive demo --dry-run"
)
i=0
for run in "${runs[@]}"; do
  # shellcheck disable=SC2086 # the words of each run
  env -i HOME="$work" PATH=/usr/bin:/bin valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/out.$i" "$program" $run >/dev/null 2>&1 || true
  i=$((i + 1))
done
i=0
for run in "${hot[@]}"; do
  for key in "" bench-key; do
    # shellcheck disable=SC2086 # the words of each run
    env -i HOME="$work" PATH=/usr/bin:/bin ${key:+TAVRIN_API_KEY=$key} valgrind --tool=lackey \
      --trace-mem=yes --log-file="$work/trace.$i" "$program" $run >/dev/null 2>&1 || true
    i=$((i + 1))
  done
done
# The same link again with a map, which names the input section and object
# of every address.
link=$(ninja -C "$build" -t commands tavrin-ctl | tail -n 1)
[[ $link == *" -o tavrin-ctl "* ]] || { echo "no link command for $program" >&2; exit 1; }
link=${link/ -o tavrin-ctl / -o $work/linked -Wl,-Map=$work/map }
(cd "$build" && eval "$link")
cmp -s "$work/linked" "$program" || { echo "$program is not up to date; build it first" >&2; exit 1; }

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

# Every address the hot runs touched, as the input sections that hold them.
for trace in "$work"/trace.*; do
  grep -q '^I ' "$trace" || { echo "lackey traced nothing for a run" >&2; exit 1; }
  awk '$1 ~ /^[ILSM]$/ {sub(/,.*/, "", $2); print $2}' "$trace"
done | LC_ALL=C sort -u >"$work/addresses"
python3 - "$work/map" "$work/addresses" "$work/functions" >"$work/touched" <<'EOF'
import bisect, re, sys

map_path, addresses_path, functions_path = sys.argv[1:]
# Input sections from the map: a name line, then address, size and file
# (on the same line when the name is short).
sections = []
output, pending, started = "", None, False
for line in open(map_path):
    # What comes before (the discarded sections) has no addresses.
    started = started or line.startswith("Linker script and memory map")
    if not started:
        continue
    m = re.match(r"^(\.\S+)(\s|$)", line)
    if m:
        output = m.group(1)
        continue
    m = re.match(r"^ (\.\S+)\s*$", line)
    if m:
        pending = m.group(1)
        continue
    m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
    name, pending = (m.group(1) or pending if m else None), None
    if m and name and int(m.group(3), 16):
        sections.append((int(m.group(2), 16), int(m.group(3), 16), output, name, m.group(4)))
sections.sort()
starts = [s[0] for s in sections]
touched = set()
for line in open(addresses_path):
    address = int(line, 16)
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and address < sections[i][0] + sections[i][1]:
        touched.add(i)


def member(path):
    # "dir/libx.a(y.o)" as the script's "*libx.a:y.o", "dir/y.o" as "*y.o".
    m = re.match(r"^.*/([^/(]+\.a)\((.+)\)$", path)
    return f"*{m.group(1)}:{m.group(2)}" if m else "*" + path.rsplit("/", 1)[-1]


functions = set(open(functions_path).read().split())
# Each kind's patterns, the small ones first: a large zeroed object of
# which a run writes only the start does not push the others apart.
kinds = {"text": {}, "rodata": {}, "relro": {}, "relobj": {}, "bss": {}}
for i in touched:
    _, size, output, name, path = sections[i]
    kind = pattern = None
    if output.startswith(".text") and name.startswith(".text."):
        if name[len(".text."):] in functions:
            kind, pattern = "text", f"*({name})"
    elif output.startswith(".text") and name == ".text" and "libyaml-cpp.a" in path:
        kind, pattern = "text", f"{member(path)}(.text)"
    elif output.startswith(".rodata"):
        # Merged strings are shared among objects and the map places them
        # loosely: an object's read-only data goes whole, with its code.
        pass
    elif output.startswith(".data.rel.ro"):
        kind, pattern = "relro", f"{member(path)}({name})"
        kinds["relobj"][member(path)] = 0
    elif name.startswith(".bss"):
        kind, pattern = "bss", f"{member(path)}({name})"
    if kind:
        kinds[kind][pattern] = max(size, kinds[kind].get(pattern, 0))
    if kind in ("text", "relro", "bss") and re.search(r"/lib(tavrin_\w+|yaml-cpp)\.a\(|/main\.cpp\.o$", path):
        kinds["rodata"][f"{member(path)}(.rodata .rodata.*)"] = 0
# The other relocated constants of those objects stay with the cold ones.
kinds["relcold"] = {}
for i, (_, size, output, name, path) in enumerate(sections):
    if output.startswith(".data.rel.ro") and member(path) in kinds["relobj"]:
        pattern = f"{member(path)}({name})"
        if pattern not in kinds["relro"]:
            kinds["relcold"][pattern] = 0
for kind, patterns in kinds.items():
    for pattern in sorted(patterns, key=lambda p: (patterns[p], p)):
        if kind == "bss":
            print(kind, "large" if patterns[pattern] >= 4096 else "small", pattern)
        else:
            print(kind, pattern)
EOF
for kind in text rodata relro relobj relcold bss; do
  sed -n "s/^$kind //p" "$work/touched" >"$work/hot.$kind"
  [ -s "$work/hot.$kind" ] || { echo "the traces touched no $kind" >&2; exit 1; }
done
# The functions of the other runs, after.
sed -n 's/^\*(\.text\.\(.*\))$/\1/p' "$work/hot.text" | LC_ALL=C sort -u \
  | LC_ALL=C comm -13 - "$work/functions" >"$work/cold"

{
  echo "/* Written by bench/startup-order.sh from the runs of commands that send"
  echo "   nothing: their functions first, so that they share few pages. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.startpath :"
  echo "  {"
  echo "    *crt*.o(.text .text.*)"
  echo "    *(.text.startup .text.startup.*)"
  sed 's/.*/    &/' "$work/hot.text"
  echo "    /* The read-only data that version and a dry run read. */"
  sed 's/.*/    &/' "$work/hot.rodata"
  echo "    /* The functions of the help screens. */"
  sed 's/.*/    *(.text.&)/' "$work/cold"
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
  # The relocated constants that are read, with the start-up's array of
  # initialisers, beside .dynamic and the GOT, which the loader reads and
  # writes anyway; the others, hundreds of KiB of the libraries' tables,
  # ahead of them.
  echo "SECTIONS"
  echo "{"
  echo "  .data.rel.ro.cold :"
  echo "  {"
  echo "    EXCLUDE_FILE("
  sed 's/.*/      &/' "$work/hot.relobj"
  echo "    ) *(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)"
  sed 's/.*/    &/' "$work/hot.relcold"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .init_array;"
  echo "SECTIONS"
  echo "{"
  echo "  .data.rel.ro.startpath :"
  echo "  {"
  sed 's/.*/    &/' "$work/hot.relro"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .data.rel.ro;"
  # yaml-cpp's static constructors (the token names of each of its objects)
  # and the C++ runtime's emergency exception pool (a 71 KiB allocation at
  # the foot of the heap) serve only the YAML decoder, the one part of the
  # program that throws: held back from the start, it runs them before its
  # first use through the section's bounds.
  echo "SECTIONS"
  echo "{"
  echo "  tavrin_deferred_init :"
  echo "  {"
  echo "    KEEP(*libyaml-cpp.a:*(.init_array .init_array.* .ctors .ctors.*))"
  echo "    KEEP(*libstdc++.a:eh_alloc.o(.init_array .init_array.* .ctors .ctors.*))"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .init_array;"
  # The zeroed variables that the static initialisers and the first steps
  # write, and those the loader copies from the C library, as data at the
  # head of .data: the loader's relocations write that page anyway, where
  # each page of zeroes would be a fault of its own. Large objects follow
  # the file's end.
  echo "SECTIONS"
  echo "{"
  echo "  .data.startpath :"
  echo "  {"
  echo "    BYTE(0) /* as data in the file, not as zeroes left out of it */"
  echo "    *(.dynbss)"
  sed -n 's/^small /    /p' "$work/hot.bss"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .data;"
  echo "SECTIONS"
  echo "{"
  echo "  .bss.startpath (NOLOAD) :"
  echo "  {"
  sed -n 's/^large /    /p' "$work/hot.bss"
  echo "    *libtavrin_*.a:*(.bss .bss.*)"
  echo "    *libstdc++.a:*locale-inst.o(.bss .bss.*)"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .bss;"
} >cmake/startup-order.ld
echo "cmake/startup-order.ld: $(wc -l <"$work/functions") functions," \
  "$(wc -l <"$work/hot.text") sections of code run by version and a dry run"

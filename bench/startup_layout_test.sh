#!/usr/bin/env bash
# The start-up order is in force: every function that cmake/startup-order.ld
# names and the executable defines lies in the packed start-up section, and
# so does the commands' entry. Without -ffunction-sections, or with the
# script left out of the link, the functions scatter again and this fails.
# Usage: bench/startup_layout_test.sh EXECUTABLE ORDER_SCRIPT
set -euo pipefail
program=$1 order=$2
read -r start size < <(readelf -SW "$program" \
  | awk '$2 == ".text.startpath" {print $4, $6} $3 == ".text.startpath" {print $5, $7}') || true
[ -n "${start:-}" ] || { echo "$program has no .text.startpath section" >&2; exit 1; }
listed=$(mktemp)
trap 'rm -f "$listed"' EXIT
sed -n 's/^    \*(\.text\.\(.*\))$/\1/p' "$order" | LC_ALL=C sort -u >"$listed"
# A name defined more than once (a local clone in several objects, some
# not split by function) is left out.
nm --defined-only "$program" | awk '$2 ~ /^[TtWw]$/ {count[$3]++; line[NR] = $0; name[NR] = $3}
    END {for (i = 1; i <= NR; i++) if (count[name[i]] == 1) print line[i]}' \
  | awk -v start=$((16#$start)) -v end=$((16#$start + 16#$size)) -v listed="$listed" '
    function hex(text,   i, value) {
      value = 0
      for (i = 1; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    BEGIN { while ((getline name < listed) > 0) want[name] = 1 }
    ($3 in want) {
      found++
      address = hex($1)
      if (address < start || address >= end) { print "outside the start-up section: " $3; bad++ }
      if ($3 ~ /^_ZN6tavrin3cmd7Execute/) entry = 1
    }
    END {
      if (!entry) { print "the commands entry is not in the order"; bad++ }
      if (found < 50) { print "only " found " of the listed functions are defined"; bad++ }
      print found " listed functions checked"
      exit bad > 0
    }'

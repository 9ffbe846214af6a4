#!/usr/bin/env bash
# Builds the fuzz targets with clang 19 and libFuzzer (older clang cannot
# compile the C++ library's std::expected), runs each for SECONDS (default
# 60) over its corpus, then says per target how many inputs ran and whether
# anything was found. With --once, each target only runs over its seed
# corpus (what CI does, so the targets cannot rot). FUZZ_JOBS=N runs N
# targets at a time; FUZZ_TARGETS="fuzz_json fuzz_url" runs only those.
#
#   scripts/fuzz.sh [SECONDS]
#   scripts/fuzz.sh --once
set -euo pipefail
cd "$(dirname "$0")/.."

once=false
seconds=60
case "${1:-}" in
  --once) once=true ;;
  "") ;;
  *) seconds=$1 ;;
esac
jobs=${FUZZ_JOBS:-1}

./scripts/install-deps.sh
# Debug keeps assertions (ours and the libraries' headers) live for the fuzzer.
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DTAVRIN_FUZZ=ON -DTAVRIN_WERROR=ON >/dev/null
targets=${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}
ninja -C build-fuzz $targets >/dev/null

seeds_of() {
  case "$1" in
    fuzz_json) echo tests/data/JSONTestSuite/test_parsing ;;
    *) echo "fuzz/corpus/${1#fuzz_}" ;;
  esac
}

# Runs one target; its verdict goes to build-fuzz/<target>.result.
fuzz_one() {
  local target=$1 seeds work findings log args result runs
  seeds=$(seeds_of "$target")
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  log=build-fuzz/$target.log
  mkdir -p "$work" "$findings"
  if $once; then
    args=(-runs=0 "$seeds")
  else
    # New inputs go to the work corpus, never into the repository's seeds.
    args=(-max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds")
  fi
  if "build-fuzz/fuzz/$target" -artifact_prefix="$findings/" -rss_limit_mb=2048 -timeout=10 \
      "${args[@]}" >"$log" 2>&1; then
    result="nothing found"
  else
    result="FOUND: see $log and $findings"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  [ -n "$runs" ] || runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  printf '%-16s %12s runs  %s\n' "$target" "${runs:-0}" "$result" >"build-fuzz/$target.result"
}

running=0
for target in $targets; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in $targets; do
  cat "build-fuzz/$target.result"
  grep -q FOUND "build-fuzz/$target.result" && status=1
done
exit $status

#!/usr/bin/env bash
# Side-by-side figures: start-up, one small request, one 16 MiB answer.
# Usage: bench/run.sh [RUNS]   (needs a built tree in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
ninja -C build tavrin-ctl bench_server bench_trivial >/dev/null

work=$(mktemp -d)
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
pids=()
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/srv.pem" 2>/dev/null

build/bench/bench_server "$work/srv.pem" "$work/srv.key" 64 "$work/small.port" & pids+=($!)
build/bench/bench_server "$work/srv.pem" "$work/srv.key" 16777216 "$work/big.port" & pids+=($!)
for f in small big; do
  for _ in $(seq 50); do [ -s "$work/$f.port" ] && break; sleep 0.1; done
done
small="https://127.0.0.1:$(cat "$work/small.port")"
big="https://127.0.0.1:$(cat "$work/big.port")"

export SSL_CERT_FILE="$work/ca.pem" HOME="$work" TAVRIN_API_KEY=bench-key

# Mean wall and CPU time over the runs (perf's task clock when perf works
# here, /usr/bin/time otherwise) and the largest peak RSS.
have_perf=false
if perf stat -e task-clock true >/dev/null 2>&1; then have_perf=true; fi
measure() {
  local label=$1; shift
  : >"$work/times"
  for _ in $(seq "$runs"); do
    /usr/bin/time -a -o "$work/times" -f "%e %U %S %M" "$@" >/dev/null 2>"$work/last.err" \
      || { echo "$label failed:"; cat "$work/last.err"; exit 1; }
  done
  local cpu=""
  if $have_perf; then
    cpu=$(perf stat -x, -e task-clock -r "$runs" "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {printf "%.4f", $1/1000}')
  fi
  awk -v label="$label" -v n="$runs" -v cpu="$cpu" '{w+=$1; u+=$2; s+=$3; if ($4>m) m=$4}
    END {if (cpu == "") cpu = sprintf("%.4f", (u+s)/n);
         printf "%-34s wall %7.4fs  cpu %ss  peak %6.1f MiB\n", label, w/n, cpu, m/1024}' \
    "$work/times"
}

echo "runs per line: $runs"
measure "(a) trivial C program" build/bench/bench_trivial
measure "(a) tavrin-ctl version" build/tavrin-ctl version
measure "(b) curl, small answer" curl -sS --cacert "$work/ca.pem" -H 'Authorization: Bearer bench-key' \
  -H 'Accept: application/json' --compressed "$small/api/v1/accounts"
measure "(b) tavrin-ctl accounts, small" build/tavrin-ctl accounts --api-url "$small"
measure "(c) curl, 16 MiB answer" curl -sS --cacert "$work/ca.pem" -H 'Authorization: Bearer bench-key' \
  -H 'Accept: application/json' --compressed "$big/api/v1/accounts"
measure "(c) tavrin-ctl accounts, 16 MiB" build/tavrin-ctl accounts --api-url "$big"

# Instruction counts repeat exactly from run to run, unlike timings.
if command -v valgrind >/dev/null 2>&1; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null \
      | awk '/Collected/ {print $4}'
  }
  printf '%-34s %s instructions\n' "(b) curl, small answer" \
    "$(count curl -sS --cacert "$work/ca.pem" -H 'Authorization: Bearer bench-key' \
         -H 'Accept: application/json' --compressed "$small/api/v1/accounts")"
  printf '%-34s %s instructions\n' "(b) tavrin-ctl accounts, small" \
    "$(count build/tavrin-ctl accounts --api-url "$small")"
fi

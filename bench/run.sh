#!/usr/bin/env bash
# Side-by-side figures against nginx over HTTPS/2 on loopback: start-up, one
# small request, one 16 MiB answer, and the cost of each way of choosing the
# trusted certificates. Only builds made for measuring are measured: the
# self-contained build (build/, optimised, as the README's commands make it)
# and an optimised build against the system's libcurl that the bench makes
# for itself in build-bench-system/. The test command's build-system/ is a
# sanitized debug build and is left alone.
#
# Usage: bench/run.sh [RUNS]   (needs a configured build/; nginx-light,
# curl, valgrind and GNU time from Debian's packages)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
# In a private mount namespace (where one can be made) the system's hashed
# certificate directory can be shown with the throwaway CA added, so that the
# default trust path is measured as users get it.
if [ -z "${TAVRIN_BENCH_NS:-}" ] && unshare -m true 2>/dev/null; then
  exec unshare -m env TAVRIN_BENCH_NS=1 "$0" "$@"
fi
if grep -Eq '^TAVRIN_SANITIZE:BOOL=ON|^CMAKE_BUILD_TYPE:STRING=Debug' build/CMakeCache.txt; then
  echo "build/ is a sanitized or debug build; configure it as the README does to measure it" >&2
  exit 1
fi
ninja -C build tavrin-ctl bench_trivial bench_start_timer >/dev/null
if [ ! -f build-bench-system/build.ninja ]; then
  cmake -S . -B build-bench-system -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIN_SYSTEM_CURL=ON -DTAVRIN_TESTS=OFF >/dev/null
fi
ninja -C build-bench-system tavrin-ctl >/dev/null
builds=(build build-bench-system)
nginx=/usr/sbin/nginx
[ -x "$nginx" ] || { echo "nginx is missing: apt-get install nginx-light" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
cleanup() {
  if [ -f "$work/nginx.pid" ]; then
    "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -s stop 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$work/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway CA and a certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/srv.pem" 2>/dev/null
# The same CA as a hashed directory, and appended to the system's bundle as
# environments that export SSL_CERT_FILE have it.
mkdir "$work/certs"
cp "$work/ca.pem" "$work/certs/bench-ca.pem"
openssl rehash "$work/certs"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"
system_dir=false
if [ -n "${TAVRIN_BENCH_NS:-}" ]; then
  mkdir "$work/system-certs"
  cp -a /etc/ssl/certs/. "$work/system-certs/"
  cp "$work/ca.pem" "$work/system-certs/bench-ca.pem"
  openssl rehash "$work/system-certs" 2>/dev/null
  mount --bind "$work/system-certs" /etc/ssl/certs && system_dir=true
fi

# 16 MiB of records such as list answers hold: strings, numbers, nesting.
mkdir "$work/www"
awk 'BEGIN {
  printf "{\"items\":[";
  for (i = 0; size < 16777216 - 400; i++) {
    line = sprintf("%s{\"id\":%d,\"name\":\"instance-%d\",\"region\":\"eu-west-%d\",\"price\":%d.%02d,\"labels\":[\"gpu\",\"a%d\"],\"owner\":{\"id\":%d,\"email\":\"user%d@example.org\"},\"ready\":%s,\"note\":null}",
      i ? ",\n  " : "\n  ", i, i, i % 4, i % 97, i % 100, i % 8, i % 1000, i % 1000, (i % 3) ? "true" : "false");
    printf "%s", line; size += length(line);
  }
  printf "\n]}";
}' >"$work/www/big.json"
chmod 644 "$work/www/big.json"
small='{"accounts":[{"id":1,"name":"bench"}]}'

port=$(( 20000 + RANDOM % 20000 ))
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
    location = /small/api/v1/accounts { default_type application/json; return 200 '$small'; }
    location = /big/api/v1/accounts { default_type application/json; try_files /big.json =404; }
  }
}
EOF
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
small_url="https://127.0.0.1:$port/small"
big_url="https://127.0.0.1:$port/big"

export HOME="$work" TAVRIN_API_KEY=bench-key
unset SSL_CERT_FILE SSL_CERT_DIR
curl_get=(curl -sS --http2 --cacert "$work/ca.pem" -H 'Authorization: Bearer bench-key'
  -H 'Accept: application/json' --compressed -o /dev/null)
"${curl_get[@]}" "$small_url/api/v1/accounts" && "${curl_get[@]}" "$big_url/api/v1/accounts" \
  || { cat "$work/error.log"; exit 1; }

# Mean wall time (a timed loop of the runs: GNU time's wall clock counts only
# hundredths), mean CPU time (perf's task clock where perf works here, user +
# system time from GNU time otherwise) and the largest peak RSS.
have_perf=false
if perf stat -e task-clock true >/dev/null 2>&1; then have_perf=true; fi
declare -A WALL CPU PEAK
measure() {
  local key=$1 label=$2; shift 2
  "$@" >/dev/null 2>"$work/last.err" || { echo "$label failed:"; cat "$work/last.err"; exit 1; }
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  : >"$work/times"
  for _ in $(seq "$runs"); do
    /usr/bin/time -a -o "$work/times" -f "%U %S %M" "$@" >/dev/null 2>&1
  done
  local cpu=""
  if $have_perf; then
    cpu=$(perf stat -x, -e task-clock -r "$runs" "$@" 2>&1 >/dev/null \
      | awk -F, '/task-clock/ {printf "%.5f", $1/1000}')
  fi
  read -r WALL[$key] CPU[$key] PEAK[$key] < <(awk -v n="$runs" -v cpu="$cpu" \
    -v wall="$(( (end - start) / runs ))" \
    '{u+=$1; s+=$2; if ($3>m) m=$3}
     END {if (cpu == "") cpu = sprintf("%.5f", (u+s)/n); printf "%.5f %s %.1f\n", wall/1e9, cpu, m/1024}' \
    "$work/times")
  printf '%-44s wall %8.4fs  cpu %8.4fs  peak %6.1f MiB\n' "$label" "${WALL[$key]}" \
    "${CPU[$key]}" "${PEAK[$key]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Instruction counts repeat from run to run, unlike timings.
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null \
    | awk '/Collected/ {print $4}'
}

echo "runs per line: $runs; nginx $("$nginx" -v 2>&1 | sed 's/.*\///'), HTTP/2 over TLS on loopback"
echo
echo "start-up (no request)"
measure c "trivial C program" build/bench/bench_trivial
for b in "${builds[@]}"; do
  measure "$b-version" "$b/tavrin-ctl version" "$b/tavrin-ctl" version
  measure "$b-dry" "$b/tavrin-ctl projects archive --dry-run" \
    "$b/tavrin-ctl" projects archive demo --dry-run
done
# The loops above time each run as a shell starts it, its fork included.
# Timed alone, the process's own start-up weighs more: the stricter ratio,
# from medians of interleaved runs, shown beside them.
mapfile -t strict < <(build/bench/bench_start_timer "$(( runs * 10 ))" -- build/bench/bench_trivial \
  -- build/tavrin-ctl version -- build/tavrin-ctl projects archive demo --dry-run)
printf '%-44s version %s, dry run %s times the C program\n' "process alone (median, no shell)" \
  "$(ratio "${strict[1]}" "${strict[0]}")" "$(ratio "${strict[2]}" "${strict[0]}")"
echo
echo "one small answer ($(printf %s "$small" | wc -c) bytes)"
measure curl-small "curl" "${curl_get[@]}" "$small_url/api/v1/accounts"
for b in "${builds[@]}"; do
  SSL_CERT_FILE="$work/ca.pem" measure "$b-small" "$b/tavrin-ctl accounts" \
    "$b/tavrin-ctl" accounts --api-url "$small_url"
done
echo
echo "one 16 MiB answer ($(stat -c %s "$work/www/big.json") bytes)"
measure curl-big "curl to /dev/null" "${curl_get[@]}" "$big_url/api/v1/accounts"
for b in "${builds[@]}"; do
  SSL_CERT_FILE="$work/ca.pem" measure "$b-big" "$b/tavrin-ctl accounts" \
    "$b/tavrin-ctl" accounts --api-url "$big_url"
done
# A loop of one program after another lets a drift in the machine's speed
# fall on one of them: the ratio judged below is of medians of interleaved
# runs, shown beside them.
mapfile -t strict_big < <(SSL_CERT_FILE="$work/ca.pem" build/bench/bench_start_timer \
  "$(( runs * 2 ))" -- "$(command -v curl)" "${curl_get[@]:1}" "$big_url/api/v1/accounts" \
  -- build/tavrin-ctl accounts --api-url "$big_url")
printf '%-44s %s times curl\n' "interleaved (median, no shell)" \
  "$(ratio "${strict_big[1]}" "${strict_big[0]}")"
echo
echo "trust choices (build/tavrin-ctl, small answer)"
SSL_CERT_FILE="$work/ca.pem" measure t-file "SSL_CERT_FILE=one CA" \
  build/tavrin-ctl accounts --api-url "$small_url"
if $system_dir; then
  measure t-default "nothing set: system hashed directory" \
    build/tavrin-ctl accounts --api-url "$small_url"
fi
SSL_CERT_DIR="$work/certs" measure t-dir "SSL_CERT_DIR=hashed dir (+ default bundle)" \
  build/tavrin-ctl accounts --api-url "$small_url"
SSL_CERT_FILE="$work/bundle.pem" measure t-bundle "SSL_CERT_FILE=system bundle + CA" \
  build/tavrin-ctl accounts --api-url "$small_url"

echo
echo "instruction counts (callgrind)"
declare -A INS
INS[curl]=$(count "${curl_get[@]}" "$small_url/api/v1/accounts")
printf '%-44s %14s\n' "curl, small answer" "${INS[curl]}"
for b in "${builds[@]}"; do
  INS[$b]=$(SSL_CERT_FILE="$work/ca.pem" count "$b/tavrin-ctl" accounts --api-url "$small_url")
  printf '%-44s %14s\n' "$b/tavrin-ctl accounts, small answer" "${INS[$b]}"
done
if $system_dir; then
  INS[default]=$(count build/tavrin-ctl accounts --api-url "$small_url")
  printf '%-44s %14s\n' "build/tavrin-ctl, nothing set (hashed dir)" "${INS[default]}"
fi
INS[bundle]=$(SSL_CERT_FILE="$work/bundle.pem" count build/tavrin-ctl accounts --api-url "$small_url")
printf '%-44s %14s\n' "build/tavrin-ctl, SSL_CERT_FILE=bundle" "${INS[bundle]}"
INS[version]=$(count build/tavrin-ctl version)
INS[trivial]=$(count build/bench/bench_trivial)
printf '%-44s %14s\n' "build/tavrin-ctl version" "${INS[version]}"
printf '%-44s %14s\n' "trivial C program" "${INS[trivial]}"

echo
echo "against the targets (build/)"
check() {  # label value limit
  local verdict=met
  awk -v v="$2" -v l="$3" 'BEGIN {exit !(v <= l)}' || verdict="NOT met"
  printf '%-58s %6s (target <= %s) %s\n' "$1" "$2" "$3" "$verdict"
}
# Time ratios from the medians of interleaved runs: the loops' means above
# move by a tenth from one run of this script to the next.
check "version wall / trivial C wall (process alone)" "$(ratio "${strict[1]}" "${strict[0]}")" 1.2
check "dry run wall / trivial C wall (process alone)" "$(ratio "${strict[2]}" "${strict[0]}")" 1.2
check "small request cpu / curl cpu" "$(ratio "${CPU[build-small]}" "${CPU[curl-small]}")" 0.8
check "small request instructions / curl instructions" \
  "$(ratio "${INS[build]}" "${INS[curl]}")" 0.8
check "small request peak / curl peak" "$(ratio "${PEAK[build-small]}" "${PEAK[curl-small]}")" 1.0
check "16 MiB wall / curl wall (interleaved)" "$(ratio "${strict_big[1]}" "${strict_big[0]}")" 1.1
check "16 MiB peak MiB" "${PEAK[build-big]}" 24
echo
printf 'SSL_CERT_FILE=system bundle costs %s s of CPU and %s instructions more per request than\n' \
  "$(awk -v a="${CPU[t-bundle]}" -v b="${CPU[t-file]}" 'BEGIN {printf "%.4f", a - b}')" \
  "$(( INS[bundle] - INS[build] ))"
echo "a single-CA file (${INS[build]} instructions in all)"

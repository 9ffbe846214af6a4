#!/usr/bin/env bash
# 1,000 managed-request submissions against tavrin-sandbox on two roads,
# side by side in one run:
#   - through nginx: TLS and HTTP/2 to the client, kept-alive HTTP/1.1 over
#     TLS to the sandbox;
#   - straight to the sandbox's own port: HTTP/1.1 over TLS.
# On each road, in interleaved rounds:
#   - tavrin-batch run --parallel 16, a whole real run;
#   - curl --parallel --parallel-max 16 (--http2, or --http1.1 on the second
#     road), the same bodies and headers.
# Then, once: a shell loop of tavrin-ctl requests submit --body-file
# through nginx, and the storm: tavrin-batch run of 50 lines straight to a
# sandbox playing sandbox/scenarios/rate-limit-storm.yaml.
#
# A submission phase is timed the same way for every contender: from the
# moment the program is launched to the moment the server logged the last
# of its submissions answered (nginx's log on the first road, the sandbox's
# --log on the second). tavrin-batch's run is a real one: it polls the
# operations it made while it still submits (the sandbox moves one on when
# it is read, so each needs polls two seconds apart), on the same
# connections, and those polls are inside its figure; they are counted
# beside it. curl sends only the submissions, so the comparison, if it leans,
# leans curl's way. The whole run, polls to the last operation, is shown
# beside it but is not what is compared.
# tavrin-batch keeps its journal in build/, where fsync reaches the disk (a
# /tmp in memory would make it free).
#
# Usage: bench/batch.sh [ROUNDS]   (default 3; curl and tavrin-batch run
# ROUNDS times on each road, interleaved, and their medians are compared;
# the loop, which takes the better part of a minute, and the storm, which
# lasts at least the 52 s its limit allows, run once). Needs a configured
# optimised build/, nginx-light, curl, openssl and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
lines=1000
parallel=16
storm_lines=50

if grep -Eq '^TAVRIN_SANITIZE:BOOL=ON|^CMAKE_BUILD_TYPE:STRING=Debug' build/CMakeCache.txt; then
  echo "build/ is a sanitized or debug build; configure it as the README does to measure it" >&2
  exit 1
fi
# Two cores shared with others: build as everyone does there.
nice ninja -C build -j2 tavrin-ctl tavrin-batch tavrin-sandbox >/dev/null
nginx=/usr/sbin/nginx
[ -x "$nginx" ] || { echo "nginx is missing: apt-get install nginx-light" >&2; exit 1; }
for need in curl openssl jq; do
  command -v "$need" >/dev/null || { echo "$need is missing" >&2; exit 1; }
done
root=$PWD

work=$(mktemp -d "$root/build/bench-batch.XXXXXX")
chmod 755 "$work"
sandbox_pids=()
cleanup() {
  if [ -f "$work/nginx.pid" ]; then
    "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -s stop 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$work/nginx.pid" ] || break; sleep 0.1; done
  fi
  local pid
  for pid in "${sandbox_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a sandbox with the extra arguments, its lines in $work/NAME.out.
start_sandbox() {  # name args...
  local name=$1 pid
  shift
  # Made here, so the wait below never looks before the child made it.
  : >"$work/$name.out"
  "$root/build/tavrin-sandbox" --port 0 --quiet --dir "$work/$name" "$@" >"$work/$name.out" 2>&1 &
  pid=$!
  sandbox_pids+=("$pid")
  for _ in $(seq 100); do
    [ "$(wc -l <"$work/$name.out")" -ge 3 ] && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "the sandbox ($name) did not start" >&2
  exit 1
}
field() { sed -n "s/^$2: //p" "$work/$1.out"; }  # name field

# The sandbox, with its own CA; nginx trusts it towards the sandbox. Its log
# times the second road.
start_sandbox sandbox --log "$work/sandbox.log"
sandbox_url=$(field sandbox url)
sandbox_ca=$(field sandbox ca)
key=$(field sandbox 'api key')
sandbox_port=${sandbox_url##*:}

# A throwaway CA and a certificate for 127.0.0.1, for nginx's side.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/srv.key" -out "$work/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/srv.pem" 2>/dev/null

# One line per request, tab-separated: when it was answered, on which client
# connection, the protocol, and the headers that have to match.
port=$(( 20000 + RANDOM % 20000 ))
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  log_format bench '\$msec\t\$connection\t\$server_protocol\t\$request_method\t\$uri\t\$status\t\$http_idempotency_key\t\$content_type\t\$http_accept\t\$http_x_account_id\t\$http_user_agent';
  access_log $work/access.log bench;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  upstream sandbox {
    server 127.0.0.1:$sandbox_port;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    # nginx closes a client connection after this many requests (1,000 by
    # default), which would split one run over two connections.
    keepalive_requests 1000000;
    location / {
      proxy_pass https://sandbox;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1:$sandbox_port;
      proxy_ssl_trusted_certificate $sandbox_ca;
      proxy_ssl_verify on;
      # nginx checks host names only; the sandbox's certificate has this one too.
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
  }
}
EOF
"$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
url="https://127.0.0.1:$port/api/v1"
direct_url="$sandbox_url/api/v1"

export HOME="$work" SSL_CERT_FILE="$work/ca.pem" TAVRIN_API_URL="$url" TAVRIN_API_KEY="$key"
unset SSL_CERT_DIR TAVRIN_TOKEN TAVRIN_OUTPUT
account=$(build/tavrin-ctl account list | jq -r '.[0].id') \
  || { cat "$work/error.log"; exit 1; }
export TAVRIN_ACCOUNT_ID="$account"
# The agent as tavrin-ctl sends it, read back from nginx's log.
agent=$(tail -n 1 "$work/access.log" | cut -f11)

# The jobs: short text prompts, each line also a body file of its own.
mkdir "$work/bodies"
for i in $(seq "$lines"); do
  printf '{"model_id":"text-small","input":"bench prompt %d: a haiku about the sea"}\n' "$i" \
    | tee "$work/bodies/$i.json"
done >"$work/jobs.jsonl"

# curl gets every header tavrin-ctl sends, per transfer (a config file's
# `next` resets them).
curl_config() {  # tag url protocol cacert
  local i
  for i in $(seq "$lines"); do
    [ "$i" -eq 1 ] || echo next
    cat <<EOF
url = "$2/managed_requests"
$3
cacert = "$4"
silent
show-error
output = "/dev/null"
user-agent = "$agent"
header = "Authorization: Bearer $key"
header = "Accept: application/json"
header = "Accept-Encoding: gzip"
header = "Content-Type: application/json"
header = "Idempotency-Key: bench-curl-$1-$i"
header = "X-Account-Id: $account"
header = "Expect:"
data-binary = "@$work/bodies/$i.json"
EOF
  done
}

now_ns() { date +%s%N; }

# The requests a contender made, from line `from` of a road's log on, as
# "seconds-since-epoch kind status connection protocol": kind is submit or
# poll.
requests_h2() {  # from
  tail -n +"$(( $1 + 1 ))" "$work/access.log" | awk -F'\t' '
    $4 == "POST" && $5 == "/api/v1/managed_requests" {print $1, "submit", $6, $2, $3}
    $4 == "GET" && $5 ~ /^\/api\/v1\/managed_requests\/[^\/]+$/ {print $1, "poll", $6, $2, $3}'
}
# The sandbox's log has milliseconds in UTC and no connections.
requests_h1() {  # from
  tail -n +"$(( $1 + 1 ))" "$work/sandbox.log" | jq -r '
    select(.path | startswith("/api/v1/managed_requests"))
    | [((.time[0:19] + "Z" | fromdateiso8601) + (.time[20:23] | tonumber) / 1000),
       (if .method == "POST" then "submit" else "poll" end), .status, "-", "HTTP/1.1"]
    | @tsv' | tr '\t' ' '
}
log_lines() { wc -l <"$1"; }
# Seconds from the launch (ns) to the last submission answered, how many
# there were, refused, on how many connections, the polls made up to then
# and in all, and the protocols.
phase() {  # road from start_ns
  "requests_$1" "$2" | awk -v s="$3" '
    $2 == "submit" {n++; if ($1 > last) last = $1; if ($3 >= 300) bad++; c[$4] = 1; p[$5] = 1}
    $2 == "poll" {t[++polls] = $1}
    END {
      during = 0; for (i = 1; i <= polls; i++) if (t[i] <= last) during++
      nc = 0; for (k in c) nc++; protos = ""; for (k in p) protos = protos k " "
      printf "%.3f %d %d %d %d %d %s\n", last - s / 1e9, n, bad + 0, nc, during, polls + 0, protos
    }'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A times
report_phase() {  # road label from start
  local seconds n bad conns during polls protos where
  read -r seconds n bad conns during polls protos < <(phase "$1" "$3" "$4")
  if [ "$n" -ne "$lines" ] || [ "$bad" -ne 0 ]; then
    echo "$2: $n submissions logged, $bad refused; expected $lines accepted" >&2
    tail -n 5 "$work/error.log" >&2
    exit 1
  fi
  where="on $conns connection(s), $protos"
  [ "$1" = h1 ] && where="$protos"  # the sandbox does not log connections
  printf '  %-34s submissions %6.3fs  %s' "$2" "$seconds" "$where"
  [ "$polls" -eq 0 ] || printf '; %d polls meanwhile' "$during"
  printf '\n'
  last=$seconds
  last_polls=$polls
}

# One road's round: curl, then tavrin-batch.
round() {  # road round
  local road=$1 r=$2 from start end whole target protocol cacert
  if [ "$road" = h2 ]; then
    target=$url protocol=http2 cacert=$work/ca.pem
  else
    target=$direct_url protocol=http1.1 cacert=$sandbox_ca
  fi
  local log=$work/access.log
  [ "$road" = h2 ] || log=$work/sandbox.log

  curl_config "$road-$r" "$target" "$protocol" "$cacert" >"$work/curl.cfg"
  from=$(log_lines "$log")
  start=$(now_ns)
  # Its parallel progress meter ignores --silent; errors still show.
  curl --parallel --parallel-max "$parallel" -K "$work/curl.cfg" 2>"$work/curl.err" \
    || { cat "$work/curl.err" >&2; exit 1; }
  report_phase "$road" "curl --$protocol --parallel-max $parallel" "$from" "$start"
  times[curl-$road]+="$last "

  from=$(log_lines "$log")
  start=$(now_ns)
  TAVRIN_API_URL=$target SSL_CERT_FILE=$cacert \
    build/tavrin-batch run "$work/jobs.jsonl" --dir "$work/run-$road-$r" --parallel "$parallel" \
    >/dev/null
  end=$(now_ns)
  report_phase "$road" "tavrin-batch --parallel $parallel" "$from" "$start"
  times[batch-$road]+="$last "
  whole=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  times[whole-$road]+="$whole "
  printf '  %-34s whole run %6.3fs, %d polls in all\n' "" "$whole" "$last_polls"
}

echo "$lines submissions per contender, $rounds rounds on each road; $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
echo "  h2: nginx $("$nginx" -v 2>&1 | sed 's/.*\///'), HTTP/2 over TLS on loopback, HTTP/1.1 over TLS to the sandbox"
echo "  h1: straight to the sandbox's own port, HTTP/1.1 over TLS"
for r in $(seq "$rounds"); do
  echo "round $r"
  round h2 "$r"
  round h1 "$r"
done

echo "shell loop through nginx (once)"
from=$(log_lines "$work/access.log")
start=$(now_ns)
for i in $(seq "$lines"); do
  build/tavrin-ctl requests submit --body-file "$work/bodies/$i.json" \
    --idempotency-key "bench-loop-$i" >/dev/null
done
report_phase h2 "loop of tavrin-ctl requests submit" "$from" "$start"
loop_time=$last

# Every contender sent the same headers: one set per contender in the log.
echo
echo "headers seen by nginx (Content-Type, Accept, X-Account-Id, User-Agent), per contender:"
awk -F'\t' '$4 == "POST" {
  who = $7 ~ /^bench-curl-/ ? "curl" : ($7 ~ /^bench-loop-/ ? "loop" : "tavrin-batch")
  seen[who "\t" $8 "\t" $9 "\t" $10 "\t" $11] = 1
} END {for (k in seen) print "  " k}' "$work/access.log" | sort

# The sandbox made exactly one operation per submission.
operations() {  # url ca
  curl -sS --cacert "$2" -H "Authorization: Bearer $key" "$1/_sandbox/operations" \
    | jq '.operations | length'
}
made=$(operations "$sandbox_url" "$sandbox_ca")
expected=$(( lines * (4 * rounds + 1) ))
[ "$made" -eq "$expected" ] || { echo "the sandbox made $made operations, not $expected" >&2; exit 1; }

# The storm: its clock starts with its sandbox, so the jobs are written first.
echo
echo "storm: tavrin-batch run of $storm_lines lines against sandbox/scenarios/rate-limit-storm.yaml"
for i in $(seq "$storm_lines"); do
  printf '{"model_id":"text-small","input":"storm %d"}\n' "$i"
done >"$work/storm.jsonl"
start_sandbox storm --scenario "$root/sandbox/scenarios/rate-limit-storm.yaml" \
  --api-key "$key" --log "$work/storm.log"
storm_url=$(field storm url)
storm_ca=$(field storm ca)
start=$(now_ns)
storm_status=0
# Its own account, whatever number the first sandbox gave ours.
TAVRIN_API_URL=$storm_url/api/v1 SSL_CERT_FILE=$storm_ca env -u TAVRIN_ACCOUNT_ID \
  build/tavrin-batch run "$work/storm.jsonl" --dir "$work/run-storm" >/dev/null \
  2>"$work/storm.err" || storm_status=$?
end=$(now_ns)
storm_time=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
storm_refused=$(jq -s '[.[] | select(.status == 429)] | length' "$work/storm.log")
storm_requests=$(wc -l <"$work/storm.log")
storm_made=$(operations "$storm_url" "$storm_ca")
printf '  %.1fs, exit status %d, %d answers of 429 in %d requests, %d operations\n' \
  "$storm_time" "$storm_status" "$storm_refused" "$storm_requests" "$storm_made"
[ ! -s "$work/storm.err" ] || sed 's/^/  stderr: /' "$work/storm.err"

med() {  # key: the median of the times kept under it
  local -a v
  read -ra v <<<"${times[$1]}"
  printf '%s\n' "${v[@]}" | median
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
for road in h2 h1; do
  echo "medians, $road: curl $(med "curl-$road")s, tavrin-batch submissions $(med "batch-$road")s" \
    "(whole run $(med "whole-$road")s)"
done
echo "loop ${loop_time}s; the sandbox made $made operations"
echo "load after: $(uptime | sed 's/.*load average: //')"
check() {  # label value limit [min|eq]
  local verdict=met relation='<='
  case "${4:-}" in
    min) relation='>='; awk -v v="$2" -v l="$3" 'BEGIN {exit !(v >= l)}' || verdict="NOT met" ;;
    eq) relation='=='; [ "$2" -eq "$3" ] || verdict="NOT met" ;;
    *) awk -v v="$2" -v l="$3" 'BEGIN {exit !(v <= l)}' || verdict="NOT met" ;;
  esac
  printf '%-50s %7s (target %s %s) %s\n' "$1" "$2" "$relation" "$3" "$verdict"
}
check "h2: tavrin-batch submissions / curl" "$(ratio "$(med batch-h2)" "$(med curl-h2)")" 1.0
check "h1: tavrin-batch submissions / curl" "$(ratio "$(med batch-h1)" "$(med curl-h1)")" 1.0
check "loop / tavrin-batch submissions (h2)" "$(ratio "$loop_time" "$(med batch-h2)")" 20 min
check "storm: seconds" "$storm_time" 75
check "storm: answers of 429" "$storm_refused" 40
check "storm: operations" "$storm_made" "$storm_lines" eq
check "storm: exit status" "$storm_status" 0 eq

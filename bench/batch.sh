#!/usr/bin/env bash
# 1,000 managed-request submissions against tavrin-sandbox behind nginx
# (TLS and HTTP/2 to the client, kept-alive HTTP/1.1 over TLS to the
# sandbox), side by side in one run:
#   - tavrin-batch run, its submission phase;
#   - curl --parallel --parallel-max 16 --http2, the same bodies and headers;
#   - a shell loop of tavrin-ctl requests submit --body-file.
# A submission phase is timed the same way for all three: from the moment
# the program is launched to the moment nginx logged the last of its
# submissions answered. tavrin-batch goes on to follow its operations (the
# sandbox moves them on when they are read, so each needs polls two seconds
# apart); that part is shown beside it but is not what is compared.
# tavrin-batch runs with --parallel 16, as many in flight as curl keeps, and
# its journal in build/, where fsync reaches the disk (a /tmp in memory would
# make it free).
#
# Usage: bench/batch.sh [ROUNDS]   (default 3; curl and tavrin-batch run
# ROUNDS times interleaved and their medians are compared; the loop, which
# takes the better part of a minute, runs once). Needs a configured
# optimised build/, nginx-light, curl, openssl and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
lines=1000
parallel=16

if grep -Eq '^TAVRIN_SANITIZE:BOOL=ON|^CMAKE_BUILD_TYPE:STRING=Debug' build/CMakeCache.txt; then
  echo "build/ is a sanitized or debug build; configure it as the README does to measure it" >&2
  exit 1
fi
ninja -C build tavrin-ctl tavrin-batch tavrin-sandbox >/dev/null
nginx=/usr/sbin/nginx
[ -x "$nginx" ] || { echo "nginx is missing: apt-get install nginx-light" >&2; exit 1; }
for need in curl openssl jq; do
  command -v "$need" >/dev/null || { echo "$need is missing" >&2; exit 1; }
done
root=$PWD

work=$(mktemp -d "$root/build/bench-batch.XXXXXX")
chmod 755 "$work"
sandbox_pid=""
cleanup() {
  if [ -f "$work/nginx.pid" ]; then
    "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -s stop 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$work/nginx.pid" ] || break; sleep 0.1; done
  fi
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sandbox, with its own CA; nginx trusts it towards the sandbox.
"$root/build/tavrin-sandbox" --port 0 --quiet --dir "$work/sandbox" >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/sandbox.out")" -ge 3 ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.out"; exit 1; }
  sleep 0.1
done
sandbox_url=$(sed -n 's/^url: //p' "$work/sandbox.out")
sandbox_ca=$(sed -n 's/^ca: //p' "$work/sandbox.out")
key=$(sed -n 's/^api key: //p' "$work/sandbox.out")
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
curl_config() {  # round
  local i
  for i in $(seq "$lines"); do
    [ "$i" -eq 1 ] || echo next
    cat <<EOF
url = "$url/managed_requests"
http2
cacert = "$work/ca.pem"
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
# Seconds from the launch (ns) to the last submission in the log after
# line `from`, and how many there were, on how many connections, over what.
phase() {  # from start_ns
  tail -n +"$(( $1 + 1 ))" "$work/access.log" | awk -F'\t' -v s="$2" '
    $4 == "POST" && $5 == "/api/v1/managed_requests" {
      n++; if ($1 > last) last = $1; c[$2] = 1; p[$3] = 1; if ($6 >= 300) bad++
    }
    END {
      nc = 0; for (k in c) nc++; protos = ""; for (k in p) protos = protos k " "
      printf "%.3f %d %d %d %s\n", last - s / 1e9, n, nc, bad, protos
    }'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -a curl_times batch_times batch_whole
report_phase() {  # label from start end
  local seconds n conns bad protos
  read -r seconds n conns bad protos < <(phase "$2" "$3")
  if [ "$n" -ne "$lines" ] || [ "$bad" -ne 0 ]; then
    echo "$1: $n submissions logged, $bad refused; expected $lines accepted" >&2
    tail -n 5 "$work/error.log" >&2
    exit 1
  fi
  printf '  %-34s submissions %6.3fs  on %d connection(s), %s\n' "$1" "$seconds" "$conns" "$protos"
  last=$seconds
}

echo "$lines submissions per contender, $rounds rounds; nginx $("$nginx" -v 2>&1 | sed 's/.*\///')," \
  "HTTP/2 over TLS on loopback, HTTP/1.1 over TLS to the sandbox; $(nproc) cores"
for r in $(seq "$rounds"); do
  echo "round $r"
  curl_config "$r" >"$work/curl.cfg"
  from=$(wc -l <"$work/access.log")
  start=$(now_ns)
  # Its parallel progress meter ignores --silent; errors still show.
  curl --parallel --parallel-max "$parallel" -K "$work/curl.cfg" 2>"$work/curl.err" \
    || { cat "$work/curl.err" >&2; exit 1; }
  report_phase "curl --parallel-max $parallel" "$from" "$start"
  curl_times+=("$last")

  from=$(wc -l <"$work/access.log")
  start=$(now_ns)
  build/tavrin-batch run "$work/jobs.jsonl" --dir "$work/run-$r" --parallel "$parallel" >/dev/null
  end=$(now_ns)
  report_phase "tavrin-batch --parallel $parallel" "$from" "$start"
  batch_times+=("$last")
  batch_whole+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", (b - a) / 1e9}')")
  printf '  %-34s whole run %6.3fs (submissions, then polls 2 s apart)\n' "" "${batch_whole[-1]}"
done

echo "shell loop (once)"
from=$(wc -l <"$work/access.log")
start=$(now_ns)
for i in $(seq "$lines"); do
  build/tavrin-ctl requests submit --body-file "$work/bodies/$i.json" \
    --idempotency-key "bench-loop-$i" >/dev/null
done
report_phase "loop of tavrin-ctl requests submit" "$from" "$start"
loop_time=$last

# Every contender sent the same headers: one set per contender in the log.
echo
echo "headers seen by nginx (Content-Type, Accept, X-Account-Id, User-Agent), per contender:"
awk -F'\t' '$4 == "POST" {
  who = $7 ~ /^bench-curl-/ ? "curl" : ($7 ~ /^bench-loop-/ ? "loop" : "tavrin-batch")
  seen[who "\t" $8 "\t" $9 "\t" $10 "\t" $11] = 1
} END {for (k in seen) print "  " k}' "$work/access.log" | sort

# The sandbox made exactly one operation per submission.
made=$(curl -sS --cacert "$sandbox_ca" \
  -H "Authorization: Bearer $key" "$sandbox_url/_sandbox/operations" | jq '.operations | length')
expected=$(( lines * (2 * rounds + 1) ))
[ "$made" -eq "$expected" ] || { echo "the sandbox made $made operations, not $expected" >&2; exit 1; }

curl_med=$(printf '%s\n' "${curl_times[@]}" | median)
batch_med=$(printf '%s\n' "${batch_times[@]}" | median)
whole_med=$(printf '%s\n' "${batch_whole[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
echo "medians: curl ${curl_med}s, tavrin-batch submissions ${batch_med}s (whole run ${whole_med}s)," \
  "loop ${loop_time}s; the sandbox made $made operations"
check() {  # label value limit [min]
  local verdict=met
  if [ "${4:-}" = min ]; then
    awk -v v="$2" -v l="$3" 'BEGIN {exit !(v >= l)}' || verdict="NOT met"
    printf '%-50s %7s (target >= %s) %s\n' "$1" "$2" "$3" "$verdict"
  else
    awk -v v="$2" -v l="$3" 'BEGIN {exit !(v <= l)}' || verdict="NOT met"
    printf '%-50s %7s (target <= %s) %s\n' "$1" "$2" "$3" "$verdict"
  fi
}
check "tavrin-batch submissions / curl" "$(ratio "$batch_med" "$curl_med")" 1.1
check "loop / tavrin-batch submissions" "$(ratio "$loop_time" "$batch_med")" 20 min

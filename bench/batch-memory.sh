#!/usr/bin/env bash
# Peak resident memory of tavrin-batch over one large run against the
# sandbox, whose operations end at once so the run is quick. The jobs file,
# the journal and results.jsonl all pass through the runner; only their
# per-line state may stay.
# Usage: bench/batch-memory.sh [BUILD_DIR] [LINES] [PARALLEL]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
lines=${2:-100000}
parallel=${3:-64}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
sandbox_pid=
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tavrin-sandbox" --dir "$work/sandbox" --api-key bench-key --quiet \
  --operation-seconds 0..0 >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do
  grep -q '^url: ' "$work/sandbox.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^url: //p' "$work/sandbox.out")
[ -n "$url" ] || { echo "the sandbox did not start:" >&2; cat "$work/sandbox.out" >&2; exit 1; }

# Bodies of a realistic size, each line different.
awk -v n="$lines" 'BEGIN {
  for (i = 1; i <= n; i++)
    printf "{\"model_id\":\"text-small\",\"input\":\"job %d: summarise the quarterly report for region %d in three sentences\"}\n", i, i % 97
}' >"$work/jobs.jsonl"

cd "$work"
# One run of the batch under GNU time; prints its peak and wall time.
measure() {
  local what=$1 status=0
  SSL_CERT_FILE="$work/sandbox/ca.pem" TAVRIN_API_URL="$url" TAVRIN_API_KEY=bench-key \
    HOME="$work" /usr/bin/time -v -o "$work/time.txt" \
    "$build/tavrin-batch" run jobs.jsonl --dir out --parallel "$parallel" >"$work/counts.json" \
    2>"$work/batch.err" || status=$?
  # The sandbox's opening credit pays for 25,000 text lines; the rest end
  # refused (402) and the run exits 2, every line having still gone through
  # submission, the journal and results.jsonl.
  if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    echo "tavrin-batch exited $status:" >&2
    tail -5 "$work/batch.err" >&2
    exit 1
  fi
  local rss wall
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$work/time.txt")
  printf '%s: %d lines, parallel %d: peak RSS %d KiB (%s MiB), wall %s, exit %d\n' \
    "$what" "$lines" "$parallel" "$rss" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$wall" "$status"
}

measure "run"
echo "  $(grep -c '"state":"succeeded"' out/results.jsonl) lines succeeded; $(cat counts.json)"
# Run again on the finished directory: the whole journal is replayed and
# results.jsonl written again, with nothing left to send.
measure "rerun of the finished run"
printf '  jobs %s bytes, journal %s bytes, results %s bytes\n' \
  "$(stat -c %s jobs.jsonl)" "$(stat -c %s out/journal.jsonl)" "$(stat -c %s out/results.jsonl)"

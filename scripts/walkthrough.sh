#!/usr/bin/env bash
# Walks through one session of tavrin-ctl against a local tavrin-sandbox:
# log in, choose an account, rent a GPU, run managed AI requests, one by one
# and as a small batch with tavrin-batch, use the document service, read the
# wallet and tidy up. Each command is printed with
# its output. The sandbox is always stopped at the end, also when a step
# fails; the exit status is non-zero when one does.
#
#   scripts/walkthrough.sh [--quiet] [--build-dir DIR] [--sandbox-arg ARG]...
#
# --quiet prints one line on success and the whole transcript on failure.
# --sandbox-arg hands ARG to tavrin-sandbox, for example twice to play a
# scenario: --sandbox-arg --scenario --sandbox-arg sandbox/scenarios/slow-service.yaml
# Needs DIR/tavrin-ctl, DIR/tavrin-batch, DIR/tavrin-sandbox (default DIR:
# build) and jq; exits
# with 77 when jq is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quiet=0
build=build
sandbox_args=()
usage() {
  echo "usage: $0 [--quiet] [--build-dir DIR] [--sandbox-arg ARG]..." >&2
  exit 2
}
while [ $# -gt 0 ]; do
  # An option that takes a value and has none is a usage error, not an
  # unbound variable.
  case "$1" in --build-dir | --sandbox-arg) [ $# -ge 2 ] || usage ;; esac
  case "$1" in
    --quiet) quiet=1 ;;
    --build-dir) build=$2; shift ;;
    --sandbox-arg)
      # A relative file name is taken from the source tree, like --build-dir.
      case "$2" in
        /*) sandbox_args+=("$2") ;;
        *) if [ -e "$root/$2" ]; then sandbox_args+=("$root/$2"); else sandbox_args+=("$2"); fi ;;
      esac
      shift ;;
    *) usage ;;
  esac
  shift
done
case "$build" in /*) ;; *) build=$root/$build ;; esac
tool=$build/tavrin-ctl
batch_tool=$build/tavrin-batch
sandbox_bin=$build/tavrin-sandbox
for need in "$tool" "$batch_tool" "$sandbox_bin"; do
  if [ ! -x "$need" ]; then
    echo "walk-through: $need is missing; build it first" >&2
    exit 2
  fi
done
if ! command -v jq >/dev/null; then
  echo "walk-through: skipped: jq is missing; run scripts/install-deps.sh" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-walkthrough-XXXXXX")
transcript=$work/transcript
sandbox_pid=""
finish() {
  local status=$?
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ "$quiet" -eq 1 ] && [ -f "$transcript" ]; then
    cat "$transcript" >&2
  fi
  if [ "$status" -ne 0 ] && [ -f "$work/sandbox.log" ]; then
    echo "--- sandbox log (last lines)" >&2
    tail -n 20 "$work/sandbox.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() {
  if [ "$quiet" -eq 1 ]; then
    printf '%s\n' "$*" >>"$transcript"
  else
    printf '%s\n' "$*" | tee -a "$transcript"
  fi
}

fail() {
  say "walk-through failed: $*"
  exit 1
}

# The session is a user's own: a fresh home for the configuration file, and
# no TAVRIN_* variable of the caller's to override what it stores.
for name in $(env | sed -n 's/^\(TAVRIN_[A-Z_]*\)=.*/\1/p'); do
  unset "$name"
done
export HOME=$work/home
mkdir -p "$HOME"
cd "$work"

"$sandbox_bin" --port 0 "${sandbox_args[@]}" >"$work/sandbox.out" 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/sandbox.out")" -ge 3 ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || fail "the sandbox did not start"
  sleep 0.1
done
url=$(sed -n 's/^url: //p' "$work/sandbox.out")
ca=$(sed -n 's/^ca: //p' "$work/sandbox.out")
key=$(sed -n 's/^api key: //p' "$work/sandbox.out")
if [ -z "$url" ] || [ -z "$ca" ] || [ -z "$key" ]; then
  fail "the sandbox did not say where it listens"
fi
export SSL_CERT_FILE=$ca
say "# sandbox at $url (CA $ca)"
say "export SSL_CERT_FILE=$ca"

steps=0
out=""
# Runs a program (its name as typed, then its path) with the arguments and
# prints it as a user would type it; the output is kept in $out.
run_program() {
  local name=$1 program=$2 shown=""
  shift 2
  shown=$(printf ' %q' "$@")
  say "\$ ${name}${shown}"
  steps=$((steps + 1))
  if ! out=$("$program" "$@" 2>"$work/err"); then
    say "$out"
    say "$(cat "$work/err")"
    fail "${name}${shown}"
  fi
  [ -z "$out" ] || say "$out"
}
run() { run_program tavrin-ctl "$tool" "$@"; }
run_batch() { run_program tavrin-batch "$batch_tool" "$@"; }

show_file() {
  say "\$ cat $1"
  say "$(cat "$1")"
}

# A short WAV file: one second of a quiet 440 Hz tone, 8 kHz mono 16-bit.
le() {
  local value=$1 bytes=$2 i
  for ((i = 0; i < bytes; i++)); do
    # shellcheck disable=SC2059  # the format is the escape for one byte
    printf "\\x$(printf %02x $(((value >> (8 * i)) & 255)))"
  done
}
make_wav() {
  local rate=8000 samples=8000 i body=""
  local high=$'\xd0\x07' low=$'\x30\xf8'  # +2000 and -2000, little-endian
  for ((i = 0; i < samples; i++)); do
    if (((i * 880 / rate) % 2 == 0)); then body+=$high; else body+=$low; fi
  done
  {
    printf 'RIFF'; le $((36 + samples * 2)) 4; printf 'WAVEfmt '
    le 16 4; le 1 2; le 1 2; le $rate 4; le $((rate * 2)) 4; le 2 2; le 16 2
    printf 'data'; le $((samples * 2)) 4
    printf '%s' "$body"
  } >"$1"
}

# ---------------------------------------------------------------- the session

say "\$ echo \"\$SANDBOX_API_KEY\" | tavrin-ctl auth login --token-stdin --api-url $url"
steps=$((steps + 1))
if ! out=$(printf '%s\n' "$key" | "$tool" auth login --token-stdin --api-url "$url" 2>"$work/err"); then
  say "$(cat "$work/err")"
  fail "auth login"
fi
say "$out"

run account list
account=$(jq -r '.[0].id' <<<"$out")
run account use "$account"
run account current
[ "$out" = "$account" ] || fail "account current shows $out, not $account"

run gpu templates
template=$(jq -r '.[] | select(.id == "notebook") | .id' <<<"$out")
run gpu offerings
offering=$(jq -r '[.[] | select(.available > 0)] | min_by(.hourly_price | tonumber) | .id' <<<"$out")

cat >project.json <<'EOF'
{"name": "walk-through", "description": "A first session with tavrin-ctl"}
EOF
show_file project.json
run projects create --body-file project.json
project=$(jq -r .id <<<"$out")

cat >rental.json <<EOF
{"name": "trainer", "offering_id": "$offering", "template_id": "$template", "project_id": $project}
EOF
show_file rental.json
run gpu provision --body-file rental.json
rental=$(jq -r .id <<<"$out")

status=$(jq -r .status <<<"$out")
for _ in $(seq 10); do
  [ "$status" = running ] && break
  sleep 1
  run gpu show "$rental"
  status=$(jq -r .status <<<"$out")
done
[ "$status" = running ] || fail "rental $rental did not start running"
run gpu connect "$rental" --print

cat >image.json <<EOF
{"model_id": "image-square", "input": "a lighthouse at dusk, watercolour", "project_id": $project,
 "image": {"width": 256, "height": 256}}
EOF
show_file image.json
run requests submit --body-file image.json --idempotency-key walkthrough-image-0001
image=$(jq -r .id <<<"$out")
run requests wait "$image" --timeout 1m
digest=$(jq -r .result.sha256 <<<"$out")
run requests download "$image" --file lighthouse.png
say "\$ sha256sum lighthouse.png"
say "$(sha256sum lighthouse.png)"
[ "$(sha256sum lighthouse.png | cut -d' ' -f1)" = "$digest" ] ||
  fail "lighthouse.png does not have the digest of the operation record"
[ "$(head -c 8 lighthouse.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "lighthouse.png is not a PNG file"

make_wav greeting.wav
say "# greeting.wav: $(wc -c <greeting.wav) bytes, one second of audio"
run requests transcribe --file greeting.wav --idempotency-key walkthrough-audio-0001
transcription=$(jq -r .id <<<"$out")
run requests wait "$transcription" --timeout 1m

# Many requests at once: one JSON body per line, each submitted exactly once
# and followed to its end, the image downloaded and checked.
cat >prompts.jsonl <<'EOF'
{"model_id": "text-small", "input": "a haiku about tides"}
{"model_id": "embed-small", "input": "lighthouse keeper"}
{"model_id": "image-square", "input": "a harbour at dawn", "image": {"width": 256, "height": 256}}
EOF
show_file prompts.jsonl
run_batch run prompts.jsonl --dir batch1 --download
run_batch status batch1
[ "$(jq -c '[.succeeded, .complete]' <<<"$out")" = '[3,true]' ] ||
  fail "the batch did not end with its three lines succeeded"
say "\$ jq -c '{line, state, id, image}' batch1/results.jsonl"
say "$(jq -c '{line, state, id, image}' batch1/results.jsonl)"
if [ "$(jq -r .image batch1/results.jsonl | tail -n 1)" != images/3.png ] ||
  [ "$(head -c 8 batch1/images/3.png | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
  fail "the batch's image is not in batch1/images/3.png"
fi

run services list
service=$(jq -r '[.[] | select(.kind == "ai_documents")][0].id' <<<"$out")
cat >notes.txt <<'EOF'
Project notes for the walk-through.
The lighthouse prompt renders a 256 by 256 image.
Training runs use the notebook template on the cheapest offering.
EOF
show_file notes.txt
run docs upload "$service" --file notes.txt
cat >question.json <<'EOF'
{"question": "Which template do the training runs use?"}
EOF
show_file question.json
run docs ask "$service" --body-file question.json
jq -e '.answer | test("notebook template")' <<<"$out" >/dev/null ||
  fail "the answer does not come from the uploaded notes"

run billing wallet
run billing transactions

run gpu action "$rental" terminate
run projects archive "$project"
[ "$(jq -r .status <<<"$out")" = archived ] || fail "project $project was not archived"

if [ "$quiet" -eq 1 ]; then
  echo "walk-through: $steps steps passed"
else
  say "# walk-through complete: $steps steps passed; the sandbox stops now"
fi

#!/usr/bin/env bash
# The include check on small trees: one that keeps to the arrows passes, and
# each kind of wrong arrow is named with its file and line.
set -euo pipefail
checker=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE LINE...
  mkdir -p "$tree/$(dirname "$1")"
  local file=$1
  shift
  printf '%s\n' "$@" >"$tree/$file"
}

put src/core/error.hpp '#pragma once' '#include <string>'
put src/json/json.cpp '#include "json/json.hpp"' '#include "core/error.hpp"'
put src/api/client.cpp '#include "api/client.hpp"' '#include "json/json.hpp"'
put src/commands/kit/endpoint.cpp '#include "commands/kit/endpoint.hpp"' '#include "api/client.hpp"'
put src/commands/gpu/connect.cpp '#include "commands/kit/endpoint.hpp"'
put src/commands/app/root.cpp '#include "commands/gpu/connect.hpp"' '#include "commands/kit/x.hpp"'
put src/main.cpp '#include "commands/app/root.hpp"'
if ! out=$("$checker" "$tree" 2>&1); then
  echo "a tree that keeps to the arrows was refused:"
  echo "$out"
  exit 1
fi

put src/core/text.hpp '#pragma once' '' '#include "json/json.hpp"'
put src/api/proxy.cpp '#include "api/proxy.hpp"' '#include "settings/store.hpp"'
put src/commands/kit/catalogue.cpp '// attaches' '#include "commands/gpu/connect.hpp"'
put src/commands/gpu/ssh.cpp '  #  include "commands/docs/upload.hpp"'
put src/json/reader.cpp '#include "reader.hpp"'
put src/extra/x.cpp '#include "core/error.hpp"'
status=0
out=$("$checker" "$tree" 2>&1) || status=$?
expected='src/api/proxy.cpp:2: includes "settings/store.hpp": api may not include settings
src/commands/gpu/ssh.cpp:1: includes "commands/docs/upload.hpp": commands/gpu may not include commands/docs
src/commands/kit/catalogue.cpp:2: includes "commands/gpu/connect.hpp": commands/kit may not include commands/gpu
src/core/text.hpp:3: includes "json/json.hpp": core may not include json
src/extra/x.cpp:1: includes "": no layer is named "extra"; add it to scripts/check-includes.sh
src/json/reader.cpp:1: includes "reader.hpp": name the layer folder in every include'
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "exit status $status, report:"
  echo "$out"
  echo "expected exit status 1 and:"
  echo "$expected"
  exit 1
fi

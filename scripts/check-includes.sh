#!/usr/bin/env bash
# Fails, naming the file and the line, when an include in src/ runs upward
# or sideways: each layer may include itself and the layers listed for it
# here, and nothing else. ARCHITECTURE.md draws the same arrows.
# Usage: scripts/check-includes.sh [TREE]  (default: this checkout)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# layer: the layers it may include besides itself.
allowed_layers() {
  case "$1" in
    core) echo "" ;;
    platform) echo "core" ;;
    json) echo "core" ;;
    cli) echo "core platform" ;;
    settings) echo "core platform json" ;;
    api) echo "core platform json" ;;
    commands) echo "core platform json cli settings api" ;;
    batch) echo "core platform json cli settings api commands" ;;
    main.cpp) echo "core platform commands" ;;
    *) return 1 ;;
  esac
}

# Inside commands/: a group folder may include itself and the kit; the kit
# only itself; the app, which attaches every group, all of them.
allowed_folders() {
  case "$1" in
    app) echo "*" ;;
    kit) echo "" ;;
    *) echo "kit" ;;
  esac
}

status=0
report() {
  echo "$1:$2: includes \"$3\": $4" >&2
  status=1
}

while IFS= read -r file; do
  rel=${file#src/}
  layer=${rel%%/*}
  if ! mine=$(allowed_layers "$layer"); then
    report "$file" 1 "" "no layer is named \"$layer\"; add it to scripts/check-includes.sh"
    continue
  fi
  folder=""
  if [ "$layer" = commands ]; then
    folder=${rel#commands/}
    folder=${folder%%/*}
  fi
  while IFS=: read -r line target; do
    target_layer=${target%%/*}
    if [ "$target_layer" = "$target" ]; then
      report "$file" "$line" "$target" "name the layer folder in every include"
      continue
    fi
    if [ "$target_layer" != "$layer" ] && [[ " $mine " != *" $target_layer "* ]]; then
      report "$file" "$line" "$target" "$layer may not include $target_layer"
      continue
    fi
    if [ "$layer" = commands ] && [ "$target_layer" = commands ]; then
      target_folder=${target#commands/}
      target_folder=${target_folder%%/*}
      permitted=$(allowed_folders "$folder")
      if [ "$target_folder" != "$folder" ] && [ "$permitted" != "*" ] &&
         [[ " $permitted " != *" $target_folder "* ]]; then
        report "$file" "$line" "$target" "commands/$folder may not include commands/$target_folder"
      fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p;t;s/.*//p' "$file" |
             awk 'NF { print NR ":" $0 }')
done < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) | sort)

exit $status

#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run
# again: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev ccache
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libyaml-cpp-dev libtomlplusplus-dev
  libcpp-httplib-dev libgtest-dev
  openssl curl time jq
  bash-completion zsh fish groff-base man-db
  clang-19 libclang-rt-19-dev
  openssh-client openssh-server
  nginx-light valgrind
  # The character database: the lower-case table's generator and its test.
  unicode-data
  # The Windows build (scripts/build-windows.sh): the mingw-w64 cross
  # compilers with posix threads, and wine to run its tests; wine's TLS
  # (Schannel) is GnuTLS underneath.
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30
  # The Linux arm64 build (scripts/build-arm64.sh): the cross compilers, the
  # arm64 libraries it builds against beside this machine's (multiarch), and
  # qemu-user to run its tests.
  g++-aarch64-linux-gnu qemu-user
  libssl-dev:arm64 zlib1g-dev:arm64 libcpp-httplib-dev:arm64 libgtest-dev:arm64
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# scripts/build-deps.sh and scripts/build-windows-deps.sh take their
# libraries' sources from Debian's source packages: add deb-src entries for
# the configured archives once.
src_entry=/etc/apt/sources.list.d/tavrin-deb-src.sources
update_needed=false
if ! grep -Eqs '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_entry" >/dev/null
  else
    grep -Eh '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | $sudo tee /etc/apt/sources.list.d/tavrin-deb-src.list >/dev/null
  fi
  update_needed=true
fi

# The arm64 packages above need the architecture known to dpkg.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
  update_needed=true
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  if $update_needed; then
    $sudo apt-get update -qq
  fi
  exit 0
fi

echo "installing: ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

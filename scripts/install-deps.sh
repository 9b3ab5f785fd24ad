#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the tools need.
# Does nothing when every package is already installed.
set -euo pipefail

packages=(
  cmake g++ clang-14 libclang-rt-14-dev ninja-build pkg-config
  libssl-dev openssl libcurl4-openssl-dev libboost-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  python3 python3-cryptography python3-jwt python3-websockets
  ca-certificates clang-format git e2fsprogs mount
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs what building and testing on the host needs, from Debian's
# packages, when it is missing.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libisal-dev
          nlohmann-json3-dev libsodium-dev libssl-dev openssl python3-cryptography u-boot-tools
          clang-format clang-tidy clang libclang-rt-14-dev python3 dpkg-dev man-db)
missing=()
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  # With the same package installed for another architecture too (the
  # target tier's armhf GoogleTest), only the qualified name is found.
  dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$arch" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

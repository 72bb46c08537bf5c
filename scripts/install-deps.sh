#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillarch need.
# Only missing packages are installed; run as root (or through sudo).
# Extra package names given as arguments are installed the same way.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  libssl-dev openssl zlib1g-dev libminizip-dev libpcre3-dev
  python3 procps
  python3-cryptography putty-tools python3-paramiko
  dropbear-bin
  curl chromium chromium-driver python3-selenium
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

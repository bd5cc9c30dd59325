#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need,
# and any named as arguments, that are missing. Does nothing when everything
# is there.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libace-dev libgtest-dev libbenchmark-dev ffmpeg clang clang-format binutils libclang-rt-dev libcli11-dev nlohmann-json3-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need,
# and any named as arguments, that are missing. Does nothing when everything
# is there.
set -euo pipefail

# Build: cmake ninja-build g++ pkg-config, ACE, CLI11 and nlohmann-json for the
# host and the benchmark, Google Benchmark for its micro-benchmarks. Tests:
# GoogleTest, ffmpeg for the recordings, clang with its sanitizer and fuzzer
# runtimes, clang-format and clang-tidy, binutils for the exports check.
# Packaging: build-essential, debhelper and dpkg-dev to build the packages,
# lintian to check them, man-db to check that the man pages render,
# autopkgtest to run their package tests.
# Benchmark: python3 and matplotlib for its report and plots.
packages=(cmake ninja-build g++ pkg-config libace-dev libcli11-dev nlohmann-json3-dev libbenchmark-dev
  libgtest-dev ffmpeg clang libclang-rt-dev clang-format clang-tidy binutils
  build-essential debhelper dpkg-dev lintian man-db autopkgtest python3 python3-matplotlib "$@")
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

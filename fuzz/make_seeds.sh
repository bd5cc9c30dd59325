#!/usr/bin/env bash
# Writes the seed corpora fuzz/corpus/packet_scan_fuzz, fuzz/corpus/channel_fuzz
# and fuzz/corpus/picture_fuzz with the seed writer: synthetic programmes, intact and damaged, and a short
# ffmpeg recording when ffmpeg is installed. Seeds of the same name are
# replaced; inputs kept from findings stay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TS_FUZZ_BUILD_DIR:-$root/build/fuzz}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTS_BUILD_FUZZ=ON -DTS_BUILD_TESTS=ON -DTS_BUILD_TOOLS=OFF -DTS_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" fuzz_seed_writer
corpora=("$root/fuzz/corpus/packet_scan_fuzz" "$root/fuzz/corpus/channel_fuzz" "$root/fuzz/corpus/picture_fuzz")
mkdir -p "${corpora[@]}"
"$build/fuzz/fuzz_seed_writer" "${corpora[@]}"
du -sh "${corpora[@]}"

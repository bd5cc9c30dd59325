#!/usr/bin/env bash
# Builds a Release tree and runs the whole benchmark: every figure against the
# shipped library through its exports and the reference host, each beside its
# reference measured in the same run. Prints one table; writes it with the raw
# data as bench.json, and the plots pacing_lateness, jump_latency and
# channel_p99, each as PNG and SVG.
#
#   bench/run.sh [--quick] [--only FIGURE,...] [--out DIR]
#
# The recordings are made by ffmpeg on the first run and cached (about 700 MB).
# Most of a full run is the 10-minute pacing runs (the README gives how long it
# takes); --quick plays 60 s recordings instead. BENCH_BUILD_DIR chooses the
# build tree (default: build/bench in the repository).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$repo/build/bench}

# The Debian packages, python3 and matplotlib for the report among them.
bash "$repo/scripts/setup.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ts_file_source ts_play ts_bench_receiver ts_bench_pacer ts_bench_library \
    ts_bench_platform ts_bench_fake ts_bench_recording
# Debian's python3, the one python3-matplotlib is for; a python3 found first on
# PATH (a virtual environment's) may lack it.
exec /usr/bin/python3 "$repo/bench/bench.py" --build "$build" --out "$build/results" "$@"

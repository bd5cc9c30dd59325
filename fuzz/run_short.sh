#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for a short time from its seeds in
# fuzz/corpus/<target>. Inputs found on the way stay in the build tree. Exits
# non-zero when any target finds a crash, a leak, a timeout or a broken promise;
# the input is then in <build>/artifacts/<target>/.
# Usage: fuzz/run_short.sh [seconds per target, default 45]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TS_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${1:-45}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTS_BUILD_FUZZ=ON -DTS_BUILD_TESTS=ON -DTS_BUILD_TOOLS=OFF -DTS_BUILD_BENCH=OFF >/dev/null || exit 1
ninja -C "$build" packet_scan_fuzz channel_fuzz picture_fuzz || exit 1

# Blocks of a search region and a little more; recordings of a few hundred
# packets; a PES read to its scan bound with other PIDs between.
declare -A max_len=([packet_scan_fuzz]=10000 [channel_fuzz]=131072 [picture_fuzz]=20000)
status=0
for target in packet_scan_fuzz channel_fuzz picture_fuzz; do
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$work" "$artifacts"
  echo "== $target for ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$root/fuzz/corpus/$target" 2>"$build/$target.log"; then
    tail -n 60 "$build/$target.log"
    echo "$target: finding in $artifacts" >&2
    status=1
  else
    grep -E '^#[0-9]+' "$build/$target.log" | tail -n 1
    grep -E '^Done ' "$build/$target.log"
  fi
done
exit $status

#!/usr/bin/env bash
# Plays a TS recording through the plug-in in one step on Debian: installs what
# is missing, builds the plug-in and ts_play, and plays FILE at normal speed
# with the status line. Without a FILE it first makes a 30 s H.264 + AAC test
# pattern with ffmpeg (kept in the cache for the next time) and plays that.
#
#   tools/play.sh [FILE] [ts_play options]
#   tools/play.sh | ffplay -                      watch it
#   tools/play.sh --udp 127.0.0.1:1234            send it; ffplay udp://127.0.0.1:1234
#
# Only the stream goes to standard output; everything else to standard error.
# TS_BUILD_DIR chooses the build directory (default: build-play in the repo).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TS_BUILD_DIR:-$repo/build-play}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/ts_file_source
demo=$cache/demo_30s.ts

exec 3>&1 1>&2

file=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    file=$1
    shift
fi

packages=(build-essential cmake pkg-config libace-dev libcli11-dev nlohmann-json3-dev)
[ -n "$file" ] || [ -s "$demo" ] || packages+=(ffmpeg)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "installing ${missing[*]}"
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTS_BUILD_TESTS=OFF -DTS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ts_play --parallel

if [ -z "$file" ]; then
    file=$demo
    if [ ! -s "$file" ]; then
        echo "making the demo recording $file"
        mkdir -p "$cache"
        ffmpeg -nostdin -loglevel error -y \
            -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 30 \
            -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -x264-params repeat-headers=1 \
            -c:a aac -b:a 96k -pcr_period 20 -pat_period 0.5 -f mpegts "$file.part"
        mv "$file.part" "$file"
    fi
fi

exec "$build/ts_play" "$file" "$@" >&3

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: Release builds
# with g++ and with clang (both with warnings as errors), an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the
# concurrency tests; clang-tidy over the plug-in, the installed tree and the
# Debian package checked by building a host against them, then short fuzz runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TS_JOBS:-$(nproc)}  # compile and test jobs at once

bash scripts/setup.sh

echo "== format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== release (g++, warnings are errors)"
# Installed under /usr, as the Debian package is, for Debian's library folder.
build build/release -DCMAKE_BUILD_TYPE=Release -DTS_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
ninja -C build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== clang-tidy over the plug-in"
git ls-files 'ts_file_source/*.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p build/release --quiet 2>/dev/null

# check_hosts <prefix> <build dir>: builds a host with pkg-config and the hosts of
# scripts/host_check with find_package against the tree under the prefix, and runs them.
check_hosts() {
  local prefix=$1 out=$2 pc
  mkdir -p "$out"
  pc=$(find "$prefix" -name ts_file_source.pc)
  printf '#include <ts_file_source.h>\nint main() { return getMediaOperateInstance(1) == nullptr ? 0 : 1; }\n' \
    >"$out/host.cpp"
  # shellcheck disable=SC2046
  g++ -std=c++17 "$out/host.cpp" -o "$out/host" $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ts_file_source)
  LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir ts_file_source) "$out/host"
  cmake -S scripts/host_check -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  ninja -C "$out/cmake" >/dev/null
  "$out/cmake/linking_host"
  "$out/cmake/loading_host"
}

echo "== install: hosts build against the installed tree, with pkg-config and with find_package"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install build/release --prefix "$work/installed" >/dev/null
# Moved after the install: the tree finds its files from where it lies.
mv "$work/installed" "$work/moved"
check_hosts "$work/moved" "$work/installed-hosts"

echo "== Debian package: its files and dependencies, and hosts built against it unpacked"
rm -f build/release/ts-file-source_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=$(echo build/release/ts-file-source_*.deb)
dpkg-deb -I "$deb" | grep -E '^ Depends: .*libace-[0-9]'
dpkg-deb -c "$deb" >"$work/deb-files"
for file in usr/bin/ts_play usr/share/man/man1/ts_play.1.gz 'usr/lib/[^/]*/libts_file_source.so.1' \
  'usr/lib/[^/]*/pkgconfig/ts_file_source.pc' 'usr/lib/[^/]*/cmake/ts_file_source/ts_file_sourceConfig.cmake' \
  $(git ls-files include | sed 's|^include/|usr/include/ts_file_source/|'); do
  grep -qE " \./$file( |\$)" "$work/deb-files" || { echo "the package lacks $file" >&2; exit 1; }
done
dpkg-deb -x "$deb" "$work/deb"
check_hosts "$work/deb/usr" "$work/deb-hosts"
# Its ts_play finds the plug-in beside it and plays a short recording at 4x.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -c:v libx264 -g 25 \
  -f mpegts -y "$work/short.ts"
"$work/deb/usr/bin/ts_play" --null --quiet --speed 4x "$work/short.ts"

echo "== release (clang, warnings are errors)"
build build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DTS_WERROR=ON
ninja -C build/clang -j "$jobs"
ctest --test-dir build/clang -j "$jobs" --output-on-failure

echo "== address and undefined-behaviour sanitizers"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=address -DTS_BUILD_BENCH=OFF
ninja -C build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== thread sanitizer (concurrency tests)"
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=thread -DTS_BUILD_TOOLS=OFF -DTS_BUILD_BENCH=OFF
mapfile -t concurrency < <(ninja -C build/tsan -t targets all | grep -oE '^unit_[a-z0-9_]*(concurrency|race)_test' | sort -u)
ninja -C build/tsan -j "$jobs" "${concurrency[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan -L concurrency --output-on-failure

echo "== fuzz targets, short runs from the seeds"
bash fuzz/run_short.sh 40

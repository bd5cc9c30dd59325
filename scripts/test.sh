#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: Release builds
# with g++ and with clang (both with warnings as errors), an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the
# concurrency tests; clang-tidy over the plug-in, the installed tree checked by
# building hosts against it, the Debian packages (built, checked by lintian,
# and installed on this machine by autopkgtest, which runs their package
# tests), then short fuzz runs.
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

# A short recording made by a real muxer, for the hosts and the packaged ts_play.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -c:v libx264 -g 25 \
  -f mpegts -y "$work/short.ts"
version=$(sed -nE 's/^project\(ts_file_source VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)

# check_hosts <prefix> <build dir>: builds, against the tree installed under
# the prefix, a host with pkg-config, the hosts of scripts/host_check and both
# examples with find_package, and runs them.
check_hosts() {
  local prefix=$1 out=$2 pcdir flags plugin
  mkdir -p "$out"
  pcdir=$(dirname "$(find "$prefix" -name ts_file_source.pc)")
  pc() { env PKG_CONFIG_PATH="$pcdir" pkg-config "$@" ts_file_source; }
  flags=$(pc --cflags --libs)
  plugin=$(pc --variable=plugin)
  [[ $flags$plugin != *"/../"* ]] || { echo "untidy pkg-config paths: $flags $plugin" >&2; exit 1; }
  printf '#include <ts_file_source.h>\nint main() { return getMediaOperateInstance(1) == nullptr ? 0 : 1; }\n' \
    >"$out/host.cpp"
  # shellcheck disable=SC2086
  g++ -std=c++17 "$out/host.cpp" -o "$out/host" $flags
  LD_LIBRARY_PATH=$(dirname "$plugin") "$out/host"
  # The old libstdc++ string ABI would link and fail at run time: the headers stop it.
  # shellcheck disable=SC2086
  if g++ -std=c++17 -D_GLIBCXX_USE_CXX11_ABI=0 -fsyntax-only "$out/host.cpp" $flags 2>"$out/old-abi.log" ||
    ! grep -q "needs the C++11 std::string ABI" "$out/old-abi.log"; then
    echo "a host with the old string ABI was not stopped by the headers" >&2
    exit 1
  fi
  for project in scripts/host_check examples/minimal_host examples/threaded_host; do
    cmake -S "$project" -B "$out/$(basename "$project")" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wconversion -Werror" >/dev/null
    ninja -C "$out/$(basename "$project")" >/dev/null
  done
  "$out/host_check/linking_host"
  "$out/host_check/loading_host"
  "$out/minimal_host/minimal_host" "$work/short.ts" 1 >"$out/minimal_host.out"
  grep -q "^ts_file_source headers $version, plug-in $plugin\$" "$out/minimal_host.out" ||
    { cat "$out/minimal_host.out" >&2; exit 1; }
  "$out/threaded_host/threaded_host" "$work/short.ts" >"$out/threaded_host.out" ||
    { cat "$out/threaded_host.out" >&2; exit 1; }
}

echo "== install: hosts build against the installed tree, with pkg-config and with find_package"
cmake --install build/release --prefix "$work/installed" >/dev/null
check_hosts "$work/installed" "$work/installed-hosts"

echo "== Debian packages: built from a copy of the tree, lintian, autopkgtest"
# dpkg-buildpackage writes the packages beside the source folder: a copy in
# the scratch folder keeps them, and its build, out of the clone.
[[ $(dpkg-parsechangelog -S Version) == "$version" ]] ||
  { echo "debian/changelog's version is not the project's $version" >&2; exit 1; }
for page in man/ts_play.1 man/ts_file_source.3; do
  grep -q "^\.TH .* \"ts_file_source $version\"" "$page" || { echo "$page does not name version $version" >&2; exit 1; }
done
for page in man/ts_play.1 man/ts_file_source.3; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings" >&2; exit 1; }
done
# export_tree <dir>: the tracked and new files of the clone, without builds.
export_tree() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard | tar -c --null -T - -f - | tar -x -C "$1"
}
export_tree "$work/package/src"
(cd "$work/package/src" && dpkg-buildpackage -us -uc -b -j"$jobs" >../build.log 2>&1) ||
  { tail -n 40 "$work/package/build.log" >&2; exit 1; }
lintian -I --pedantic --fail-on error,warning "$work"/package/ts-file-source_*.changes
dpkg-deb -f "$work/package/libts-file-source1_${version}_"*.deb Depends | grep -qE '(^|, )libace-[0-9]'
dpkg-deb -f "$work/package/ts-play_${version}_"*.deb Depends | grep -qE "(^|, )libts-file-source1 \(= $version\)"
# The package tests (debian/tests) on this machine: autopkgtest installs the
# packages and what the tests depend on, builds the hosts of a pkg-config, a
# CMake and the installed examples against them and plays a recording with
# the installed ts_play. The tests read scripts/host_check from a clean tree.
export_tree "$work/autopkgtest-src"
autopkgtest --output-dir "$work/autopkgtest" "$work"/package/ts-file-source_*.changes "$work/autopkgtest-src" \
  -- null >"$work/autopkgtest.log" 2>&1 || { tail -n 60 "$work/autopkgtest.log" >&2; exit 1; }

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

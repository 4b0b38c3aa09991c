#!/usr/bin/env bash
# Configures and builds one configuration. Usage: scripts/build.sh [release|sanitize|windows]
# "windows" cross-builds build-windows/corvane.exe and its tests with MinGW-w64 (installing
# the toolchain, Wine and the cross-built libraries first: scripts/windows-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release)  dir="$root/build";          extra=() ;;
  sanitize) dir="$root/build-sanitize"; extra=(-DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  windows)
    deps=$(bash "$root/scripts/windows-deps.sh" | tail -n 1)
    dir="$root/build-windows"
    extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
      -DCORVANE_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release)
    ;;
  *) echo "usage: scripts/build.sh [release|sanitize|windows]" >&2; exit 2 ;;
esac
# ccache, where present, lets clones and work trees of this repo share compiled objects: paths
# are made relative to the repo so that two clones produce the same compiler lines.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
if [ "$kind" = windows ]; then
  # Test discovery runs the test programs under Wine as part of the build; the server it
  # starts is ended when the build ends, however it ends.
  bash "$root/scripts/wine-server.sh" "$dir"
  trap 'bash "$root/scripts/wine-server.sh" "$dir" stop' EXIT
fi
cmake --build "$dir" -- -j"$(nproc)"

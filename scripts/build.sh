#!/usr/bin/env bash
# Configures and builds one configuration.
# Usage: scripts/build.sh [release|sanitize|windows|macos]
# "windows" cross-builds build-windows/corvane.exe and its tests with MinGW-w64 (installing
# the toolchain, Wine and the cross-built libraries first: scripts/windows-deps.sh).
# "macos" cross-builds corvane and corvane-devgateway for arm64 and x86_64 with Zig
# (build-macos-arm64/, build-macos-x86_64/; the toolchain and libraries from
# scripts/macos-deps.sh), joins each pair into one universal program in build-macos/, and
# packs the tarball there (scripts/package-macos.sh). No test program: it could not run here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}

# ccache, where present, lets clones and work trees of this repo share compiled objects: paths
# are made relative to the repo so that two clones produce the same compiler lines.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# ccache's base_dir takes every path that begins with it as text: a dependency prefix whose
# path merely starts like the repo's ("/src/corvane-cache" beside "/src/corvane") would be
# rewritten to "../corvane-cache/...", a path no -ffile-prefix-map covers, and reach the
# binaries. Such a build shares no objects with other clones instead.
guard_ccache_basedir() {
  case "$1" in
    "$root"*) unset CCACHE_BASEDIR ;;
  esac
}

# A tree keeps the compiler and the find_package results (paths into the dependency prefix) of
# its first configure. When either changed since (a changed recipe makes a new prefix and the
# old one is removed), the tree is configured afresh instead of failing on paths that are gone.
# What a tree was configured with is kept beside its cache once a configure has succeeded.
# Usage: configure DIR WITH CMAKE_ARGUMENTS...  (WITH: the compiler and the prefix, as text)
configure() {
  local dir=$1 with=$2 stamp="$1/corvane-configured-with" fresh=()
  shift 2
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$stamp" 2>/dev/null)" != "$with" ]; then
    echo "build.sh: $dir was configured with another compiler or libraries; configuring it afresh" >&2
    fresh=(--fresh)
  fi
  cmake -S "$root" -B "$dir" -G Ninja "${fresh[@]}" "$@" >/dev/null
  printf '%s\n' "$with" >"$stamp"
}

if [ "$kind" = macos ]; then
  deps=$(bash "$root/scripts/macos-deps.sh" | tail -n 1)
  guard_ccache_basedir "$deps"
  programs=(corvane corvane-devgateway)
  for target in aarch64-macos x86_64-macos; do
    arch=${target%%-*}
    [ "$arch" = aarch64 ] && arch=arm64
    dir="$root/build-macos-$arch"
    # OpenSSL is built into the program: it reads no configuration file of the machine.
    configure "$dir" "zig $deps" "${launcher[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/zig-macos.cmake" -DCORVANE_MACOS_DEPS="$deps" \
      -DCORVANE_MACOS_TARGET="$target" -DCMAKE_BUILD_TYPE=Release \
      -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_OPENSSL_SYSTEM_CONFIG=OFF \
      --no-warn-unused-cli
    cmake --build "$dir" --target "${programs[@]}" -- -j"$(nproc)"
  done
  mkdir -p "$root/build-macos"
  for program in "${programs[@]}"; do
    llvm-lipo-16 -create -output "$root/build-macos/$program" \
      "$root/build-macos-arm64/$program" "$root/build-macos-x86_64/$program"
  done
  bash "$root/scripts/package-macos.sh"
  exit 0
fi

case "$kind" in
  release)  dir="$root/build";          extra=(); with="$(command -v c++)" ;;
  sanitize)
    # clang 16 and libc++, the compiler and standard library of macOS, with AddressSanitizer
    # and UndefinedBehaviorSanitizer. Debian's C++ libraries are built against libstdc++, so
    # fmt and Boost are used header-only and GoogleTest comes from scripts/libcxx-deps.sh.
    deps=$(bash "$root/scripts/libcxx-deps.sh" | tail -n 1)
    guard_ccache_basedir "$deps"
    dir="$root/build-sanitize"
    export CC=clang-16 CXX=clang++-16
    extra=(-DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$deps"
      -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
      -DCORVANE_FMT_HEADER_ONLY=ON -DCORVANE_BOOST_HEADER_ONLY=ON)
    with="clang++-16 $deps"
    ;;
  windows)
    deps=$(bash "$root/scripts/windows-deps.sh" | tail -n 1)
    guard_ccache_basedir "$deps"
    dir="$root/build-windows"
    extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
      -DCORVANE_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release)
    with="mingw-w64 $deps"
    ;;
  *) echo "usage: scripts/build.sh [release|sanitize|windows|macos]" >&2; exit 2 ;;
esac
configure "$dir" "$with" "${extra[@]}" "${launcher[@]}"
if [ "$kind" = windows ]; then
  # Test discovery runs the test programs under Wine as part of the build; the server it
  # starts is ended when the build ends, however it ends.
  bash "$root/scripts/wine-server.sh" "$dir"
  trap 'bash "$root/scripts/wine-server.sh" "$dir" stop' EXIT
fi
cmake --build "$dir" -- -j"$(nproc)"

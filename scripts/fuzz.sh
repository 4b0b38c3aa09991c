#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (CMake option CORVANE_FUZZ, clang 16, tree build-fuzz/)
# and runs each for a short, bounded time from the committed seeds. The targets and what they
# link are CMake's; this script only configures, builds and runs them.
# Usage: scripts/fuzz.sh [--seeds]   (--seeds rewrites the seeds)
# FUZZ_SECONDS (default 25) sets the time per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-25}

extra=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR=OFF \
  "${extra[@]}" >/dev/null
# Two compilers at a time: the machine is shared.
cmake --build "$out" --target corvane_fuzz -- -j2

targets=()
for src in "$root"/fuzz/*_fuzz.cc; do
  targets+=("$(basename "$src" .cc)")
done

if [ "${1:-}" = "--seeds" ]; then
  rm -rf "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
  mkdir -p "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
  "$out/make_seeds" "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
fi

# Each run works on a scratch copy of the seeds, so the committed seeds stay as they are.
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp "$root/fuzz/seeds/$t/"* "$work/"
  echo "== fuzz $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$out/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=200000 \
       -print_final_stats=1 -artifact_prefix="$out/$t-" "$work" 2>"$out/$t.log"; then
    status=1
    tail -n 60 "$out/$t.log" >&2
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$t.log" || true
  fi
  rm -rf "$work"
done
exit $status

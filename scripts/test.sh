#!/usr/bin/env bash
# Installs what is missing, builds both configurations and runs every test.
# The exit status tells whether everything passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

echo "== build (release)"
bash scripts/build.sh release
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

echo "== build (address and undefined-behaviour sanitizers)"
bash scripts/build.sh sanitize
echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"

if [ -x scripts/fuzz.sh ]; then
  echo "== short fuzz runs"
  bash scripts/fuzz.sh
fi

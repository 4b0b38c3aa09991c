#!/usr/bin/env bash
# Installs what is missing, builds both configurations and runs every test.
# The exit status tells whether everything passed; the last line sums up every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# The cross-built libraries (built only when their recipe changed, as on a new machine) are
# built at once in the background, one after the other, at the lowest priority: they then use
# the time the tests leave the processor idle and take almost none from the builds and tests in
# front. The builds that need them take the same scripts' lock and wait for them, or build them
# again and report why if they failed here. The tools they need are installed above, so they
# run no apt-get beside the foreground. setsid: the job is a process group, ended as a whole.
setsid nice -n 19 bash -c 'bash scripts/windows-deps.sh; bash scripts/macos-deps.sh' \
  >/dev/null 2>&1 </dev/null &
background_deps=$!
wine_tree=""
cleanup() {
  kill -- "-$background_deps" 2>/dev/null || true
  if [ -n "$wine_tree" ]; then
    bash scripts/wine-server.sh "$wine_tree" stop
  fi
}
trap cleanup EXIT

passed=0
failed=0
# Runs ctest in a build tree (further arguments go to ctest) and adds its counts to the totals;
# a failure stops the script after the summary line.
run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  set -e
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  elif [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  if [ "$status" -ne 0 ]; then
    echo "tests: $passed passed, $failed failed"
    exit "$status"
  fi
}

echo "== build (release)"
bash scripts/build.sh release
echo "== tests (release)"
run_ctest build

echo "== build (address and undefined-behaviour sanitizers)"
bash scripts/build.sh sanitize
echo "== tests (sanitizers)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest build-sanitize
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== build (Windows, cross-built with MinGW-w64)"
bash scripts/build.sh windows
echo "== tests (Windows, under Wine)"
# One persistent wineserver for the whole run, ended however the run ends.
wine_tree=build-windows
bash scripts/wine-server.sh "$wine_tree"
# Wine now and then wedges a test program for good (with the machine idle, and no such wait
# in the program); a test that runs out of time is run once more, a second time out fails.
run_ctest build-windows --repeat after-timeout:2
bash scripts/wine-server.sh "$wine_tree" stop
wine_tree=""

echo "== build (macOS, cross-built with Zig)"
bash scripts/build.sh macos
echo "== checks (macOS programs and tarball)"
# Their programs cannot run here: one check of what was built counts as one test.
if bash tests/packaging/macos_binary.sh build-macos; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "tests: $passed passed, $failed failed"
  exit 1
fi

echo "== short fuzz runs"
bash scripts/fuzz.sh

echo "tests: $passed passed, $failed failed"

#!/usr/bin/env bash
# Measures the local sealing proxy against the stand-in gateway and runs corvane_bench, all in
# one run, and prints every figure beside its target as a ratio.
#
#   latency     wrk -t1 -c1 --latency: the same small chat completion direct to the gateway and
#               through the proxy (sealed); the proxy's added p50 and p99
#   throughput  wrk -t2 -c8: requests per second through the proxy as a share of direct
#   memory      the proxy's RSS at idle, its peak with 8 largest sealed requests in flight,
#               and its RSS a few seconds after they end
#   sealing     corvane_bench: opening and sealing against the primitives they are built on
#
# A benchmark, not a test: figures depend on the machine and its load. Every wait is bounded
# and every process it starts is stopped on exit. Environment: BENCH_DURATION (wrk duration
# per run, default 10s), BENCH_MIN_TIME and BENCH_REPETITIONS (corvane_bench, default 1 and 3),
# BENCH_SKIP_BUILD (below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

duration=${BENCH_DURATION:-10s}
min_time=${BENCH_MIN_TIME:-1}
repetitions=${BENCH_REPETITIONS:-3}

for tool in wrk curl jq; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

# BENCH_SKIP_BUILD=1 measures the release tree as it stands (to compare builds).
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build.sh release >/dev/null
fi
bin="$root/build/corvane"
gateway="$root/build/corvane-devgateway"
sealing_bench="$root/build/corvane_bench"

work=$(mktemp -d)
pids=()
# Stops every process this script started (SIGTERM, then SIGKILL after 5 seconds).
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "bench: $*" >&2
  exit 1
}

# Waits up to $3 seconds until file $1 has a line matching the extended regex $2.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    if grep -Eq "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A /proc/PID/status field in KiB (VmRSS, VmHWM).
status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- the stand-in gateway and the proxy ------------------------------------------------------
export CORVANE_CONFIG_DIR="$work/config"
unset CORVANE_BASE_URL CORVANE_API_KEY CORVANE_MODEL
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy
service_key=crv_bench_key

"$gateway" --listen 127.0.0.1:0 >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
wait_for_line "$work/gateway.out" '^http://' 10 || die "the stand-in gateway did not start"
base=$(head -n 1 "$work/gateway.out")
printf '%s\n' "$service_key" |
  "$bin" init --base-url "$base" --tor no --key-stdin --key-store file >"$work/init.out" 2>&1 ||
  { cat "$work/init.out" >&2; die "corvane init failed"; }

# The access log goes to standard error, one line per request: kept in a file, as a tool's
# terminal would take it.
"$bin" proxy --listen 127.0.0.1:0 2>"$work/proxy.err" &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_line "$work/proxy.err" '^Stop with Ctrl-C' 10 ||
  { cat "$work/proxy.err" >&2; die "the proxy did not start"; }
proxy_url=$(sed -n 's/^corvane proxy: listening on \(http:[^,]*\),.*/\1/p' "$work/proxy.err")
token=$(sed -n "s/^export OPENAI_API_KEY='\\(.*\\)'\$/\\1/p" "$work/proxy.err")
[ -n "$proxy_url" ] && [ -n "$token" ] || die "cannot read the proxy's address and token"

sleep 2
idle_start_kib=$(status_kib "$proxy_pid" VmRSS)
# Most of an idle RSS is shared library pages (RssFile); the process's own memory is RssAnon.
idle_start_anon_kib=$(status_kib "$proxy_pid" RssAnon)
idle_start_threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$proxy_pid/status")

# --- latency and throughput ------------------------------------------------------------------
# Microseconds from one of wrk's latency figures ("77.00us", "1.23ms", "2.00s", "1.00m").
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1e6;
    else if (u == "m") f = 6e7; else f = -1
    if (f < 0) { print "NaN"; exit } printf "%.1f", n * f }'
}

# run_wrk NAME URL CREDENTIAL WRK-ARGS...: runs wrk, refuses a run with errors, and leaves
# NAME_p50 NAME_p99 (µs) and NAME_rps.
run_wrk() {
  local name=$1 url=$2 auth=$3
  shift 3
  local out="$work/wrk-$name.txt"
  CORVANE_BENCH_AUTH="$auth" timeout 120 wrk "$@" --latency -d "$duration" --timeout 5s \
    -s "$root/bench/chat_completion.lua" "$url" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed"; }
  if grep -Eq 'Non-2xx|Socket errors' "$out"; then
    cat "$out" >&2
    die "$name: some requests failed"
  fi
  printf -v "${name}_p50" '%s' "$(to_us "$(awk '$1 == "50%" { print $2 }' "$out")")"
  printf -v "${name}_p99" '%s' "$(to_us "$(awk '$1 == "99%" { print $2 }' "$out")")"
  printf -v "${name}_rps" '%s' "$(awk '$1 == "Requests/sec:" { print $2 }' "$out")"
}

direct_url="$base/chat/completions"
proxied_url="$proxy_url/v1/chat/completions"
# Warm-up: connections, caches, the first-request paths of both servers.
run_wrk warm_direct "$direct_url" "$service_key" -t1 -c1 -d 1s
run_wrk warm_proxy "$proxied_url" "$token" -t1 -c1 -d 1s

run_wrk direct1 "$direct_url" "$service_key" -t1 -c1
run_wrk proxy1 "$proxied_url" "$token" -t1 -c1
run_wrk direct8 "$direct_url" "$service_key" -t2 -c8
run_wrk proxy8 "$proxied_url" "$token" -t2 -c8

# --- memory under the largest sealed requests ------------------------------------------------
sleep 3
idle_kib=$(status_kib "$proxy_pid" VmRSS)
hwm_before_kib=$(status_kib "$proxy_pid" VmHWM)

# The Messages routes take the largest bodies: exactly their limit, so the request is accepted.
limit=33030143
{
  prefix='{"model":"devgateway/echo","max_tokens":16,"messages":[{"role":"user","content":"'
  suffix='"}]}'
  printf '%s' "$prefix"
  head -c $((limit - ${#prefix} - ${#suffix})) /dev/zero | tr '\0' a
  printf '%s' "$suffix"
} >"$work/large.json"
[ "$(stat -c %s "$work/large.json")" -eq "$limit" ] || die "the large body has the wrong size"

# Samples the proxy's RSS every 50 ms while the requests run, for the peak (VmHWM also
# counts the peak, but only since the process started).
(
  peak=0
  while kill -0 "$proxy_pid" 2>/dev/null && [ ! -e "$work/large.done" ]; do
    rss=$(status_kib "$proxy_pid" VmRSS)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    echo "$peak" >"$work/peak.kib"
    sleep 0.05
  done
) &
sampler=$!
pids+=("$sampler")

large_pids=()
for i in $(seq 1 8); do
  curl -sS -o /dev/null -w '%{http_code}\n' --max-time 120 \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -H 'Anthropic-Version: 2023-06-01' --data-binary "@$work/large.json" \
    "$proxy_url/v1/messages" >"$work/large-$i.status" 2>"$work/large-$i.err" &
  large_pids+=($!)
done
for pid in "${large_pids[@]}"; do
  wait "$pid" || true
done
touch "$work/large.done"
wait "$sampler" 2>/dev/null || true
for i in $(seq 1 8); do
  status=$(cat "$work/large-$i.status")
  [ "$status" = 200 ] || { cat "$work/large-$i.err" >&2; die "large request $i: HTTP $status"; }
done
peak_sampled_kib=$(cat "$work/peak.kib")
hwm_kib=$(status_kib "$proxy_pid" VmHWM)
peak_kib=$peak_sampled_kib
if [ "$hwm_kib" -gt "$hwm_before_kib" ] && [ "$hwm_kib" -gt "$peak_kib" ]; then
  peak_kib=$hwm_kib
fi
sleep 3
after_kib=$(status_kib "$proxy_pid" VmRSS)

# --- the sealing micro-benchmarks ------------------------------------------------------------
"$sealing_bench" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/bench.json" \
  2>"$work/bench.err" || { cat "$work/bench.err" >&2; die "corvane_bench failed"; }
# Median of one benchmark: FIELD is real_time, cpu_time (ns) or bytes_per_second.
median() {
  jq -r --arg n "$1_median" --arg f "$2" \
    '[.benchmarks[] | select(.name == $n) | .[$f]] | first // empty' "$work/bench.json"
}

# --- report ----------------------------------------------------------------------------------
verdict() { awk -v v="$1" -v op="$2" -v t="$3" \
  'BEGIN { ok = (op == "<=") ? (v <= t) : (v >= t); print (ok ? "met" : "NOT met") }'; }
row() { printf '%-44s %14s   %-16s %s\n' "$@"; }

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "load:   $(uptime)"
echo
printf '%-24s %10s %10s %12s\n' "wrk run" "p50 (µs)" "p99 (µs)" "req/s"
for name in direct1 proxy1 direct8 proxy8; do
  p50=${name}_p50 p99=${name}_p99 rps=${name}_rps
  printf '%-24s %10s %10s %12s\n' "$name" "${!p50}" "${!p99}" "${!rps}"
done
echo

added_p50=$(awk -v a="$proxy1_p50" -v b="$direct1_p50" 'BEGIN { printf "%.1f", a - b }')
added_p99=$(awk -v a="$proxy1_p99" -v b="$direct1_p99" 'BEGIN { printf "%.1f", a - b }')
share=$(awk -v a="$proxy8_rps" -v b="$direct8_rps" 'BEGIN { printf "%.1f", 100 * a / b }')
in_flight_kib=$((8 * limit / 1024))
mem_limit_kib=$((in_flight_kib * 5 / 2 + 16 * 1024))
back_limit_kib=$((idle_kib * 11 / 10))

row "measure" "figure" "target" "result"
row "added latency p50, 1 connection" "${added_p50} µs" "<= 300 µs" "$(verdict "$added_p50" '<=' 300)"
row "added latency p99, 1 connection" "${added_p99} µs" "<= 1000 µs" "$(verdict "$added_p99" '<=' 1000)"
row "throughput, 8 connections, proxy/direct" "${share} %" ">= 25 %" "$(verdict "$share" '>=' 25)"
row "idle RSS after start" "$(mib "$idle_start_kib") MiB" "<= 10 MiB" \
  "$(verdict "$idle_start_kib" '<=' 10240)"
row "  of it anonymous (RssAnon); threads" "$(mib "$idle_start_anon_kib") MiB" \
  "$idle_start_threads threads" ""
row "idle RSS after the wrk runs" "$(mib "$idle_kib") MiB" "<= 10 MiB" \
  "$(verdict "$idle_kib" '<=' 10240)"
row "peak RSS, 8 x $limit bytes in flight" "$(mib "$peak_kib") MiB" \
  "<= $(mib "$mem_limit_kib") MiB" "$(verdict "$peak_kib" '<=' "$mem_limit_kib")"
row "  = bytes in flight x" "$(awk -v p="$peak_kib" -v f="$in_flight_kib" \
  'BEGIN { printf "%.2f", p / f }')" "(2.5 + 16 MiB)" ""
row "RSS 3 s after they end" "$(mib "$after_kib") MiB" "<= $(mib "$back_limit_kib") MiB" \
  "$(verdict "$after_kib" '<=' "$back_limit_kib")"

reference=$(median BM_OpenSSLChaCha20Poly1305Seal16KiB bytes_per_second)
stream=$(median BM_OpenStream64KiBEvents bytes_per_second)
body=$(median BM_OpenBody1MiB bytes_per_second)
x25519=$(median BM_X25519KeyAgreement cpu_time)
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * a / b }'; }
if [ -n "$reference" ] && [ -n "$stream" ] && [ -n "$body" ]; then
  row "opening a sealed stream / raw AEAD" "$(pct "$stream" "$reference") %" ">= 50 %" \
    "$(verdict "$(pct "$stream" "$reference")" '>=' 50)"
  row "opening a 1 MiB sealed body / raw AEAD" "$(pct "$body" "$reference") %" ">= 80 %" \
    "$(verdict "$(pct "$body" "$reference")" '>=' 80)"
fi
# Every Seal benchmark (with and without keys made ahead of time, where both exist).
if [ -n "$x25519" ]; then
  for name in $(jq -r '.benchmarks[] | select(.aggregate_name == "median") | .name |
      select(startswith("BM_Seal")) | sub("_median$"; "")' "$work/bench.json"); do
    seal=$(median "$name" cpu_time)
    ratio=$(awk -v a="$seal" -v b="$x25519" 'BEGIN { printf "%.2f", a / b }')
    row "$name / X25519 agreement" "${ratio} x" "<= 2 x" "$(verdict "$ratio" '<=' 2)"
  done
fi
echo
echo "corvane_bench medians (CPU time):"
jq -r '.benchmarks[] | select(.aggregate_name == "median") |
  "  \(.name | sub("_median$"; ""))  \(.cpu_time | . * 100 | round / 100) \(.time_unit)" +
  (if .bytes_per_second then "  \(.bytes_per_second / 1e9 | . * 1000 | round / 1000) GB/s"
   else "" end)' "$work/bench.json"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs corvane's main job against the bundled stand-in
# gateway on a free loopback port, in a throwaway private directory: guided set-up with a
# piped key, the model list, a sealed and streamed chat, the key pin, balance, usage and
# the diagnostics.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
bin="$root/build/corvane"
gateway="$root/build/corvane-devgateway"

work=$(mktemp -d)
gw_pid=""
cleanup() {
  if [ -n "$gw_pid" ] && kill -0 "$gw_pid" 2>/dev/null; then
    kill -TERM "$gw_pid"
    wait "$gw_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export CORVANE_CONFIG_DIR="$work/config"
unset CORVANE_BASE_URL CORVANE_API_KEY CORVANE_MODEL

# Shows a command line, runs it (stdin from the caller) and its exit status.
show() {
  echo "\$ corvane $*"
  set +e
  "$bin" "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
  echo
}

show --version
# A usage error: the flag's problem and the command's own help, status 2.
show models --sort price

"$gateway" --listen 127.0.0.1:0 --log "$work/requests.log" >"$work/gateway.out" 2>"$work/gateway.err" &
gw_pid=$!
for _ in $(seq 1 100); do
  if [ -s "$work/gateway.out" ]; then break; fi
  sleep 0.1
done
base=$(head -n 1 "$work/gateway.out")
if [ -z "$base" ]; then
  echo "demo: the stand-in gateway did not start" >&2
  cat "$work/gateway.err" >&2
  exit 1
fi
echo "# stand-in gateway listening at $base"
echo

echo "# guided set-up: the key arrives on a pipe and is kept in the private file store"
echo "\$ printf 'crv_demo_key\\n' | corvane init --base-url $base --tor no --key-stdin --key-store file"
printf 'crv_demo_key\n' | "$bin" init --base-url "$base" --tor no --key-stdin --key-store file
echo
show models --sort input
show chat --sealed --stream -m devgateway/echo "Explain this error: connection reset by peer"
show key
show balance
show usage --limit 2
show doctor

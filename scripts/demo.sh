#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program at work against the stand-in
# gateway on a free loopback port, in a throwaway private directory.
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
show help usage
# A usage error: flag problems name the flag and repeat the command's help on stderr.
show models --sort price

echo "\$ corvane-devgateway --listen 127.0.0.1:0 &"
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
echo "stand-in gateway at $base"
echo

echo "\$ curl $base/models"
curl -sS --max-time 10 "$base/models"; echo
export CORVANE_BASE_URL="$base" CORVANE_API_KEY=crv_demo
# First use pins the gateway's sealing key in the private directory; the second run checks it.
show key
show key --json
echo "\$ curl -N -H 'Authorization: Bearer crv_demo' -d '{... \"stream\":true}' $base/chat/completions"
curl -sS -N --max-time 10 -H 'Authorization: Bearer crv_demo' \
  -d '{"model":"devgateway/echo","messages":[{"role":"user","content":"hello from the demo"}],"stream":true}' \
  "$base/chat/completions"
echo "\$ curl $base/credits (no key)"
curl -sS --max-time 10 "$base/credits"; echo

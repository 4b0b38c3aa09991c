#!/usr/bin/env bash
# The main job of corvane.exe under Wine, against the stand-in gateway (corvane-devgateway.exe,
# also under Wine): guided set-up with the private file store and with the Credential Manager,
# the model list, a sealed and streamed chat, the key pin, and the local proxy serving the
# OpenAI SDK (Node, on the Linux side of the loopback). The texts are the ones Linux prints.
# Usage: main_job.sh WINDOWS_BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
run="$build/wine-run"
exe="$build/corvane.exe"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "main_job: $*" >&2
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/wine_path.sh"
unset CORVANE_BASE_URL CORVANE_API_KEY CORVANE_MODEL HTTPS_PROXY HTTP_PROXY https_proxy http_proxy

# Waits up to 30 s for a first line in file; prints it.
first_line() {
  for _ in $(seq 1 300); do
    if [ -s "$1" ] && grep -q . "$1"; then
      head -n 1 "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

"$run" "$build/corvane-devgateway.exe" --listen 127.0.0.1:0 >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
base=$(first_line "$work/gateway.out" | tr -d '\r') || {
  cat "$work/gateway.err" >&2
  fail "the stand-in gateway did not start"
}
echo "gateway: $base"

# --- set-up with the private file store ---------------------------------------------------
export CORVANE_CONFIG_DIR
CORVANE_CONFIG_DIR=$(winpath "$work/config")
printf 'crv_demo_key\n' | "$run" "$exe" init --base-url "$base" --tor no --key-stdin --key-store file \
  >"$work/init.out" 2>"$work/init.err" || { cat "$work/init.err" >&2; fail "init (file store) failed"; }
[ -f "$work/config/api_key" ] || fail "init did not write api_key"
[ "$(cat "$work/config/api_key")" = crv_demo_key ] || fail "api_key does not hold the key"
grep -q 'corvane: warning: ' "$work/init.err" || fail "init did not warn about the file store"

"$run" "$exe" models --sort input >"$work/models.out" 2>"$work/models.err" ||
  { cat "$work/models.err" >&2; fail "models failed"; }
grep -q '^devgateway/echo' "$work/models.out" || { cat "$work/models.out" >&2; fail "models lacks devgateway/echo"; }
grep -q $'\r' "$work/models.out" && fail "models wrote CR line ends"

"$run" "$exe" chat --sealed --stream -m devgateway/echo "hello from windows" \
  >"$work/chat.out" 2>"$work/chat.err" || { cat "$work/chat.err" >&2; fail "sealed chat failed"; }
grep -q 'hello from windows' "$work/chat.out" || { cat "$work/chat.out" >&2; fail "the chat answer lacks the prompt"; }

"$run" "$exe" key >"$work/key.out" 2>"$work/key.err" || { cat "$work/key.err" >&2; fail "key failed"; }
grep -Eq '[0-9a-f]{64}' "$work/key.out" || { cat "$work/key.out" >&2; fail "key shows no fingerprint"; }
grep -q '"' "$work/config/known_keys.json" || fail "no pin was written"
echo "file store: init, models, sealed chat and key passed"

# --- set-up with the Credential Manager ------------------------------------------------------
CORVANE_CONFIG_DIR=$(winpath "$work/config-keychain")
printf 'crv_keychain_key\n' | "$run" "$exe" init --base-url "$base" --tor no --key-stdin \
  >"$work/init2.out" 2>"$work/init2.err" || { cat "$work/init2.err" >&2; fail "init (Credential Manager) failed"; }
[ -e "$work/config-keychain/api_key" ] && fail "the keychain set-up wrote api_key"
grep -q '"key_store": "keychain"' "$work/config-keychain/config.json" || fail "config.json does not name the keychain"
"$run" "$exe" models >"$work/models2.out" 2>"$work/models2.err" ||
  { cat "$work/models2.err" >&2; fail "models with the key from the Credential Manager failed"; }
grep -q '^devgateway/echo' "$work/models2.out" || fail "models (keychain) lacks devgateway/echo"
echo "Credential Manager: init and models passed"

# --- the local proxy and the OpenAI SDK --------------------------------------------------------
CORVANE_CONFIG_DIR=$(winpath "$work/config")
"$run" "$exe" proxy --listen 127.0.0.1:0 >"$work/proxy.out" 2>"$work/proxy.err" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q OPENAI_BASE_URL "$work/proxy.err" 2>/dev/null && break
  sleep 0.1
done
grep -q "^\$env:OPENAI_BASE_URL = " "$work/proxy.err" || {
  cat "$work/proxy.out" "$work/proxy.err" >&2
  fail "the proxy printed no PowerShell set-up block"
}
proxy_url=$(sed -n "s/^\$env:OPENAI_BASE_URL = '\(.*\)'\$/\1/p" "$work/proxy.err" | head -n 1)
[ -n "$proxy_url" ] || fail "no OpenAI address in the set-up block"
token=$(cat "$work/config/proxy_token")
[ ${#token} -eq 64 ] || fail "proxy_token is not 64 hex digits"
if [ -d "$src/tests/sdk/node_modules/openai" ]; then
  OPENAI_BASE_URL="$proxy_url" OPENAI_API_KEY="$token" \
    node "$src/tests/sdk/openai_check.mjs" >"$work/sdk.out" 2>"$work/sdk.err" ||
    { cat "$work/sdk.err" "$work/proxy.err" >&2; fail "the OpenAI SDK through the proxy failed"; }
  python3 - "$work/sdk.out" <<'PY'
import json, sys
out = json.load(open(sys.argv[1]))
assert "whole answer" in out["whole"], out
assert "streamed answer" in out["streamed"] and out["chunks"] > 1, out
assert "devgateway/echo" in out["models"], out
assert out["refused"], out
PY
  echo "proxy: the OpenAI SDK was served"
else
  fail "the OpenAI SDK is not installed in tests/sdk (scripts/install-deps.sh installs it)"
fi
echo "main job under Wine: passed"

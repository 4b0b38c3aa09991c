#!/usr/bin/env bash
# corvane.exe reads no OpenSSL configuration and names no folder of the machine that built it.
#
# A configuration that would break OpenSSL (it activates a provider whose module does not
# exist) is planted in every folder the programs' OpenSSL names, at the folder an earlier build
# named (\nonexistent\ssl on the current drive), and behind OPENSSL_CONF, OPENSSL_MODULES and
# OPENSSL_ENGINES; `models` must still work against the stand-in gateway. Then the binaries'
# strings must name no folder of this machine: not the work trees, not the dependency cache.
# Usage: openssl_config.sh WINDOWS_BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
run="$build/wine-run"
drive_c="$build/wineprefix/drive_c"
fail() {
  echo "openssl_config: $*" >&2
  exit 1
}

# The folder the cross-built OpenSSL names for its configuration, engines and modules.
openssl_dir='C:/Windows/System32/corvane-openssl-unused'

# --- no build-machine paths ---------------------------------------------------------------
cache_root=${CORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
for exe in corvane.exe corvane-devgateway.exe; do
  # The strings are read whole before they are searched (grep -q would end strings early).
  text=$(strings -a -n 5 "$build/$exe")
  found=$(grep -F -e "$src" -e "$build" -e "$cache_root" -e "$HOME/" -e '/root/' -e '/home/' \
    -e '/tmp/' -e 'nonexistent' -e '.cache/' -e 'windows-deps-' <<<"$text" || true)
  [ -z "$found" ] || fail "$exe names folders of the build machine:
$(printf '%s\n' "$found" | sort -u | head -n 20)"
  grep -qF "$openssl_dir" <<<"$text" ||
    fail "$exe does not name $openssl_dir: the recipe changed; plant the configuration where it looks now"
done
echo "no build-machine paths in corvane.exe and corvane-devgateway.exe"

# --- the planted configuration ------------------------------------------------------------
work=$(mktemp -d)
planted=("$drive_c/windows/system32/corvane-openssl-unused" "$drive_c/nonexistent/ssl")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work" "${planted[@]}"
  rmdir "$drive_c/nonexistent" 2>/dev/null || true
}
trap cleanup EXIT

cat >"$work/openssl.cnf" <<'CNF'
openssl_conf = planted_init
[planted_init]
providers = planted_providers
engines = planted_engines
[planted_providers]
planted = planted_provider
[planted_provider]
module = C:\planted\provider.dll
activate = 1
[planted_engines]
planted = planted_engine
[planted_engine]
dynamic_path = C:\planted\engine.dll
init = 1
CNF
for dir in "${planted[@]}"; do
  mkdir -p "$dir"
  cp "$work/openssl.cnf" "$dir/openssl.cnf"
  cp "$work/openssl.cnf" "$dir/openssl.cfg"
done
. "$(dirname "${BASH_SOURCE[0]}")/wine_path.sh"
export OPENSSL_CONF OPENSSL_MODULES OPENSSL_ENGINES
OPENSSL_CONF=$(winpath "$work/openssl.cnf")
OPENSSL_MODULES=$(winpath "${planted[0]}")
OPENSSL_ENGINES=$OPENSSL_MODULES

unset CORVANE_BASE_URL CORVANE_API_KEY CORVANE_MODEL HTTPS_PROXY HTTP_PROXY https_proxy http_proxy
# The programs run from a folder on drive C:, so that a path without a drive ("\nonexistent\...")
# means the planted one.
mkdir -p "$drive_c/users/Public"
cd "$drive_c/users/Public"
"$run" "$build/corvane-devgateway.exe" --listen 127.0.0.1:0 >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=($!)
base=""
for _ in $(seq 1 300); do
  base=$(head -n 1 "$work/gateway.out" 2>/dev/null | tr -d '\r')
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { cat "$work/gateway.err" >&2; fail "the stand-in gateway did not start"; }

CORVANE_CONFIG_DIR=$(winpath "$work/config") CORVANE_API_KEY=crv_planted_key \
  "$run" "$build/corvane.exe" --base-url "$base" models >"$work/models.out" 2>"$work/models.err" || {
  cat "$work/models.err" >&2
  fail "models failed with the planted OpenSSL configuration"
}
grep -q '^devgateway/echo' "$work/models.out" || { cat "$work/models.out" >&2; fail "models lacks devgateway/echo"; }
echo "models works with an OpenSSL configuration planted in every folder OpenSSL names"

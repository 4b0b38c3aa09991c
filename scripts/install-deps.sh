#!/usr/bin/env bash
# Installs every package the build, the tests and the demo need. Idempotent: does nothing
# (and runs no apt-get update) when everything is already present.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build git pkg-config ccache
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl libfmt-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl tor tinyproxy tmux wrk
  groff-base zsh fish lintian file dpkg-dev devscripts systemd man-db
  gnome-keyring dbus dbus-x11 libsecret-tools
  nodejs npm
  # The Windows and macOS cross-builds' tools (scripts/windows-deps.sh, scripts/macos-deps.sh
  # check for them too): installed here, so that those scripts, which the tests start in the
  # background, never run apt-get beside another apt-get.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine llvm-16 make perl
)

missing=()
for pkg in "${debian_packages[@]}"; do
  # Node.js builds from other sources bundle npm and conflict with Debian's npm package.
  if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The distribution's tor and tinyproxy services are not used: tests start their own.
for svc in tor tinyproxy; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" >/dev/null 2>&1 || true
  fi
done

# Real SDK clients for the local proxy's tests, kept inside the tree (ignored by git).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/sdk/package.json" ] && [ ! -d "$root/tests/sdk/node_modules" ]; then
  (cd "$root/tests/sdk" && npm install --no-audit --no-fund --silent >/dev/null)
fi

# Claude Code and Codex at the versions of their lock file (about 700 MB), for the real-tool
# tests of the proxy; also inside the tree and ignored by git.
if [ -f "$root/tests/tools/package-lock.json" ] &&
  { [ ! -x "$root/tests/tools/node_modules/.bin/claude" ] ||
    [ ! -x "$root/tests/tools/node_modules/.bin/codex" ]; }; then
  (cd "$root/tests/tools" && npm ci --no-audit --no-fund --silent >/dev/null)
fi

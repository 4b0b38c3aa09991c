#!/usr/bin/env bash
# Starts (or, with "stop", ends) a persistent wineserver for the Wine prefix of a Windows build
# tree, so that each test program starts in tens of milliseconds instead of seconds, and makes
# the prefix on first use. Usage: scripts/wine-server.sh BUILD_DIR [stop]
#
# The server is started detached, in a session of its own with its standard streams closed:
# a wineserver that inherits a pipe keeps it open, and whoever reads that pipe (ctest, a CI
# log) would wait for it forever.
set -euo pipefail
dir=$(cd "$1" && pwd)
export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
if [ "${2:-}" = stop ]; then
  wineserver -k >/dev/null 2>&1 || true
  exit 0
fi
setsid wineserver -p </dev/null >/dev/null 2>&1 &
# The first program makes the prefix (tens of seconds once); later ones find it.
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1
# Windows are made with Wine's null display driver: there is no X server here, and without a
# driver no window can be made (the programs' hidden session-end window among them).
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

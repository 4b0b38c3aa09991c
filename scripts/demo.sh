#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
bin="$root/build/corvane"
echo "\$ corvane --version"
"$bin" --version

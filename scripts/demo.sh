#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
bin="$root/build/corvane"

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
show help
show help usage
# A usage error: flag problems name the flag and repeat the command's help on stderr.
show usage --limit 0
show models --sort price
show balance --json=yes

#!/usr/bin/env bash
# The systemd user unit that cmake --install puts next to the binary: systemd-analyze accepts
# it without a single complaint (unknown keys and bad values are only warnings to systemd, so
# any output fails), it runs the installed binary's proxy command, and the settings directory
# it opens to the sandboxed proxy is the one that binary reads and writes.
# Usage: systemd_unit.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/user/corvane-proxy.service
[ -f "$unit" ] || { echo "not installed: lib/systemd/user/corvane-proxy.service" >&2; exit 1; }

status=0
fail() { echo "$*" >&2; status=1; }

# Without a user session there is no runtime directory, which a user manager needs even to
# load units; a private one stands in. MANPATH lets the unit's Documentation= find the
# installed page.
mkdir -m 0700 "$work/runtime"
if ! out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man \
    systemd-analyze --user verify "$unit" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze --user verify: $out"
fi

# One value of a [Service] key; fails when the key is missing or given twice.
key() {
  local values
  values=$(sed -n "s/^$1=//p" "$unit")
  [ "$(grep -c . <<<"$values")" = 1 ] || { echo "$1= appears $(grep -c . <<<"$values") times" >&2; return 1; }
  printf '%s\n' "$values"
}

exec_start=$(key ExecStart) || fail "ExecStart"
[ "$exec_start" = "$prefix/bin/corvane proxy" ] ||
  fail "ExecStart=$exec_start, want $prefix/bin/corvane proxy"
[ "$(key ConfigurationDirectory)" = corvane ] || fail "ConfigurationDirectory is not corvane"
[ "$(key ConfigurationDirectoryMode)" = 0700 ] || fail "ConfigurationDirectoryMode is not 0700"
for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=read-only PrivateTmp=yes \
  PrivateDevices=yes MemoryDenyWriteExecute=yes SystemCallFilter=@system-service \
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" Restart=on-failure; do
  [ "$(key "${setting%%=*}")" = "${setting#*=}" ] || fail "the unit lacks $setting"
done

# A user manager gives a service HOME and, when its own environment has one,
# XDG_CONFIG_HOME; ConfigurationDirectory=corvane is then $XDG_CONFIG_HOME/corvane, else
# ~/.config/corvane. The binary, run as ExecStart runs it with each of those environments,
# must read its settings from that same directory: an unreadable config.json placed there
# makes it name that file.
read -ra command <<<"$exec_start"
check_dir() {
  local label=$1 dir=$2
  shift 2
  mkdir -p -m 0700 "$dir"
  chmod 0700 "$dir"
  printf '{"version": 1,' >"$dir/config.json"
  chmod 0600 "$dir/config.json"
  local err=0 out
  out=$(env -i PATH=/usr/bin:/bin "$@" "${command[@]}" 2>&1 </dev/null) || err=$?
  if [ "$err" = 0 ] || [[ $out != *"$dir/config.json"* ]]; then
    fail "$label: ExecStart did not read $dir/config.json (status $err): $out"
  fi
  rm -rf "$dir"
}
check_dir "no XDG_CONFIG_HOME" "$work/home/.config/corvane" HOME="$work/home"
check_dir "XDG_CONFIG_HOME set" "$work/xdg/corvane" HOME="$work/home" XDG_CONFIG_HOME="$work/xdg"
exit $status

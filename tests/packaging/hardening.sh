#!/usr/bin/env bash
# A built binary carries every hardening feature the release build asks for.
#
# hardening-check (devscripts) must pass: PIE, the stack protector, fortified C library calls,
# RELRO and immediate binding. Two of its readings need help:
# - Stack clash protection: it recognises only the probe loop of a variable-sized stack
#   allocation and says "unknown" for a program without one. The probes GCC writes for large
#   fixed frames (sub rsp,0x1000 then or [rsp],0x0) prove the flag as well.
# - Control flow integrity: the linker marks a program IBT/SHSTK only when every object in it
#   is marked, and some C libraries' start files (Debian 12's Scrt1.o, crti.o) are not, so no
#   program on such a system is marked. There the check is that our code has the endbr64
#   landing pads that -fcf-protection emits, and hardening-check is told to skip it.
# readelf adds what hardening-check does not read: a stack that is not executable, and the
# dynamic flags behind full RELRO.
# Usage: hardening.sh BINARY...
set -euo pipefail
(($#)) || { echo "usage: hardening.sh BINARY..." >&2; exit 2; }
for tool in hardening-check readelf objdump; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (devscripts, binutils)" >&2; exit 1; }
done

# Whether this system's C start files carry the IBT and SHSTK marking.
start_files_marked() {
  local crt
  crt=$(${CC:-cc} -print-file-name=Scrt1.o 2>/dev/null) || return 1
  [ -f "$crt" ] && readelf -n "$crt" | grep -q 'x86 feature: IBT, SHSTK'
}
cf_options=()
if [ "$(uname -m)" = x86_64 ] && ! start_files_marked; then
  cf_options=(--nocfprotection)
fi

status=0
fail() { echo "$*" >&2; status=1; }
for binary in "$@"; do
  [ -f "$binary" ] || { fail "$binary: no such file"; continue; }
  report=$(hardening-check "${cf_options[@]}" "$binary" 2>&1) || fail "$report"
  disassembly=$(objdump -d -M intel --no-show-raw-insn "$binary")

  if ! grep -q 'Stack clash protection: yes' <<<"$report" &&
    ! grep -A1 -E 'sub +rsp,0x1000$' <<<"$disassembly" | grep -qE 'or +QWORD PTR \[rsp\],0x0'; then
    fail "$binary: no stack clash probes"
  fi
  if ((${#cf_options[@]})) && ! grep -qE '\sendbr64$' <<<"$disassembly"; then
    fail "$binary: no endbr64 landing pads: not built with -fcf-protection"
  fi

  dynamic=$(readelf -dW "$binary")
  grep -Eq 'FLAGS_1\).*\<NOW\>' <<<"$dynamic" || fail "$binary: FLAGS_1 lacks NOW"
  grep -Eq 'FLAGS_1\).*\<PIE\>' <<<"$dynamic" || fail "$binary: FLAGS_1 lacks PIE"
  grep -Eq '\(FLAGS\).*\<BIND_NOW\>' <<<"$dynamic" || fail "$binary: FLAGS lacks BIND_NOW"
  segments=$(readelf -lW "$binary")
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$binary: no GNU_RELRO segment"
  stack=$(grep 'GNU_STACK' <<<"$segments" || true)
  [ -n "$stack" ] || fail "$binary: no GNU_STACK segment (the stack defaults to executable)"
  # The flags column of the segment: RW for data, RWE for an executable stack.
  grep -Eq '\<RWE\>' <<<"$stack" && fail "$binary: the stack is executable: $stack"
done
exit $status

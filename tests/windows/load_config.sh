#!/usr/bin/env bash
# The programs' own imports are resolved from System32 only: each image has a load-config
# directory, its structure is as large as the directory says and large enough to hold
# DependentLoadFlags, and that field is LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800). Windows 10 1607
# and later read it; Wine does not show its effect (it takes the system's libraries for its
# own in any case), so the image is checked as the loader would read it.
# Usage: load_config.sh WINDOWS_BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
objdump=x86_64-w64-mingw32-objdump
fail() {
  echo "load_config: $*" >&2
  exit 1
}

for exe in corvane.exe corvane-devgateway.exe; do
  image="$build/$exe"
  headers=$("$objdump" -p "$image")
  image_base=$(awk '$1 == "ImageBase" { print $2 }' <<<"$headers")
  read -r rva size < <(awk '$1 == "Entry" && $2 == "a" { print $3, $4 }' <<<"$headers")
  [ -n "${rva:-}" ] && [ $((0x$rva)) -ne 0 ] || fail "$exe has no load-config directory"
  # The structure as the image maps it: Size at 0, DependentLoadFlags at 0x4E.
  start=$((0x$image_base + 0x$rva))
  words=$("$objdump" -s --start-address="$start" --stop-address=$((start + 0x50)) "$image" |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i }')
  [ "${#words}" -eq 160 ] || fail "$exe: the load-config structure could not be read"
  le() { # the little-endian number of $2 bytes at byte $1 of the structure
    local hex="" i
    for ((i = $1 + $2 - 1; i >= $1; i--)); do hex+=${words:$((i * 2)):2}; done
    echo $((0x$hex))
  }
  struct_size=$(le 0 4)
  flags=$(le $((0x4E)) 2)
  [ "$struct_size" -eq $((0x$size)) ] ||
    fail "$exe: the directory says $((0x$size)) bytes, the structure $struct_size"
  [ "$struct_size" -ge $((0x50)) ] || fail "$exe: the structure ($struct_size bytes) ends before DependentLoadFlags"
  [ "$flags" -eq $((0x800)) ] || fail "$exe: DependentLoadFlags is $(printf 0x%x "$flags"), not 0x800"
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort -f | tr '\n' ' ')
  echo "$exe: DependentLoadFlags 0x800 in a load configuration of $struct_size bytes; imports: $imports"
done

#!/usr/bin/env bash
# Points the load-configuration directory of a 64-bit PE image at its _load_config_used.
#
# MSVC's linker and lld fill that directory from the symbol; GNU ld before 2.42 leaves it empty,
# and then Windows never reads the structure (src/platform/process_guard_windows.cc says why
# the programs carry one: DependentLoadFlags). Run after each link; running it again changes
# nothing. The directory's size is the structure's own first field, as the other linkers do.
# Usage: pe-load-config.sh NM IMAGE
set -euo pipefail
nm=$1
image=$2
fail() {
  echo "pe-load-config: $image: $*" >&2
  exit 1
}
# An unsigned little-endian number of $2 bytes at file offset $1.
read_le() {
  local bytes value=0 i
  read -r -a bytes < <(od -An -v -t u1 -j "$1" -N "$2" "$image")
  [ "${#bytes[@]}" -eq "$2" ] || fail "short read at $1"
  for ((i = $2 - 1; i >= 0; i--)); do value=$((value * 256 + bytes[i])); done
  echo "$value"
}
write_le32() {
  local value=$2 out="" i
  for ((i = 0; i < 4; i++)); do
    out+=$(printf '\\x%02x' $((value & 255)))
    value=$((value >> 8))
  done
  printf "$out" | dd of="$image" bs=1 seek="$1" conv=notrunc status=none
}

pe=$(read_le 60 4)
[ "$(read_le "$pe" 4)" -eq $((0x4550)) ] || fail "no PE signature"
sections=$(read_le $((pe + 6)) 2)
opt_size=$(read_le $((pe + 20)) 2)
opt=$((pe + 24))
[ "$(read_le "$opt" 2)" -eq $((0x20b)) ] || fail "not a 64-bit (PE32+) image"
image_base=$(read_le $((opt + 24)) 8)
[ "$(read_le $((opt + 108)) 4)" -gt 10 ] || fail "no room for the load-config directory"

address=$("$nm" "$image" | awk '$3 == "_load_config_used" { print $1 }')
[ -n "$address" ] || fail "defines no _load_config_used"
rva=$((0x$address - image_base))

# The structure's file offset, through the section that holds it, for its Size field.
offset=""
table=$((opt + opt_size))
for ((s = 0; s < sections; s++)); do
  header=$((table + s * 40))
  virtual_size=$(read_le $((header + 8)) 4)
  virtual_address=$(read_le $((header + 12)) 4)
  raw_size=$(read_le $((header + 16)) 4)
  raw_pointer=$(read_le $((header + 20)) 4)
  if ((rva >= virtual_address && rva + 4 <= virtual_address + raw_size &&
    rva < virtual_address + virtual_size)); then
    offset=$((raw_pointer + rva - virtual_address))
    break
  fi
done
[ -n "$offset" ] || fail "_load_config_used lies in no section's data"
size=$(read_le "$offset" 4)
((size >= 0x50 && size <= 0x1000)) || fail "_load_config_used has an unlikely size $size"

directory=$((opt + 112 + 10 * 8))
write_le32 "$directory" "$rva"
write_le32 $((directory + 4)) "$size"

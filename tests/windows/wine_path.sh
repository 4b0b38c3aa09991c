# Sourced by the Windows test scripts, after they set $build (the Windows build tree).
# winpath PATH prints the Windows name of a Linux path in the tree's Wine prefix without
# starting a Wine process (winepath is one, and Wine now and then loses a process while it
# starts): drive C: is the prefix's drive_c, and drive Z: is the Linux root.
winpath() {
  local path=$1 drive_c="$build/wineprefix/drive_c"
  case "$path" in
    "$drive_c") path='C:/' ;;
    "$drive_c"/*) path="C:${path#"$drive_c"}" ;;
    *) path="Z:$path" ;;
  esac
  printf '%s\n' "${path//\//\\}"
}

#!/usr/bin/env bash
# Builds the Windows zip from a Windows build tree and checks what it holds: the program, the
# README, the licence, the release notes and the manual as text, and nothing else.
# Usage: windows_zip.sh BUILD_DIR PACKAGE_NAME
set -euo pipefail
build=$1
name=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G ZIP -B "$out" >/dev/null)
zip="$out/$name.zip"
[ -f "$zip" ] || { echo "no $name.zip was written" >&2; ls "$out" >&2; exit 1; }
listing=$(python3 - "$zip" <<'PY'
import sys, zipfile
for n in sorted(zipfile.ZipFile(sys.argv[1]).namelist()):
    print(n)
PY
)
expected=$(printf '%s\n' "$name/CHANGELOG.md" "$name/LICENSE" "$name/README.md" "$name/corvane.exe" "$name/corvane.txt")
if [ "$listing" != "$expected" ]; then
  echo "the zip holds:" >&2
  echo "$listing" >&2
  echo "expected:" >&2
  echo "$expected" >&2
  exit 1
fi
# The program is a 64-bit Windows executable, and the manual text names its commands.
python3 - "$zip" "$name" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
exe = z.read(sys.argv[2] + "/corvane.exe")
assert exe[:2] == b"MZ", "corvane.exe is not a Windows program"
pe = int.from_bytes(exe[0x3c:0x40], "little")
assert exe[pe:pe + 6] == b"PE\0\0\x64\x86", "corvane.exe is not built for x86-64"
text = z.read(sys.argv[2] + "/corvane.txt").decode("utf-8")
for word in ("corvane", "init", "proxy", "CORVANE_CONFIG_DIR"):
    assert word in text, "the manual text lacks " + word
assert "\x1b" not in text and "\b" not in text, "the manual text holds terminal controls"
PY
echo "ok: $name.zip"

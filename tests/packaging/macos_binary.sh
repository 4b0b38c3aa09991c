#!/usr/bin/env bash
# Checks what scripts/build.sh macos left in build-macos/: each program is a universal Mach-O
# executable with exactly an arm64 and an x86_64 slice, each slice links nothing but the
# system's libSystem, the arm64 slice carries the code signature that arm64 Macs demand, and no
# path of the build machine is written into either. Then the tarball holds exactly the
# expected files, with the same universal program.
# Usage: tests/packaging/macos_binary.sh [BUILD_MACOS_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build-macos}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "macos_binary: $*" >&2
  exit 1
}

# Zig links its libc++ and libc++abi into the program; libSystem is the system's C library,
# present on every Mac.
allowed_dylibs=/usr/lib/libSystem.B.dylib
# Paths of this machine: the home and cache folders the dependencies live in, the work tree,
# temporary folders, and the directory names the recipes give OpenSSL and Windows builds.
forbidden=(/root/ /home/ .cache/corvane "$root" /tmp/ nonexistent macos-deps-)

for program in corvane corvane-devgateway; do
  bin="$dir/$program"
  [ -f "$bin" ] || fail "no $bin: run scripts/build.sh macos"
  archs=$(llvm-lipo-16 -archs "$bin" | tr ' ' '\n' | grep . | sort | paste -sd ' ')
  [ "$archs" = "arm64 x86_64" ] || fail "$program holds the architectures '$archs', not arm64 and x86_64"
  for arch in arm64 x86_64; do
    slice="$work/$program-$arch"
    llvm-lipo-16 -thin "$arch" -output "$slice" "$bin"
    headers=$(llvm-objdump-16 --macho --private-headers "$slice")
    case $arch in
      arm64) cputype=ARM64 ;;
      x86_64) cputype=X86_64 ;;
    esac
    grep -Eq "MH_MAGIC_64 +$cputype .* EXECUTE " <<<"$headers" ||
      fail "$program ($arch) is not a 64-bit $cputype executable: $(grep -m1 MH_MAGIC <<<"$headers")"
    dylibs=$(llvm-objdump-16 --macho --dylibs-used "$slice" | tail -n +2 | awk '{print $1}' | sort)
    [ "$dylibs" = "$allowed_dylibs" ] ||
      fail "$program ($arch) links $(echo $dylibs), not only $allowed_dylibs"
    if [ "$arch" = arm64 ]; then
      grep -q LC_CODE_SIGNATURE <<<"$headers" || fail "$program (arm64) carries no code signature"
    fi
    strings -a "$slice" >"$work/strings"
    for word in "${forbidden[@]}"; do
      if grep -Fq -- "$word" "$work/strings"; then
        fail "$program ($arch) holds a build-machine path ($word): $(grep -F -m3 -- "$word" "$work/strings" | tr '\n' ' ')"
      fi
    done
    # OpenSSL finds no configuration or module folder of the build machine.
    grep -q '/usr/lib/corvane-no-openssl-config' "$work/strings" ||
      fail "$program ($arch): OpenSSL's directories are not the recipe's protected folder"
  done
done

version=$(cat "$root/build-macos-arm64/package-version")
name="corvane-$version-macos-universal"
tarball="$dir/$name.tar.gz"
[ -f "$tarball" ] || fail "no $tarball"
listing=$(tar -tzf "$tarball" | sort)
expected=$(printf '%s\n' "$name/" "$name/CHANGELOG.md" "$name/LICENSE" "$name/README.md" \
  "$name/completions/" "$name/completions/_corvane" "$name/completions/corvane.bash" \
  "$name/completions/corvane.fish" "$name/corvane" "$name/launchd/" \
  "$name/launchd/com.corvane.proxy.plist" "$name/man/" "$name/man/man1/" \
  "$name/man/man1/corvane.1" | sort)
if [ "$listing" != "$expected" ]; then
  fail "the tarball holds:
$listing
expected:
$expected"
fi
tar -xzf "$tarball" -C "$work"
cmp -s "$work/$name/corvane" "$dir/corvane" || fail "the tarball's corvane is not build-macos/corvane"
[ -x "$work/$name/corvane" ] || fail "the tarball's corvane is not executable"
grep -q '^\.TH' "$work/$name/man/man1/corvane.1" || fail "the manual page is not a man page"
agent="$work/$name/launchd/com.corvane.proxy.plist"
grep -q '<string>/usr/local/bin/corvane</string>' "$agent" || fail "the agent does not name /usr/local/bin/corvane"
if grep -q '@' "$agent"; then fail "the agent keeps a placeholder: $(grep '@' "$agent")"; fi
echo "ok: corvane and corvane-devgateway (arm64, x86_64), $name.tar.gz"

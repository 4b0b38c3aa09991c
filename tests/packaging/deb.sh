#!/usr/bin/env bash
# Builds the Debian package of the release tree, reads its control fields and contents,
# extracts it into a temporary root, runs the extracted binary, and runs lintian on it, which
# must report no error. Prints the package size, its Depends line and lintian's other tags.
# Usage: deb.sh BUILD_DIR VERSION_HASH
set -euo pipefail
build=$1 hash=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/out" -maxdepth 1 -name 'corvane_*.deb' | head -n 1)
[ -n "$deb" ] || { echo "no package built" >&2; cat "$work/cpack.log" >&2; exit 1; }

status=0
fail() { echo "$*" >&2; status=1; }
field() { dpkg-deb --field "$deb" "$1"; }

dpkg-deb --info "$deb" >/dev/null
[ "$(field Package)" = corvane ] || fail "Package: $(field Package)"
version=$(field Version)
[[ $version == *"$hash" ]] || fail "Version $version does not end in the build hash $hash"
dpkg --compare-versions "$version" gt 0 || fail "Version $version is not a valid version"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Recommends)" = "tor, libsecret-tools" ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for lib in libc6 libcurl4 libssl3 libstdc++6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[ -n "$(field Description)" ] || fail "no Description"

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for f in ./usr/bin/corvane ./usr/share/man/man1/corvane.1.gz \
  ./usr/share/bash-completion/completions/corvane ./usr/share/zsh/vendor-completions/_corvane \
  ./usr/share/fish/vendor_completions.d/corvane.fish ./usr/share/doc/corvane/README.md \
  ./usr/share/doc/corvane/copyright ./usr/share/doc/corvane/changelog.gz; do
  grep -qx -- "$f" <<<"$contents" || fail "not in the package: $f"
done
grep -q devgateway <<<"$contents" && fail "the stand-in gateway is in the package"

dpkg -x "$deb" "$work/root"
got=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/corvane" --version)
[ "$got" = "corvane $hash" ] || fail "extracted corvane --version: [$got]"
"$work/root/usr/bin/corvane" help chat | grep -q '^Usage: corvane chat' ||
  fail "extracted corvane help chat printed no usage"

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(field Installed-Size) KiB"
echo "Depends: $depends"
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
else
  fail "lintian is not installed"
fi
exit $status

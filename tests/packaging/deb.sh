#!/usr/bin/env bash
# Builds the Debian package of the release tree, reads its control fields and contents,
# extracts it into a temporary root, runs the extracted binary and checks its hardening, checks
# the packaged systemd unit, the copyright and changelog files, and runs lintian with info tags
# shown, which must report nothing: a tag kept on purpose is overridden in
# packaging/lintian-overrides with its reason. Prints the package size and its Depends line.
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
  ./usr/share/doc/corvane/copyright ./usr/share/doc/corvane/changelog.gz \
  ./usr/share/doc/corvane/CHANGELOG.md ./usr/lib/systemd/user/corvane-proxy.service \
  ./usr/share/lintian/overrides/corvane; do
  grep -qx -- "$f" <<<"$contents" || fail "not in the package: $f"
done
grep -q devgateway <<<"$contents" && fail "the stand-in gateway is in the package"
# Debian's copy of the licence serves; a second one would be an extra licence file.
grep -q LICENSE <<<"$contents" && fail "the package holds a LICENSE file"

dpkg -x "$deb" "$work/root"
got=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/corvane" --version)
[ "$got" = "corvane $hash" ] || fail "extracted corvane --version: [$got]"
"$work/root/usr/bin/corvane" help chat | grep -q '^Usage: corvane chat' ||
  fail "extracted corvane help chat printed no usage"


bash "$(dirname "$0")/hardening.sh" "$work/root/usr/bin/corvane" || fail "the packaged binary is not hardened"

unit=$work/root/usr/lib/systemd/user/corvane-proxy.service
grep -qx 'ExecStart=/usr/bin/corvane proxy' "$unit" ||
  fail "packaged unit: $(grep '^ExecStart=' "$unit")"
# systemd-analyze cannot verify user units under another root directory, and the packaged
# binary is not installed on this system: a copy of the unit that starts the extracted binary
# is verified instead, with the extracted manual page.
mkdir -m 0700 "$work/runtime" "$work/unit"
sed "s#^ExecStart=/usr/bin/#ExecStart=$work/root/usr/bin/#" "$unit" >"$work/unit/corvane-proxy.service"
if ! out=$(cd "$work" && XDG_RUNTIME_DIR=$work/runtime MANPATH=$work/root/usr/share/man \
    systemd-analyze --user verify "$work/unit/corvane-proxy.service" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze --user verify of the packaged unit: $out"
fi

copyright=$work/root/usr/share/doc/corvane/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Apache-2.0' "$copyright" || fail "copyright does not name Apache-2.0"
grep -qxF "Upstream-Contact: $(field Maintainer)" "$copyright" ||
  fail "copyright's Upstream-Contact is not the maintainer: $(grep '^Upstream-Contact' "$copyright")"

# The changelog's newest entry is this package's version, made from CHANGELOG.md.
changelog=$(gzip -dc "$work/root/usr/share/doc/corvane/changelog.gz")
[ "$(head -n 1 <<<"$changelog")" = "corvane ($version) unstable; urgency=medium" ] ||
  fail "changelog starts with: $(head -n 1 <<<"$changelog")"
grep -q "^ -- $(field Maintainer)  " <<<"$changelog" || fail "changelog is not signed by the maintainer"
grep -q 'systemd user unit' <<<"$changelog" || fail "changelog lacks the entries of CHANGELOG.md"

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, installed size $(field Installed-Size) KiB"
echo "Maintainer: $(field Maintainer)"
echo "Depends: $depends"
if command -v lintian >/dev/null 2>&1; then
  lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  grep -Eq '^[EWIPX]: ' "$work/lintian.log" && fail "lintian reports tags that are not overridden"
else
  fail "lintian is not installed"
fi
exit $status

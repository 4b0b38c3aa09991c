#!/usr/bin/env bash
# cmake --install into a temporary prefix puts every file at its conventional path, leaves the
# stand-in gateway out unless its component is asked for, and the installed binary runs.
# Usage: install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in bin/corvane share/man/man1/corvane.1.gz \
  share/bash-completion/completions/corvane share/zsh/vendor-completions/_corvane \
  share/fish/vendor_completions.d/corvane.fish share/doc/corvane/README.md \
  share/doc/corvane/LICENSE share/doc/corvane/CHANGELOG.md share/doc/corvane/copyright \
  lib/systemd/user/corvane-proxy.service; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; status=1; }
done
if [ -e "$prefix/share/lintian" ]; then
  echo "the package's lintian overrides installed by cmake --install" >&2
  status=1
fi
if [ -e "$prefix/bin/corvane-devgateway" ]; then
  echo "corvane-devgateway installed by default" >&2
  status=1
fi

want=$("$build/corvane" --version)
got=$(env -i PATH=/usr/bin:/bin "$prefix/bin/corvane" --version)
[ "$got" = "$want" ] || { echo "installed corvane --version: [$got], want [$want]" >&2; status=1; }
"$prefix/bin/corvane" help chat | grep -q '^Usage: corvane chat' ||
  { echo "installed corvane help chat printed no usage" >&2; status=1; }
gzip -dc "$prefix/share/man/man1/corvane.1.gz" | grep -q '^\.TH CORVANE 1' ||
  { echo "installed manual page is not a man(7) page" >&2; status=1; }

if [ -x "$build/corvane-devgateway" ]; then
  cmake --install "$build" --prefix "$prefix" --component devgateway >/dev/null
  [ -x "$prefix/bin/corvane-devgateway" ] ||
    { echo "the devgateway component did not install corvane-devgateway" >&2; status=1; }
fi
exit $status

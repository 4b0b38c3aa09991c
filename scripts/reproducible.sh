#!/usr/bin/env bash
# Builds the Debian package of one commit twice, in two different directories, and checks
# that the two .deb files are byte for byte the same. Usage: scripts/reproducible.sh [COMMIT]
# (default HEAD; uncommitted changes are not part of it). Prints the time each build took.
#
# Both builds compile as scripts/build.sh does: through ccache when it is installed, which
# hands the compiler paths relative to the tree (so a build with ccache and one without
# differ, and a package is checked against one built the same way). The second build reads
# nothing from the cache (CCACHE_RECACHE): ccache leaves the directories out of its key (the
# old side of -ffile-prefix-map is not hashed), so a cached object from the first build
# would carry any leaked path into the second package unchanged and hide it. The second build
# compiles everything in a directory no other build has used; any path or time that leaks
# into its objects makes the packages differ. Only what the package needs is built (the
# program and its documents, not the tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each build gets a fresh clone of the commit at a path of a different length and a build tree
# of its own, so that neither the directory nor a leftover can match by chance.
build_once() {
  local n=$1 dir=$2 mask=$3 cache=$4 start
  start=$(date +%s)
  git clone -q --no-checkout "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  (
    umask "$mask"
    cd "$dir"
    launcher=()
    if command -v ccache >/dev/null 2>&1; then
      export CCACHE_BASEDIR="$dir" CCACHE_NOHASHDIR=1
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
      [ "$cache" = cache ] || export CCACHE_RECACHE=1
    fi
    cmake -S . -B build -G Ninja -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" \
      >"$work/configure$n.log" 2>&1
    cmake --build build --target corvane corvane-docs -- -j"$(nproc)" >"$work/build$n.log" 2>&1
    (cd build && cpack -G DEB -B "$work/out$n") >"$work/cpack$n.log" 2>&1
  ) || { echo "build $n failed; its logs:" >&2; tail -n 30 "$work"/*"$n".log >&2; return 1; }
  echo "build $n ($cache): $(($(date +%s) - start)) s in $dir"
}

# Both under umask 022: CPack gives the archive's debian-binary member the mode the umask
# left on the file it wrote, so packages built under different umasks differ in that byte.
build_once 1 "$work/a" 022 cache
build_once 2 "$work/second-tree/b" 022 recompiled

first=$(find "$work/out1" -maxdepth 1 -name '*.deb')
second=$(find "$work/out2" -maxdepth 1 -name '*.deb')
[ -n "$first" ] && [ -n "$second" ] || { echo "no package built" >&2; exit 1; }
if cmp -s "$first" "$second"; then
  echo "reproducible: $(basename "$first") $(sha256sum <"$first" | cut -d' ' -f1)"
  exit 0
fi
echo "NOT reproducible: $(basename "$first") differs between the two builds" >&2
if command -v diffoscope >/dev/null 2>&1; then
  diffoscope "$first" "$second" >&2 || true
else
  # Without diffoscope: which members and which files of the data archive differ.
  dpkg-deb -R "$first" "$work/x1"
  dpkg-deb -R "$second" "$work/x2"
  diff -r "$work/x1" "$work/x2" >&2 || true
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") >&2 || true
fi
exit 1

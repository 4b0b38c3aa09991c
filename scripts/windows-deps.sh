#!/usr/bin/env bash
# Installs the MinGW-w64 toolchain and Wine, and cross-builds the libraries the Windows build
# links (OpenSSL, libcurl, fmt, utf8proc, GoogleTest) from Debian's own source packages.
#
# The result is a prefix outside the work tree, keyed by this recipe: the hash of this script
# and of the toolchain file. A second run with the same recipe, from any clone, finds the prefix
# and builds nothing; a changed recipe builds a new prefix beside the old one. A prefix counts
# only once it holds the marker ".complete", written last, so an interrupted run leaves nothing
# that a later one would take for finished; runs for one recipe take turns under a lock.
#
# Prints the prefix as the last line of standard output; everything else goes to standard error.
# Usage: scripts/windows-deps.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
jobs=$(nproc)

log() { printf 'windows-deps: %s\n' "$*" >&2; }

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

# --- the toolchain and Wine -------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine dpkg-dev cmake ninja-build make perl)
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- the cache ----------------------------------------------------------------------------
key=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)
cache_root=${CORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane}
prefix="$cache_root/windows-deps-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Installed CMake packages and OpenSSL's build name their prefix, so the libraries are built
# straight into their final place.
rm -rf "$prefix"
stage="$prefix"
mkdir -p "$stage"
work=$(mktemp -d "$cache_root/windows-deps-$key.work.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
started=$SECONDS

# --- Debian's sources -----------------------------------------------------------------------
# apt-get source needs deb-src entries; they are added beside the archive the machine already
# uses (same addresses, suites and keys), once.
src_list=/etc/apt/sources.list.d/corvane-deb-src.sources
if [ ! -f "$src_list" ]; then
  log "adding deb-src entries for the configured archive"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      sed 's/^/# /' | $sudo tee "$src_list" >/dev/null
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/corvane-deb-src.list >/dev/null
  fi
fi
if ! apt-get source --print-uris -qq openssl/bookworm >/dev/null 2>&1; then
  $sudo apt-get update -qq
fi

src="$work/src"
mkdir -p "$src"
# The release's own versions (/bookworm): without it apt may pick a security update whose
# files the mirror no longer holds.
(cd "$src" && apt-get source -qq openssl/bookworm curl/bookworm fmtlib/bookworm \
  utf8proc/bookworm googletest/bookworm >/dev/null 2>"$work/apt-source.log") || {
  cat "$work/apt-source.log" >&2
  log "could not fetch the source packages"
  exit 1
}
srcdir() { find "$src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

# Runs one build step with its output in a log; on failure shows the log's end.
step() {
  local name=$1
  shift
  log "$name"
  if ! "$@" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    log "$name failed (log above)"
    exit 1
  fi
}

cmake_build() {
  local name=$1 dir=$2
  shift 2
  # The work folder is a path of this machine: source locations compiled into the libraries
  # (__FILE__ in error records and assertions) name it relative to the sources instead.
  step "$name-configure" cmake -S "$dir" -B "$work/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCORVANE_WINDOWS_DEPS="$stage" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=." -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=." \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@"
  step "$name-build" cmake --build "$work/build-$name" -j "$jobs"
  step "$name-install" cmake --install "$work/build-$name"
}

# --- OpenSSL: static libcrypto and libssl, no programs, tests or docs -------------------
# Only what a TLS 1.3 client, certificate checks and the sealing suite use, as in the macOS
# build: the old and national ciphers and hashes, and the message formats nothing here reads
# (CMS, time stamps, certificate transparency, CMP and CRMF), are left out, which halves the
# time this step takes on a new machine.
# corvane reads no OpenSSL configuration and loads no OpenSSL code from files: a configuration
# can name a provider or engine DLL, which would then run inside corvane beside the API key. So
# no configuration is loaded on its own (no-autoload-config; the program also initialises
# OpenSSL without one), and nothing can be loaded at all (no DSO support, no engines, no
# provider modules). The folders the library still names (its configuration, engine and module
# folders) are fixed to one under System32, which only administrators can create: never the
# cache's path here, nor a folder at a drive's root, which any signed-in user can create.
# Configure takes "C:/..." for a relative path (it runs on Linux), so the three folders are
# given to make directly.
openssl_dir_for_windows='C:/Windows/System32/corvane-openssl-unused'
openssl_dirs=(OPENSSLDIR="$openssl_dir_for_windows" ENGINESDIR="$openssl_dir_for_windows"
  MODULESDIR="$openssl_dir_for_windows")
openssl_dir=$(srcdir openssl)
(
  cd "$openssl_dir"
  step openssl-configure ./Configure mingw64 --cross-compile-prefix=$triplet- no-shared no-tests \
    no-autoload-config no-dso no-engine no-module \
    no-legacy no-comp no-ssl3 no-dtls no-srp no-srtp no-sctp no-psk no-idea no-seed \
    no-camellia no-aria no-bf no-cast no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-whirlpool \
    no-rmd160 no-sm2 no-sm3 no-sm4 no-gost no-ocb no-siv no-cms no-ts no-ct no-cmp \
    no-ec2m no-scrypt --prefix="$stage" --libdir=lib
  step openssl-build make -j "$jobs" build_libs "${openssl_dirs[@]}"
  step openssl-install make install_dev "${openssl_dirs[@]}"
)

# --- libcurl: HTTP(S) only, over OpenSSL, proxies and SOCKS kept ------------------------
# No CA bundle or path is baked in (the Linux paths mean nothing on Windows); the client asks
# for the system's certificate store at run time.
cmake_build curl "$(srcdir curl)" \
  -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_OPENSSL=ON \
  -DCURL_USE_SCHANNEL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DCURL_STATICLIB=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON

# --- fmt, utf8proc, GoogleTest ---------------------------------------------------------------
cmake_build fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
cmake_build utf8proc "$(srcdir utf8proc)" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
cmake_build googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Boost (Beast, Asio, JSON, URL) is used header-only; Debian's headers serve both builds.
ln -s /usr/include/boost "$stage/include/boost"

{
  echo "# Cross-built for $triplet from these Debian source packages:"
  (cd "$src" && ls -1 ./*.dsc | sed 's|^\./|#   |')
  echo "# Built in $((SECONDS - started)) s."
} >"$stage/RECIPE"
touch "$stage/.complete"
log "done in $((SECONDS - started)) s: $prefix"
echo "$prefix"

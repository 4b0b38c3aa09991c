#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang 16 and runs each for a short, bounded time
# from the committed seeds. Usage: scripts/fuzz.sh [--seeds]   (--seeds rewrites the seeds)
# FUZZ_SECONDS (default 25) sets the time per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-25}
cxx=clang++-16
# clang 16 with libstdc++ 12 hides std::expected unless it sees C++2b and the concepts level
# that libstdc++ tests for.
common=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -O1 -g
        -fno-omit-frame-pointer -I"$root/src" -I"$root/fuzz")
libs=(-lssl -lcrypto -lfmt -lboost_json -lboost_url -lcurl -lutf8proc -lpthread)
sources=(
  src/platform/error.cc src/platform/io.cc src/platform/text.cc src/platform/http/header.cc
  src/platform/event_stream.cc
  src/security/hpke/secret.cc src/security/hpke/chacha20poly1305.cc src/security/hpke/x25519.cc
  src/security/hpke/hpke.cc src/security/hpke/encapsulation_pool.cc
  src/security/envelope/errors.cc src/security/envelope/wire.cc src/security/envelope/base64url.cc
  src/security/envelope/key_info.cc src/security/envelope/sealer.cc
  src/security/envelope/opener.cc src/security/envelope/stream_reader.cc
  src/security/envelope/receiver.cc
  src/platform/jsonx.cc src/platform/json_fields.cc src/platform/timefmt.cc src/client/models.cc
  src/client/account.cc
  src/client/markdown.cc src/client/api_error.cc src/client/chat_reply.cc
  src/platform/context.cc src/platform/fs.cc src/platform/sysrandom.cc
  src/platform/http/mux.cc src/platform/http/request.cc src/platform/http/recorder.cc
  src/platform/http/server.cc
  src/platform/http/response_writer.cc src/platform/logx/access.cc src/platform/logx/logger.cc
  src/client/base_url.cc src/client/client.cc src/client/transport.cc src/client/known_keys.cc
  src/client/known_keys_file.cc src/client/env_proxy.cc src/client/config/config_dir.cc
  src/client/config/private_files.cc src/client/config/settings.cc src/client/config/key_store.cc
  src/client/config/keychain.cc src/client/config/file_keychain.cc
  src/client/config/environment_keychain.cc src/client/config/system_keychain.cc
  src/client/config/secret_service_keychain.cc src/platform/subprocess.cc
  src/client/netx/http_client.cc src/client/netx/net_error.cc src/client/netx/proxy_rules.cc
  src/client/netx/socks.cc src/client/netx/address.cc src/client/proxy_guard.cc src/client/proxy_routes.cc
  src/client/sealed_post.cc
)
targets=(stream_reader_fuzz body_opener_fuzz client_replies_fuzz chat_reply_fuzz config_file_fuzz
         known_keys_file_fuzz proxy_request_fuzz server_request_fuzz)

mkdir -p "$out/obj"
# Compiles one source when its object is older than it or than any header it includes.
compile() {
  local src=$1 obj=$2 dep=$2.d
  if [ -f "$obj" ] && [ -f "$dep" ]; then
    local stale=0
    for f in $(sed -e 's/\\$//' -e 's/^[^:]*://' "$dep"); do
      if [ "$f" -nt "$obj" ]; then stale=1; break; fi
    done
    [ $stale = 0 ] && return 0
  fi
  "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -MMD -MF "$dep" \
    -c "$root/$src" -o "$obj"
}
export -f compile
export cxx root
export common_str="${common[*]}"

objs=()
for src in "${sources[@]}"; do
  objs+=("$out/obj/$(echo "$src" | tr / _).o")
done
# Two compilers at a time: the machine is shared.
for i in "${!sources[@]}"; do
  echo "${sources[$i]} ${objs[$i]}"
done | xargs -P 2 -n 2 bash -c 'read -ra common <<<"$common_str"; compile "$0" "$1"'

for t in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined "$root/fuzz/$t.cc" "${objs[@]}" \
    "${libs[@]}" -o "$out/$t"
done

if [ "${1:-}" = "--seeds" ]; then
  "$cxx" "${common[@]}" -fsanitize=address,undefined "$root/fuzz/make_seeds.cc" "${objs[@]}" \
    "${libs[@]}" -o "$out/make_seeds"
  rm -rf "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
  mkdir -p "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
  "$out/make_seeds" "$root/fuzz/seeds/stream_reader_fuzz" "$root/fuzz/seeds/body_opener_fuzz"
fi

# Each run works on a scratch copy of the seeds, so the committed seeds stay as they are.
status=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp "$root/fuzz/seeds/$t/"* "$work/"
  echo "== fuzz $t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$out/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=200000 \
       -print_final_stats=1 -artifact_prefix="$out/$t-" "$work" 2>"$out/$t.log"; then
    status=1
    tail -n 60 "$out/$t.log" >&2
  else
    grep -E '^stat::number_of_executed_units|^Done' "$out/$t.log" || true
  fi
  rm -rf "$work"
done
exit $status

#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a short time (default 30 s,
# first argument overrides). Usage: tests/fuzz/run.sh [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
out=${FUZZ_OUT:-/tmp/orvane-fuzz-$$}
seconds=${1:-30}
mkdir -p "$out"
flags="-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$src $(pkg-config --cflags nice glib-2.0 spdlog fmt jsoncpp)"
libs="-lssl -lcrypto $(pkg-config --libs nice glib-2.0 spdlog fmt jsoncpp)"
build() {
  name=$1; shift
  clang++ $flags -o "$out/$name" "$here/$name.cpp" "$@" $libs
}
build nat_answer_fuzz "$src/engine/links/nat_check.cpp" "$src/engine/links/stun_message.cpp"
build stun_tcp_fuzz "$src/engine/links/stun_message.cpp"
build peer_frame_fuzz "$src/engine/links/link_test.cpp" "$src/engine/links/link_scoring.cpp"
build dns_message_fuzz "$src/dns/dns_message.cpp" "$src/dns/dns_rdata.cpp" "$src/dns/dns_buffer.cpp"
for t in nat_answer_fuzz stun_tcp_fuzz peer_frame_fuzz dns_message_fuzz; do
  mkdir -p "$out/$t.corpus"
  echo "== $t"
  (cd "$out" && "./$t" -max_total_time="$seconds" -max_len=1024 "$t.corpus")
done
echo "fuzz runs finished without a crash ($out)"

#!/usr/bin/env bash
# Builds the WAN start benchmark (with the launcher and the Java archives) in
# its own optimised build tree and runs it:
#   bench/run_wan.sh [runs] [round trips in ms, e.g. 50,100] [Mbit/s]
# The launcher and nginx meet through an emulated link (bench/wan_relay.*);
# the peer is bench/wan_start_peer.sh. Needs nginx-light, openssl, curl and
# the JDK (the packages of test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${WEXL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWEXL_TESTS=OFF -DWEXL_BENCH=ON >/dev/null
cmake --build "$dir" --target wexl_wan_start_bench -j2
"$dir/bench/wexl_wan_start_bench" "$@"

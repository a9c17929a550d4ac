#!/usr/bin/env bash
# Builds the benchmarks in their own optimised build tree and runs them:
#   bench/run.sh [runs] [size in MiB]
# The hello against the minimal host (41 runs each), then the download,
# then the page scanner.
# Needs nginx-light, openssl and curl (the packages of test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${WEXL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWEXL_TESTS=OFF -DWEXL_BENCH=ON >/dev/null
cmake --build "$dir" --target wexl_hello_bench wexl_download_bench wexl_scanner_bench -j2
"$dir/bench/wexl_hello_bench" 41
"$dir/bench/wexl_download_bench" "$@"
echo
"$dir/bench/wexl_scanner_bench"

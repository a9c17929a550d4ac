#!/usr/bin/env bash
# Builds the Java start benchmark (with the launcher and the Java archives)
# in its own optimised build tree and runs it:
#   bench/run_java_start.sh [runs]
# Needs nginx-light, openssl, curl and the JDK (the packages of test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${WEXL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWEXL_TESTS=OFF -DWEXL_BENCH=ON >/dev/null
cmake --build "$dir" --target wexl_java_start_bench -j2
"$dir/bench/wexl_java_start_bench" "$@"

#!/usr/bin/env bash
# The one test command: installs what is missing (Debian 12, as root),
# builds the launcher and runs the whole suite, then the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short, fixed run
# of every fuzz target. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")"

. scripts/deps.sh
wexl_install_deps
# The Firefox tests drive Firefox through web-ext (npm), kept in the build tree.
WEXL_WEB_EXT=$(wexl_install_web_ext "$PWD/build/npm-tools") ||
  echo "web-ext could not be installed from npm: the Firefox browser test will be skipped" >&2
export WEXL_WEB_EXT

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== plain build"
run_suite build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# Leaks are looked for in every test program and every launcher process;
# tests/lsan.supp names the few objects that live until the process ends.
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  run_suite build-asan -DWEXL_SANITIZE=ON -DWEXL_BENCH=OFF
echo "== fuzz targets, short runs"
scripts/fuzz.sh --short

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build-fuzz and runs each against its seed corpus (fuzz/corpus/<name>)
# plus large generated inputs for the page scanner and the head parser.
#
#   scripts/fuzz.sh [seconds per target] [target ...]   run as long as asked
#   scripts/fuzz.sh --short                             the fixed short runs of test.sh
#
# New inputs the fuzzer finds go to a temporary directory (printed when
# kept), never into the repository; a crash leaves its input as
# build-fuzz/crash-* (or timeout-*, leak-*) and makes the script fail. Put
# an input that shows a fixed fault into fuzz/corpus/<name>/ as its
# regression input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

short=0
seconds=60
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
elif [ -n "${1:-}" ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

# Runs of each target in the short mode: about the same time each, a few
# seconds, on a 2-core machine.
declare -A short_runs=([frame]=200000 [command]=20000 [http_head]=100000 [url]=200000
  [set_cookie]=200000 [applet_page]=30000 [app_params]=30000 [version]=2000
  [elf_section]=100000 [ntlm_challenge]=200000 [statement]=100000 [package]=100000
  [validators]=20000)
declare -A short_len=()

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEXL_FUZZ=ON \
  -DWEXL_TESTS=OFF -DWEXL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n#fuzz_}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "no fuzz target $t"; failed+=("$t"); continue; }
  found=$work/$t
  large=$work/large-$t
  mkdir -p "$found" "$large"
  # Besides small mutated inputs, every run gives the page scanner and the
  # head parser megabytes (a fuzzer that keeps inputs small never sees a
  # parser slow down with size).
  if [ $short -eq 1 ]; then
    python3 fuzz/large_inputs.py "$t" "$large" $((2 * 1024 * 1024))
    # A fixed seed: the short runs are the same inputs at every run, so a
    # change, not chance, decides whether they pass; longer runs explore.
    limits=(-runs="${short_runs[$t]:-10000}" -max_len="${short_len[$t]:-65536}" -timeout=60 -seed=1)
  else
    python3 fuzz/large_inputs.py "$t" "$large" $((4 * 1024 * 1024))
    limits=(-max_total_time="$seconds" -max_len=1048576 -timeout=10)
  fi
  echo "== fuzz_$t"
  # Paths are absolute: a target may change its working directory. The
  # large inputs run once each, whole (a corpus directory would cut them
  # to -max_len); then, whatever they gave, the fuzzing from the seeds.
  large_files=("$large"/*)
  [ -e "${large_files[0]}" ] || large_files=()
  ok=1
  if [ ${#large_files[@]} -gt 0 ] && ! (cd build-fuzz &&
    "$root/$bin" -timeout="${limits[-1]#-timeout=}" "${large_files[@]}") >"$work/$t.log" 2>&1; then
    echo "   a large input failed:"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written|ALARM|Running: " "$work/$t.log" |
      tail -6 || true
    ok=0
  fi
  if ! (cd build-fuzz && "$root/$bin" "${limits[@]}" -print_final_stats=0 "$found" \
    "$root/fuzz/corpus/$t") >"$work/$t.log" 2>&1; then
    grep -E "ERROR|SUMMARY|runtime error|Test unit written|ALARM" "$work/$t.log" | head -20 || true
    ok=0
  else
    tail -1 "$work/$t.log"
  fi
  [ $ok -eq 1 ] || failed+=("$t")
  if [ $short -eq 0 ] && [ -n "$(ls -A "$found")" ]; then
    keep=build-fuzz/found-$t
    mkdir -p "$keep"
    cp "$found"/* "$keep"/
    echo "   new inputs kept in $keep"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi

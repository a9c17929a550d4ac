#!/usr/bin/env bash
# The one test command: installs what is missing (Debian 12, as root),
# builds the launcher and runs the whole suite, then the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config libssl-dev openssl libjansson-dev libgtk-3-dev
  openjdk-17-jdk-headless libgtest-dev libgmock-dev libnss-wrapper nginx-light
  xvfb xdotool x11-apps imagemagick curl unzip cpio rpm2cpio)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DWEXL_SANITIZE=ON -DWEXL_BENCH=OFF

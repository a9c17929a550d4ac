#!/usr/bin/env bash
# Runs the launcher's main job against a local demonstration gateway:
# installs what is missing, builds, starts nginx as the gateway on loopback
# and sends the launcher a hello and commands as the browser extension would.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
wexl_install_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target wexllinux wexl_java wexlsign
exec python3 demo/run_demo.py

#!/usr/bin/env bash
# Builds pelora and plays the bundled speech sample twice as fast.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
./build/release/pelora_tone_demo

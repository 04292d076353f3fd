#!/usr/bin/env bash
# Installs what is missing, builds pelora, and makes a copy of the bundled
# speech sample that plays 1.6 times as fast.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
./build/release/bin/pelora --ratio 1.6 examples/speech.wav build/speech-faster.wav
echo "wrote build/speech-faster.wav"

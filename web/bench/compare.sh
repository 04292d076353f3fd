#!/usr/bin/env bash
# Whole-process time of the wasm build in Node beside the native tool and
# soundtouchjs in Node, on the 10-minute speech file (the bundled sample
# repeated, as bench/compare.sh makes it), at ratios 2 and 0.5; best of 5.
# Usage: web/bench/compare.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/machine.sh
minutes=${1:-10}
scripts/deps.sh sox emscripten nodejs
command -v npm >/dev/null || scripts/deps.sh npm
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" --target pelora_cli >/dev/null
export NODE_PATH=/usr/share/nodejs
cmake --preset wasm >/dev/null 2>&1 && cmake --build --preset wasm -j "$jobs" --target pelora_wasm >/dev/null
(cd web && npm ci --no-audit --no-fund >/dev/null)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=$(soxi -D examples/speech.wav)
repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
sox examples/speech.wav "$work/speech.wav" repeat "$repeats"
machine_line
echo "input: $(soxi -d "$work/speech.wav") of 22,050 Hz mono 16-bit speech; node $(node --version)"

best() {  # command...: the best elapsed seconds of 5 runs
  local best=""
  for _ in 1 2 3 4 5; do
    local t0=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1
    local us=$((${EPOCHREALTIME/./} - t0))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  awk -v u="$best" 'BEGIN { printf "%.3f", u / 1e6 }'
}

converting() {  # ratio: the best of 5 of the wasm conversion's own time, as pelora.mjs reports it
  for _ in 1 2 3 4 5; do node web/bench/pelora.mjs "$1" "$work/speech.wav" "$work/inner.wav" 2>&1 >/dev/null; done |
    sort -n | head -1
}

echo
echo "| ratio | program | time (s) | to native |"
echo "|---:|---|---:|---:|"
for r in 2 0.5; do
  native=$(best build/release/bin/pelora -q -r "$r" "$work/speech.wav" "$work/native-$r.wav")
  wasm=$(best node web/bench/pelora.mjs "$r" "$work/speech.wav" "$work/wasm-$r.wav")
  inner=$(converting "$r")
  st=$(best node web/bench/soundtouch.mjs "$r" "$work/speech.wav" "$work/st-$r.wav")
  for row in "pelora (native tool)|$native" "pelora wasm in Node|$wasm" \
             "pelora wasm: tempo() alone, without Node start-up and files|$inner" "soundtouchjs in Node|$st"; do
    awk -v r="$r" -v name="${row%|*}" -v t="${row#*|}" -v n="$native" \
      'BEGIN { printf "| %s | %s | %.3f | %.2fx |\n", r, name, t, t / n }'
  done
  # The same samples from both builds (the headers may differ).
  if cmp -s <(sox "$work/native-$r.wav" -t raw -) <(sox "$work/wasm-$r.wav" -t raw -); then
    echo "|   | (ratio $r: wasm and native samples identical) | | |"
  else
    echo "|   | (ratio $r: wasm and native samples DIFFER) | | |"
  fi
done
load_line

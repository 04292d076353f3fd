#!/usr/bin/env bash
# Whole-process time of the wasm build in Node beside the native tool and
# soundtouchjs in Node, on the 10-minute speech file (the bundled sample
# repeated, as bench/compare.sh makes it) and that file resampled to 44.1 kHz,
# at ratios 2 and 0.5; best of 5.
# Then the conversion alone, on one thread, the same input and the same
# stream calls: tempo() in Node against the native library driven by
# web/bench/tempo.c, and that C driver compiled to wasm (what the module
# costs without the package's JavaScript). "to native" is over the native
# row above it: the tool for whole processes, the library for the calls.
# Usage: web/bench/compare.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/machine.sh
minutes=${1:-10}
scripts/deps.sh sox emscripten nodejs
command -v npm >/dev/null || scripts/deps.sh npm
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" --target pelora_cli pelora_static >/dev/null
export NODE_PATH=/usr/share/nodejs
cmake --preset wasm >/dev/null 2>&1 && cmake --build --preset wasm -j "$jobs" --target pelora_wasm pelora_static >/dev/null
(cd web && npm ci --no-audit --no-fund >/dev/null)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -std=c11 -Ientry/include -Ipcm/include -Ibuild/release/include web/bench/tempo.c build/release/libpelora.a \
  -lebur128 -lstdc++ -lm -o "$work/tempo"
emcc -O3 -msimd128 -fwasm-exceptions -Ientry/include -Ipcm/include -Ibuild/wasm/include web/bench/tempo.c \
  build/wasm/libpelora.a build/wasm/libebur128.a -s ALLOW_MEMORY_GROWTH=1 -s ENVIRONMENT=node -s NODERAWFS=1 \
  -s SINGLE_FILE=1 -o "$work/tempo.js"
seconds=$(soxi -D examples/speech.wav)
repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
sox examples/speech.wav "$work/speech.wav" repeat "$repeats"
sox "$work/speech.wav" -r 44100 "$work/speech-44100.wav"
mv "$work/speech.wav" "$work/speech-22050.wav"
for rate in 22050 44100; do sox "$work/speech-$rate.wav" -t raw "$work/speech-$rate.raw"; done
machine_line
echo "input: $(soxi -d "$work/speech-22050.wav") of mono 16-bit speech at 22,050 Hz, and resampled to 44.1 kHz; node $(node --version)"

elapsed() {  # command...: its elapsed microseconds
  local t0=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1 || return 1
  echo $((${EPOCHREALTIME/./} - t0))
}

alone() {  # command...: the conversion's own microseconds, which the command prints last on stderr (in seconds)
  "$@" 2>&1 >/dev/null | tail -1 | awk '$1 ~ /^[0-9.]+$/ { printf "%d", $1 * 1e6; ok = 1 } END { exit !ok }'
}

take() {  # name how command...: the least of the variable `name` and this run's microseconds (how: elapsed or alone)
  local name=$1 how=$2 t
  shift 2
  t=$("$how" "$@") || { echo "compare.sh: $* failed" >&2; exit 1; }
  if [ -z "${!name}" ] || [ "$t" -lt "${!name}" ]; then printf -v "$name" '%s' "$t"; fi
}

row() {  # rate ratio name microseconds native-microseconds
  awk -v hz="$1" -v r="$2" -v name="$3" -v t="$4" -v n="$5" \
    'BEGIN { printf "| %s | %s | %s | %.3f | %.2fx |\n", hz, r, name, t / 1e6, t / n }'
}

echo
echo "| rate (Hz) | ratio | program | time (s) | to native |"
echo "|---:|---:|---|---:|---:|"
for rate in 22050 44100; do
for r in 2 0.5; do
  # Five rounds, each program once a round, so that a change of load
  # reaches every row alike; the best of the five.
  native="" wasm="" st="" library="" inner="" module=""
  for _ in 1 2 3 4 5; do
    take native elapsed build/release/bin/pelora -q -r "$r" "$work/speech-$rate.wav" "$work/native-$r.wav"
    take wasm elapsed node web/bench/pelora.mjs "$r" "$work/speech-$rate.wav" "$work/wasm-$r.wav"
    take st elapsed node web/bench/soundtouch.mjs "$r" "$work/speech-$rate.wav" "$work/st-$r.wav"
    take library alone "$work/tempo" "$r" "$rate" "$work/speech-$rate.raw" "$work/library-$r.raw"
    take inner alone node web/bench/pelora.mjs "$r" "$work/speech-$rate.wav" "$work/inner.wav"
    take module alone node "$work/tempo.js" "$r" "$rate" "$work/speech-$rate.raw" "$work/module-$r.raw"
  done
  row "$rate" "$r" "pelora (native tool)" "$native" "$native"
  row "$rate" "$r" "pelora wasm in Node" "$wasm" "$native"
  row "$rate" "$r" "soundtouchjs in Node" "$st" "$native"
  row "$rate" "$r" "native library: tempo()'s stream calls alone, one thread" "$library" "$library"
  row "$rate" "$r" "pelora wasm: tempo() alone, without Node start-up and files" "$inner" "$library"
  row "$rate" "$r" "pelora wasm: those C calls compiled to wasm, without the package's JavaScript" "$module" "$library"
  # The same samples from both builds (the headers may differ).
  if cmp -s <(sox "$work/native-$r.wav" -t raw -) <(sox "$work/wasm-$r.wav" -t raw -) &&
     cmp -s "$work/library-$r.raw" "$work/module-$r.raw"; then
    echo "|   |   | ($rate Hz, ratio $r: wasm and native samples identical) | | |"
  else
    echo "|   |   | ($rate Hz, ratio $r: wasm and native samples DIFFER) | | |"
  fi
done
done
load_line

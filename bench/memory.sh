#!/usr/bin/env bash
# Peak memory of the pelora tool on a 1-minute and a 60-minute speech file
# (the bundled sample repeated) at ratios 2 and 0.5: streaming keeps it flat.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
scripts/deps.sh sox time
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=$(soxi -D examples/speech.wav)
machine_line
echo "| input | ratio | time (s) | peak memory (MB) |"
echo "|---|---:|---:|---:|"
for minutes in 1 60; do
  repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print r - 1 }')
  sox examples/speech.wav "$work/in.wav" repeat "$repeats"
  for r in 2 0.5; do
    /usr/bin/time -f "%e %M" -o "$work/t" build/release/bin/pelora -q -r "$r" "$work/in.wav" "$work/out.wav"
    read -r e m <"$work/t"
    printf '| %s min (%s) | %s | %s | %.1f |\n' "$minutes" "$(soxi -d "$work/in.wav")" "$r" "$e" "$(awk -v k="$m" 'BEGIN { print k / 1024 }')"
  done
done
load_line

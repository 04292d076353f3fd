#!/usr/bin/env bash
# Whole-process time and peak memory of pelora beside other speed changers on
# a 10-minute speech file (the bundled sample repeated), measured in one run,
# in mono at 22,050 Hz and in stereo beside mono at 44,100 Hz.
# Usage: bench/compare.sh [minutes]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
minutes=${1:-10}
scripts/deps.sh sox sonic soundstretch time
jobs=$(nproc 2>/dev/null || echo 2)
for preset in release plain; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds=$(soxi -D examples/speech.wav)
repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
sox examples/speech.wav "$work/speech.wav" repeat "$repeats"
machine_line
echo "input: $(soxi -d "$work/speech.wav") of 22,050 Hz mono 16-bit speech"

declare -A seconds
measure() {  # key name command...: best elapsed of 5 runs (to the millisecond), and its peak RSS
  local key=$1 name=$2; shift 2
  local best="" rss=""
  for _ in 1 2 3 4 5; do
    local t0=${EPOCHREALTIME/./}
    /usr/bin/time -f "%M" -o "$work/t" "$@" >/dev/null 2>&1
    local t1=${EPOCHREALTIME/./}
    local us=$((t1 - t0))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; rss=$(cat "$work/t"); fi
  done
  seconds[$key]=$(awk -v u="$best" 'BEGIN { printf "%.3f", u / 1e6 }')
  printf '| %-32s | %8s | %8.1f |\n' "$name" "${seconds[$key]}" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
}

echo
echo "| program | time (s) | peak memory (MB) |"
echo "|---|---:|---:|"
for r in 2 0.5; do
  measure "fast$r" "pelora -r $r" build/release/bin/pelora -q -r "$r" "$work/speech.wav" "$work/pelora-$r.wav"
  measure "plain$r" "pelora -r $r (plain search)" build/plain/bin/pelora -q -r "$r" "$work/speech.wav" "$work/plain-$r.wav"
  measure "sonic$r" "sonic -s $r" sonic -s "$r" "$work/speech.wav" "$work/sonic-$r.wav"
  tempo=$(awk -v r="$r" 'BEGIN { print (r - 1) * 100 }')
  measure "st$r" "soundstretch -tempo=$tempo" soundstretch "$work/speech.wav" "$work/st-$r.wav" -tempo="$tempo"
  if cmp -s "$work/pelora-$r.wav" "$work/plain-$r.wav"; then
    echo "|   (ratio $r: fast and plain outputs byte-identical) | | |"
  else
    echo "|   (ratio $r: fast and plain outputs DIFFER) | | |"
  fi
done
echo
for r in 2 0.5; do
  awk -v r="$r" -v f="${seconds[fast$r]}" -v p="${seconds[plain$r]}" -v s="${seconds[sonic$r]}" \
    'BEGIN { printf "ratio %s: pelora is %.1f times as fast as its plain-search build and %.1f times as fast as sonic\n", r, p / f, s / f }'
done

# Stereo at 44.1 kHz beside the same speech in mono: the channels are changed
# together, so the second channel adds its crossfades and copies, not a search.
# The right channel is the left half a millisecond later and quieter. sonic
# is left out here: its tool writes stereo input as one channel of twice the
# length. bench/peers.sh has the other programs and formats.
sox examples/speech.wav -r 44100 "$work/mono44.wav" repeat "$repeats"
sox examples/speech.wav -r 44100 -c 2 "$work/stereo44.wav" remix 1 1v0.75 delay 0 0.0005 repeat "$repeats"
echo
echo "input: $(soxi -d "$work/stereo44.wav") of 44,100 Hz 16-bit speech, stereo and mono"
echo
echo "| program | time (s) | peak memory (MB) |"
echo "|---|---:|---:|"
for r in 2 0.5; do
  measure "m44$r" "pelora -r $r, mono" build/release/bin/pelora -q -r "$r" "$work/mono44.wav" "$work/m44-$r.wav"
  measure "s44$r" "pelora -r $r, stereo" build/release/bin/pelora -q -r "$r" "$work/stereo44.wav" "$work/s44-$r.wav"
  tempo=$(awk -v r="$r" 'BEGIN { print (r - 1) * 100 }')
  measure "sts$r" "soundstretch -tempo=$tempo, stereo" soundstretch "$work/stereo44.wav" "$work/st-s-$r.wav" -tempo="$tempo"
  echo "|   (ratio $r: pelora wrote $(soxi -c "$work/s44-$r.wav") channels) | | |"
done
echo
for r in 2 0.5; do
  awk -v r="$r" -v m="${seconds[m44$r]}" -v s="${seconds[s44$r]}" -v st="${seconds[sts$r]}" \
    'BEGIN { printf "ratio %s: stereo costs pelora %.2f times its mono time; pelora is %.1f times as fast as soundstretch on stereo\n", r, s / m, st / s }'
done
load_line

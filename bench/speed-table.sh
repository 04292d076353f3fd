#!/usr/bin/env bash
# pelora's whole-process time over the fastest peer's, per ratio, on the
# speech people listen to: 10 minutes of the bundled sample with a hiss
# floor, as 44.1 kHz stereo, 48 kHz stereo and 22,050 Hz mono 16-bit WAV.
# Every program runs in the same run on the same file, WAV to WAV; the time
# is the median of `runs` runs. The peers are ffmpeg (atempo), soundstretch,
# sox (tempo -s), rubberband and sonic, those of them that are installed;
# sonic's tool writes stereo input as one channel of twice the length, so
# it is left out on stereo. The last column is pelora / fastest peer (lower
# is better). Prints the date, the machine and its load before and after.
#
# Usage: bench/speed-table.sh [minutes] [runs]   (defaults 10 and 3)
# Environment: PEERS (default "ffmpeg soundstretch sox rubberband sonic"),
#   RATIOS (default "0.5 1.5 2 3 4"), INPUTS (default "stereo44 stereo48 mono22"),
#   PELORA (default build/release/bin/pelora, built if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
minutes=${1:-10}
runs=${2:-3}
peers=${PEERS:-ffmpeg soundstretch sox rubberband sonic}
ratios=${RATIOS:-0.5 1.5 2 3 4}
inputs=${INPUTS:-stereo44 stereo48 mono22}
pelora=${PELORA:-$PWD/build/release/bin/pelora}
scripts/deps.sh sox ffmpeg soundstretch time
if [ ! -x "$pelora" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target pelora_cli >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pelora-speed-XXXXXX")
trap 'rm -rf "$work"' EXIT

has() { command -v "$1" >/dev/null 2>&1; }
active=()
for p in $peers; do
  case $p in
    ffmpeg | soundstretch | sox | rubberband | sonic) has "$p" && active+=("$p") ;;
    *) echo "unknown peer: $p" >&2; exit 2 ;;
  esac
done

# The sample repeated to length; the right channel half a millisecond later
# and quieter; white noise 54 dB under full scale mixed in.
s=$(soxi -D examples/speech.wav)
repeats=$(awk -v m="$minutes" -v s="$s" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
make_input() {  # name rate channels
  local name=$1 rate=$2 ch=$3 len
  if [ "$ch" = 2 ]; then
    sox examples/speech.wav -r "$rate" -c 2 "$work/clean.wav" remix 1 1v0.75 delay 0 0.0005 repeat "$repeats"
  else
    sox examples/speech.wav -r "$rate" "$work/clean.wav" repeat "$repeats"
  fi
  len=$(soxi -s "$work/clean.wav")
  # The rate and channels before -n are the null input's, so that a sample
  # count means samples at the input's rate.
  sox -r "$rate" -c "$ch" -n -b 16 "$work/hiss.wav" synth "${len}s" whitenoise vol 0.002
  sox -m -v 1 "$work/clean.wav" -v 1 "$work/hiss.wav" -b 16 "$work/$name.wav"
  rm -f "$work/clean.wav" "$work/hiss.wav"
}

# median KEY command...: the median elapsed seconds of $runs runs in secs[KEY];
# a failed run leaves it empty.
declare -A secs
median() {
  local key=$1; shift
  local times=()
  for ((i = 0; i < runs; i++)); do
    local t0=${EPOCHREALTIME/./}
    if ! "$@" >/dev/null 2>&1 </dev/null; then secs[$key]=""; return; fi
    times+=($((${EPOCHREALTIME/./} - t0)))
  done
  secs[$key]=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] / 1e6 }')
}

# right IN OUT RATIO: the output lasts the input's length / ratio, within 2 %.
right() {
  local a b
  a=$(soxi -D "$1"); b=$(soxi -D "$2" 2>/dev/null || echo 0)
  awk -v a="$a" -v b="$b" -v r="$3" 'BEGIN { e = a / r; exit !(b <= e * 1.02 + 0.1 && b >= e * 0.98 - 0.1) }'
}

machine_line
echo "pelora: $pelora ($("$pelora" --version 2>/dev/null | head -1)); peers: ${active[*]}; median of $runs runs, whole process, WAV to WAV"
for input in $inputs; do
  case $input in
    stereo44) make_input "$input" 44100 2; label="44.1 kHz stereo" ;;
    stereo48) make_input "$input" 48000 2; label="48 kHz stereo" ;;
    mono22) make_input "$input" 22050 1; label="22,050 Hz mono" ;;
    *) echo "unknown input: $input" >&2; exit 2 ;;
  esac
  in=$work/$input.wav
  stereo=$([ "$(soxi -c "$in")" = 2 ] && echo 1 || echo 0)
  echo
  echo "input: $label, $(soxi -d "$in"), 16-bit, with a hiss floor"
  echo
  header="| ratio | pelora (s) |"; rule="|---:|---:|"
  for p in "${active[@]}"; do header+=" $p (s) |"; rule+="---:|"; done
  echo "$header pelora / fastest peer |"
  echo "$rule---:|"
  for r in $ratios; do
    tempo=$(awk -v r="$r" 'BEGIN { print (r - 1) * 100 }')
    median pelora "$pelora" -q -r "$r" "$in" "$work/o-pelora.wav"
    right "$in" "$work/o-pelora.wav" "$r" || secs[pelora]=""
    row="| $r | ${secs[pelora]:-failed} |"
    fastest=""
    for p in "${active[@]}"; do
      out=$work/o-$p.wav
      case $p in
        ffmpeg) median "$p" ffmpeg -v error -y -i "$in" -af "atempo=$r" "$out" ;;
        soundstretch) median "$p" soundstretch "$in" "$out" -tempo="$tempo" ;;
        sox) median "$p" sox "$in" "$out" tempo -s "$r" ;;
        rubberband) median "$p" rubberband -q -T "$r" "$in" "$out" ;;
        sonic) if [ "$stereo" = 1 ]; then secs[$p]=""; else median "$p" sonic -s "$r" "$in" "$out"; fi ;;
      esac
      if [ -n "${secs[$p]}" ] && ! right "$in" "$out" "$r"; then secs[$p]=""; fi
      row+=" ${secs[$p]:--} |"
      if [ -n "${secs[$p]}" ] && { [ -z "$fastest" ] || awk -v a="${secs[$p]}" -v b="$fastest" 'BEGIN { exit !(a < b) }'; }; then
        fastest=${secs[$p]}
      fi
    done
    if [ -n "${secs[pelora]}" ] && [ -n "$fastest" ]; then
      row+=" $(awk -v a="${secs[pelora]}" -v b="$fastest" 'BEGIN { printf "%.2f", a / b }') |"
    else
      row+=" - |"
    fi
    echo "$row"
  done
  rm -f "$in" "$work"/o-*.wav
done
load_line

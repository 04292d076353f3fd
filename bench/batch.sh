#!/usr/bin/env bash
# A folder of chapters in one command: pelora's batch mode on one core and on
# all of them, beside ffmpeg (atempo) and sox (tempo) run file by file in a
# shell loop, and the same loops run in parallel with xargs -P. Whole-run
# wall time; every output checked to exist.
# Usage: bench/batch.sh [minutes-per-file] [files] [ratio] [format]
#   format: flac (default; sox reads no MP3 in Debian's build) or mp3 (no sox).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
minutes=${1:-60}
files=${2:-20}
ratio=${3:-1.5}
format=${4:-flac}
scripts/deps.sh sox ffmpeg
cores=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$cores" >/dev/null
pelora=$PWD/build/release/bin/pelora
work=$(mktemp -d "${TMPDIR:-/tmp}/pelora-batch-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One chapter: the bundled speech repeated to length, as 44.1 kHz stereo
# (the right channel a little later, so that the channels differ).
seconds=$(soxi -D examples/speech.wav)
repeats=$(awk -v m="$minutes" -v s="$seconds" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
sox examples/speech.wav -r 44100 "$work/mono.wav" repeat "$repeats"
sox -M "$work/mono.wav" "|sox $work/mono.wav -p pad 0.01" -c 2 "$work/stereo.wav" trim 0 "$((minutes * 60))"
mkdir "$work/in"
case $format in
  flac) ffmpeg -v error -i "$work/stereo.wav" -metadata title=Chapter -metadata artist=Reader "$work/chapter.flac" ;;
  mp3) ffmpeg -v error -i "$work/stereo.wav" -b:a 128k -metadata title=Chapter -metadata artist=Reader "$work/chapter.mp3" ;;
  *) echo "format: flac or mp3" >&2; exit 2 ;;
esac
rm "$work/mono.wav" "$work/stereo.wav"
for i in $(seq -w 1 "$files"); do cp "$work/chapter.$format" "$work/in/chapter$i.$format"; done
machine_line
echo "input: $files files of $(soxi -d "$work/chapter.$format" 2>/dev/null || echo "$minutes min") each, 44,100 Hz stereo $format; ratio $ratio"

run() {  # name command...: one timed run into a fresh output folder
  local name=$1; shift
  rm -rf "$work/out"; mkdir "$work/out"
  local t0=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; echo "$name failed" >&2; exit 1; }
  local t1=${EPOCHREALTIME/./}
  local made
  made=$(find "$work/out" -name "*.$format" -size +0 | wc -l)
  [ "$made" -eq "$files" ] || { echo "$name wrote $made of $files outputs" >&2; exit 1; }
  printf '| %-40s | %9.2f |\n' "$name" "$(awk -v u="$((t1 - t0))" 'BEGIN { print u / 1e6 }')"
}
ffmpeg_one() { ffmpeg -v error -nostdin -y -i "$1" -af "atempo=$ratio" "$work/out/$(basename "$1")"; }
sox_one() { sox "$1" "$work/out/$(basename "$1")" tempo -s "$ratio"; }
export -f ffmpeg_one sox_one
export ratio work

echo
echo "| command | time (s) |"
echo "|---|---:|"
run "pelora -j 1 -o DIR ..." "$pelora" -q -r "$ratio" -j 1 -o "$work/out" "$work"/in/*."$format"
run "pelora -j $cores -o DIR ... (all cores)" "$pelora" -q -r "$ratio" -j "$cores" -o "$work/out" "$work"/in/*."$format"
run "ffmpeg -af atempo, shell loop" bash -c 'for f in "$work"/in/*; do ffmpeg_one "$f"; done'
run "ffmpeg -af atempo, xargs -P $cores" bash -c 'ls "$work"/in/* | xargs -P '"$cores"' -I{} bash -c "ffmpeg_one {}"'
if [ "$format" = flac ]; then
  run "sox tempo -s, shell loop" bash -c 'for f in "$work"/in/*; do sox_one "$f"; done'
  run "sox tempo -s, xargs -P $cores" bash -c 'ls "$work"/in/* | xargs -P '"$cores"' -I{} bash -c "sox_one {}"'
fi
load_line

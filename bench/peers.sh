#!/usr/bin/env bash
# pelora beside the other speed changers on the inputs and formats people
# use, in one run: whole-process wall time and peak memory (max RSS) of each
# program on the same file, then pelora's peak memory on a 1-minute and a
# 60-minute file on every path (so that anything growing with the length
# shows), printed as Markdown tables.
#
# Usage: bench/peers.sh [minutes] [runs]
#   minutes  length of the speed table's inputs (default 10)
#   runs     timed runs of each command, the fastest kept (default 3; a
#            command taking over 10 s runs once)
# Environment: PEERS="ffmpeg sox sonic soundstretch rubberband" (default all
#   five; rubberband and sox tempo are the slow ones), LONG=0 skips the
#   memory tables, LONG_MINUTES (default 60) their long file's length,
#   LONG_PEERS (default "ffmpeg sonic soundstretch") the peers also run on it.
#
# Inputs are the bundled speech sample repeated to length: 44.1 kHz stereo
# (the right channel half a millisecond later and quieter) and 48 kHz mono
# 16-bit WAV, the stereo as FLAC, as 128 kb/s MP3 and as an M4B audiobook
# with a chapter every five minutes and a cover. Peers run with their
# speech settings where they have one (sox tempo -s). ffmpeg writes every
# format; sox, rubberband, sonic and soundstretch only the uncompressed ones
# (sonic and soundstretch: 16-bit WAV), so their cells on other rows are "-";
# ffmpeg keeps only the audio of the M4B (it would not scale the chapters).
# On the lossy rows ffmpeg is given pelora's stereo speech bit rate (MP3
# and AAC 96 kb/s, Opus 32 kb/s; docs/tool.md), so both encoders do the
# same work: left to its own defaults (Opus 96 kb/s, AAC 128 kb/s) ffmpeg
# would code Opus in libopus's CELT-only mode, about a third of the cost of
# the hybrid SILK+CELT mode that 32 kb/s speech gets, for a file three
# times the size.
# Each output is checked to be about input length / ratio; a cell says when
# it is not (sonic 0.4.4 writes stereo input as one channel of twice the
# length), and such a run is left out of the last column, which compares
# pelora with the fastest peer whose output is right.
# About 15 minutes at the defaults on an idle 4-core machine, most of it
# rubberband's and sox's.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
minutes=${1:-10}
runs=${2:-3}
peers=${PEERS:-ffmpeg sox sonic soundstretch rubberband}
long=${LONG:-1}
long_minutes=${LONG_MINUTES:-60}
long_peers=${LONG_PEERS:-ffmpeg sonic soundstretch}
scripts/deps.sh sox ffmpeg sonic soundstretch rubberband-cli time
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
pelora=$PWD/build/release/bin/pelora
work=$(mktemp -d "${TMPDIR:-/tmp}/pelora-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Input files of `m` minutes: $1 = minutes, $2 = name prefix.
make_inputs() {
  local m=$1 p=$2 s r
  s=$(soxi -D examples/speech.wav)
  r=$(awk -v m="$m" -v s="$s" 'BEGIN { r = int(m * 60 / s); if (r * s < m * 60) r++; print (r > 0 ? r - 1 : 0) }')
  sox examples/speech.wav -r 44100 -c 2 "$work/$p-stereo44.wav" remix 1 1v0.75 delay 0 0.0005 repeat "$r"
  sox examples/speech.wav -r 48000 "$work/$p-mono48.wav" repeat "$r"
  ffmpeg -v error -y -i "$work/$p-stereo44.wav" -metadata title=Talk -metadata artist=Reader "$work/$p-stereo44.flac"
  ffmpeg -v error -y -i "$work/$p-stereo44.wav" -b:a 128k -metadata title=Talk -metadata artist=Reader "$work/$p-stereo44.mp3"
  # An audiobook: AAC in MP4 with chapters every five minutes and a cover.
  local total meta="$work/$p-chapters.txt"
  total=$(soxi -D "$work/$p-stereo44.wav")
  { echo ";FFMETADATA1"; echo "title=Book"; echo "artist=Reader"
    awk -v t="$total" 'BEGIN { n = 0; for (s = 0; s < t; s += 300) { e = s + 300; if (e > t) e = t;
      printf "[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=Chapter %d\n", s * 1000, e * 1000, ++n } }'
  } >"$meta"
  ffmpeg -v error -y -f lavfi -i "color=c=navy:s=300x300:d=1" -frames:v 1 "$work/cover.png"
  ffmpeg -v error -y -i "$work/$p-stereo44.wav" -i "$work/cover.png" -f ffmetadata -i "$meta" \
    -map 0:a -map 1:v -map_metadata 2 -map_chapters 2 -c:a aac -b:a 64k -c:v png -disposition:v attached_pic \
    "$work/$p-book.m4b"
}

declare -A cell secs
# run KEY command...: the fastest of $runs runs; its time and peak memory in cell[KEY].
run() {
  local key=$1; shift
  local best="" rss=""
  for ((i = 0; i < runs; i++)); do
    local t0=${EPOCHREALTIME/./}
    if ! /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>"$work/err" </dev/null; then
      cell[$key]="failed"; secs[$key]=""; return
    fi
    local us=$((${EPOCHREALTIME/./} - t0))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; rss=$(tail -1 "$work/rss"); fi
    [ "$us" -gt 10000000 ] && break
  done
  secs[$key]=$(awk -v u="$best" 'BEGIN { printf "%.2f", u / 1e6 }')
  cell[$key]=$(awk -v u="$best" -v k="$rss" 'BEGIN { printf "%.2f s, %.1f MB", u / 1e6, k / 1024 }')
}

# check KEY INPUT OUTPUT RATIO [trimmed]: the output's length is the input's / ratio
# (within 2 %; with pauses trimmed, shorter is fine).
check() {
  local key=$1 in=$2 out=$3 r=$4 trimmed=${5:-} a b
  [ "${cell[$key]}" = failed ] && return
  a=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$in")
  b=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2>/dev/null || echo 0)
  if ! awk -v a="$a" -v b="$b" -v r="$r" -v t="$trimmed" \
      'BEGIN { e = a / r; exit !(b <= e * 1.02 + 0.1 && (t != "" ? b > e * 0.5 : b >= e * 0.98 - 0.1)) }'; then
    cell[$key]="${cell[$key]} (wrong: $(awk -v b="$b" 'BEGIN { printf "%.1f", b }') s long, expected $(awk -v a="$a" -v r="$r" 'BEGIN { printf "%.1f", a / r }'))"
    secs[$key]=""  # not a rival
  fi
}

has() { [[ " $peers " == *" $1 "* ]]; }

# row INPUT EXT RATIO [pelora options...]: pelora and every peer that can, on one conversion.
row() {
  local in=$1 ext=$2 r=$3; shift 3
  local opts=("$@") inext=${in##*.} label t
  label="$(basename "$in" | sed 's/^[a-z]*-//') → $ext, $r"
  [ ${#opts[@]} -gt 0 ] && label+=", ${opts[*]}"
  t=$(awk -v r="$r" 'BEGIN { print (r - 1) * 100 }')
  run pelora "$pelora" -q -r "$r" "${opts[@]}" "$in" "$work/o-pelora.$ext"
  check pelora "$in" "$work/o-pelora.$ext" "$r" "${opts[*]}"
  for p in ffmpeg sox sonic soundstretch rubberband; do cell[$p]="-"; secs[$p]=""; done
  if [ ${#opts[@]} -eq 0 ]; then
    local rate=()
    case $ext in mp3 | m4a | m4b) rate=(-b:a 96k) ;; opus) rate=(-b:a 32k) ;; esac
    has ffmpeg && { run ffmpeg ffmpeg -v error -y -i "$in" -map 0:a -map_chapters -1 -af "atempo=$r" "${rate[@]}" "$work/o-ffmpeg.$ext"; check ffmpeg "$in" "$work/o-ffmpeg.$ext" "$r"; }
    case $inext:$ext in wav:wav | flac:flac)
      has sox && { run sox sox "$in" "$work/o-sox.$ext" tempo -s "$r"; check sox "$in" "$work/o-sox.$ext" "$r"; }
      has rubberband && { run rubberband rubberband -q -T "$r" "$in" "$work/o-rb.$ext"; check rubberband "$in" "$work/o-rb.$ext" "$r"; } ;;
    esac
    if [ "$inext:$ext" = wav:wav ]; then
      has sonic && { run sonic sonic -s "$r" "$in" "$work/o-sonic.wav"; check sonic "$in" "$work/o-sonic.wav" "$r"; }
      has soundstretch && { run soundstretch soundstretch "$in" "$work/o-st.wav" -tempo="$t"; check soundstretch "$in" "$work/o-st.wav" "$r"; }
    fi
  fi
  local fastest=""
  for p in ffmpeg sox sonic soundstretch rubberband; do
    [ -n "${secs[$p]}" ] && { [ -z "$fastest" ] || awk -v a="${secs[$p]}" -v b="$fastest" 'BEGIN { exit !(a < b) }'; } && fastest=${secs[$p]}
  done
  local gain="-"
  [ -n "$fastest" ] && [ -n "${secs[pelora]}" ] && gain=$(awk -v f="$fastest" -v p="${secs[pelora]}" 'BEGIN { printf "%.1f×", f / (p > 0 ? p : 0.005) }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "${cell[pelora]}" "${cell[ffmpeg]}" "${cell[sox]}" \
    "${cell[sonic]}" "${cell[soundstretch]}" "${cell[rubberband]}" "$gain"
}

make_inputs "$minutes" s
machine_line
echo "inputs: $minutes minutes of speech"
echo "versions: $(ffmpeg -version | head -1 | cut -d' ' -f1-3); sox $(sox --version | sed 's/.*v//'); rubberband $(rubberband --version 2>&1 | tail -1)"
echo
echo "| input → output, ratio | pelora | ffmpeg atempo | sox tempo -s | sonic | soundstretch | rubberband | pelora vs fastest peer |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for r in 0.5 1.5 2 3; do row "$work/s-stereo44.wav" wav "$r"; done
for r in 0.5 1.5 2 3; do row "$work/s-mono48.wav" wav "$r"; done
row "$work/s-stereo44.flac" flac 1.5
row "$work/s-stereo44.mp3" mp3 1.5
row "$work/s-stereo44.mp3" m4a 1.5
row "$work/s-stereo44.mp3" opus 1.5
row "$work/s-book.m4b" m4b 1.5
row "$work/s-stereo44.wav" wav 1.5 --trim-silence medium
row "$work/s-stereo44.mp3" mp3 1.5 --trim-silence medium
row "$work/s-stereo44.wav" wav 1.5 --loudness -16
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

[ "$long" = 0 ] && exit 0
# Peak memory on 1 and 60 minutes: it should not grow with the length.
make_inputs 1 a
make_inputs "$long_minutes" b
runs=1
echo
echo "| pelora path (ratio 1.5) | 1 minute | $long_minutes minutes |"
echo "|---|---:|---:|"
mem_row() {  # label input-suffix output-ext options...
  local label=$1 in=$2 ext=$3; shift 3
  run short "$pelora" -q -r 1.5 "$@" "$work/a-$in" "$work/o-short.$ext"
  check short "$work/a-$in" "$work/o-short.$ext" 1.5 "$*"
  run long "$pelora" -q -r 1.5 "$@" "$work/b-$in" "$work/o-long.$ext"
  check long "$work/b-$in" "$work/o-long.$ext" 1.5 "$*"
  printf '| %s | %s | %s |\n' "$label" "${cell[short]}" "${cell[long]}"
}
mem_row "stereo WAV → WAV" stereo44.wav wav
mem_row "mono 48 kHz WAV → WAV" mono48.wav wav
mem_row "stereo WAV → FLAC" stereo44.wav flac
mem_row "FLAC → FLAC" stereo44.flac flac
mem_row "MP3 → MP3" stereo44.mp3 mp3
mem_row "MP3 → M4A" stereo44.mp3 m4a
mem_row "MP3 → Opus" stereo44.mp3 opus
mem_row "M4B with chapters and cover → M4B" book.m4b m4b
mem_row "M4B with chapters and cover → MP3" book.m4b mp3
mem_row "stereo WAV → WAV, --trim-silence medium" stereo44.wav wav --trim-silence medium
mem_row "stereo WAV → WAV, --loudness -16" stereo44.wav wav --loudness -16
mem_row "MP3 → MP3, --trim-silence medium --loudness -16" stereo44.mp3 mp3 --trim-silence medium --loudness -16
echo
echo "| program, stereo WAV → WAV at 1.5 | 1 minute | $long_minutes minutes |"
echo "|---|---:|---:|"
peer_row() {  # label command-template (IN and OUT replaced)
  local label=$1; shift
  local a=("${@//IN/$work/a-stereo44.wav}") b=("${@//IN/$work/b-stereo44.wav}")
  run short "${a[@]//OUT/$work/o-short.wav}"
  run long "${b[@]//OUT/$work/o-long.wav}"
  printf '| %s | %s | %s |\n' "$label" "${cell[short]}" "${cell[long]}"
}
peer_row "pelora" "$pelora" -q -r 1.5 IN OUT
peers=$long_peers
has ffmpeg && peer_row "ffmpeg atempo" ffmpeg -v error -y -i IN -af atempo=1.5 OUT
has sonic && peer_row "sonic" sonic -s 1.5 IN OUT
has soundstretch && peer_row "soundstretch" soundstretch IN OUT -tempo=50
has sox && peer_row "sox tempo -s" sox IN OUT tempo -s 1.5
has rubberband && peer_row "rubberband" rubberband -q -T 1.5 IN OUT
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Measures what --trim-silence and --loudness do to speech:
#  1. time saved beyond the speed change, on the bundled sample, an espeak-ng
#     recording with long pauses, the LibriVox utterances of Debian's
#     pocketsphinx-testdata read in a row with pauses of their own room noise,
#     and four flite voices reading bench/listening-text.txt sentence by
#     sentence with pauses of 0.35 to 3 s under noise beds of different levels;
#  2. that no speech is lost: the sound kept, how near the cuts come to the
#     known speech of the flite inputs, and pocketsphinx's word error
#     rate with and without trimming at the same ratio, beside the spread of
#     changes that lose nothing (bench/listening_wer.py says which);
#  3. integrated loudness before and after, on three inputs of different
#     levels, measured by FFmpeg's ebur128 filter (a meter independent of the
#     libebur128 that pelora uses).
# Usage: bench/listening.sh [build dir]   (default build/release)
# RATIOS (default "1.25 1.5") and JOBS (default 6) steer the recognition part,
# which takes about 40 minutes with JOBS=12; SKIP_WER=1 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
build=${1:-build/release}
scripts/deps.sh espeak-ng sox ffmpeg bc flite pocketsphinx pocketsphinx-en-us pocketsphinx-testdata python3-numpy \
  python3-soundfile
[ -x "$build/bin/pelora" ] || { cmake --preset release >/dev/null && cmake --build --preset release -j 6 >/dev/null; }
pelora=$(realpath "$build/bin/pelora")
# WORK=DIR keeps the inputs and outputs there (for listening_wer.py runs of your own).
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
libri=/usr/share/pocketsphinx/test/data/librivox
corpus=$work/corpus
mkdir -p "$corpus/oracle" "$work/tmp"

# The bundled sample and an espeak-ng reading with long pauses (time saved only:
# pocketsphinx misses most of espeak-ng's words even unchanged).
cp examples/speech.wav "$work/sample.wav"
espeak-ng -m -v en -s 160 -w "$work/gaps.wav" '<speak>Chapter two. <break time="1500ms"/> The morning was quiet,
 and the house stood still. <break time="2500ms"/> She listened for steps on the stairs. <break time="800ms"/>
 Nothing moved. <break time="3s"/> Then, at last, a soft knock at the door. <break time="1200ms"/>
 Who is it, she asked.</speak>'

# Flite voices, one sentence at a time, with the pauses below between them,
# under pink noise at the given level (dBFS; none: digital silence). The
# oracle recording is the same with every pause cut to 0.3 s before the noise.
pauses=(0.35 0.8 1.6 0.5 2.5 1.1 0.6 3.0 0.9 1.9)
text=bench/listening-text.txt
for voice_noise in slt:-52 kal16:-45 awb:-60 rms:none; do
  voice=${voice_noise%%:*}
  noise=${voice_noise#*:}
  for cap in 999 0.3; do
    parts=()
    i=0
    offset=0  # samples
    [ "$cap" = 999 ] && : >"$corpus/$voice.spans"
    while IFS= read -r line; do
      [ "$cap" = 999 ] && flite -voice "$voice" -t "$line" -o "$work/tmp/$voice-$i.wav"
      sox -R "$work/tmp/$voice-$i.wav" -r 16000 -c 1 -b 16 "$work/tmp/$voice-$i-16k.wav"
      pause=$(echo "p = ${pauses[$((i % ${#pauses[@]}))]}; if (p > $cap) p = $cap; p" | bc -l)
      sox -R -n -r 16000 -c 1 -b 16 "$work/tmp/$voice-$cap-gap-$i.wav" trim 0 "$pause"
      parts+=("$work/tmp/$voice-$i-16k.wav" "$work/tmp/$voice-$cap-gap-$i.wav")
      if [ "$cap" = 999 ]; then  # the sentence's span: its first and last sample above -54 dBFS
        /usr/bin/python3 -c 'import sys, numpy as np, soundfile as sf
x, r = sf.read(sys.argv[1], dtype="int16"); o = int(sys.argv[2]); k = np.nonzero(np.abs(x.astype(int)) > 64)[0]
print((o + k[0]) / r, (o + k[-1]) / r)' "$work/tmp/$voice-$i-16k.wav" "$offset" >>"$corpus/$voice.spans"
        offset=$((offset + $(soxi -s "$work/tmp/$voice-$i-16k.wav") + $(soxi -s "$work/tmp/$voice-$cap-gap-$i.wav")))
      fi
      i=$((i + 1))
    done <"$text"
    out=$corpus/$voice.wav
    [ "$cap" = 999 ] || out=$corpus/oracle/$voice.wav
    sox -R "${parts[@]}" "$work/tmp/$voice-dry.wav"
    if [ "$noise" = none ]; then
      cp "$work/tmp/$voice-dry.wav" "$out"
    else
      sox -R -n -r 16000 -c 1 -b 16 "$work/tmp/bed.wav" synth "$(soxi -D "$work/tmp/$voice-dry.wav")" pinknoise \
        gain "$noise"
      sox -R -m "$work/tmp/$voice-dry.wav" "$work/tmp/bed.wav" "$out"
    fi
  done
  tr -d '.,' <"$text" | tr '\n' ' ' >"$corpus/$voice.txt"
done

# LibriVox: each utterance, then a pause of 1.0 to 2.6 s made of the rooms'
# own noise (the first 0.2 s of every utterance, in turn); the oracle has
# 0.3 s pauses.
ids=($(cat "$libri/fileids"))
room=()
for id in "${ids[@]}"; do
  sox -R "$libri/$id.wav" "$work/tmp/room-$id.wav" trim 0 0.2
  room+=("$work/tmp/room-$id.wav")
done
sox -R "${room[@]}" "$work/tmp/room.wav" repeat 2
for cap in 999 0.3; do
  parts=()
  k=0
  for id in "${ids[@]}"; do
    pause=$(echo "p = 1.0 + 0.4 * $k; if (p > $cap) p = $cap; p" | bc -l)
    sox -R "$work/tmp/room.wav" "$work/tmp/room-gap-$k.wav" trim 0 "$pause"
    parts+=("$libri/$id.wav" "$work/tmp/room-gap-$k.wav")
    k=$((k + 1))
  done
  out=$corpus/librivox.wav
  [ "$cap" = 999 ] || out=$corpus/oracle/librivox.wav
  sox -R "${parts[@]}" "$out"
done
for id in "${ids[@]}"; do sed -n "s/<s> \(.*\) <\/s> ($id)/\1/p" "$libri/transcription"; done | tr '\n' ' ' \
  >"$corpus/librivox.txt"

seconds() { soxi -D "$1"; }
inputs=("$work/sample.wav" "$work/gaps.wav" "$corpus"/*.wav)

machine_line
echo "$("$pelora" --version)"
echo "== time saved beyond the speed change (ratio 1.5), seconds"
printf '%-10s %8s %8s %18s %18s %18s\n' input input 1.5x "+mild (saved)" "+medium (saved)" "+strong (saved)"
for in in "${inputs[@]}"; do
  name=$(basename "$in" .wav)
  "$pelora" -q -r 1.5 "$in" "$work/$name-plain.wav"
  plain=$(seconds "$work/$name-plain.wav")
  row=$(printf '%-10s %8.2f %8.2f' "$name" "$(seconds "$in")" "$plain")
  for level in mild medium strong; do
    "$pelora" -q -r 1.5 --trim-silence "$level" "$in" "$work/$name-$level.wav"
    trimmed=$(seconds "$work/$name-$level.wav")
    row+=$(printf ' %9.2f (%4.1f %%)' "$trimmed" "$(echo "100 * ($plain - $trimmed) / $plain" | bc -l)")
  done
  echo "$row"
done

echo "== sound kept at 1.5x: seconds of 10 ms blocks within 30 dB of the loudest"
sound() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import numpy as np, soundfile as sf
x, rate = sf.read(sys.argv[1], dtype="int16")
b = rate // 100
n = len(x) // b
e = (x[: n * b].astype(np.float64).reshape(n, b) ** 2).mean(axis=1) + 1e-9
print(f"{np.count_nonzero(10 * np.log10(e / e.max()) > -30) / 100:.2f}")
PY
}
printf '%-10s %8s %8s %8s %8s\n' input 1.5x +mild +medium +strong
for in in "${inputs[@]}"; do
  name=$(basename "$in" .wav)
  printf '%-10s %8s %8s %8s %8s\n' "$name" "$(sound "$work/$name-plain.wav")" "$(sound "$work/$name-mild.wav")" \
    "$(sound "$work/$name-medium.wav")" "$(sound "$work/$name-strong.wav")"
done

echo "== how near the cuts come to speech (ratio 1; flite inputs, whose sentence spans are known)"
/usr/bin/python3 bench/listening_cuts.py "$pelora" "$corpus" slt kal16 awb rms

if [ -z "${SKIP_WER:-}" ]; then
  echo "== recognition by pocketsphinx (en-us), LibriVox and flite inputs pooled"
  # shellcheck disable=SC2086
  JOBS=${JOBS:-6} /usr/bin/python3 bench/listening_wer.py "$pelora" "$corpus" "$work/wer" ${RATIOS:-1.25 1.5}
fi

echo "== loudness (FFmpeg ebur128): integrated LUFS / true peak dBTP"
measure() {
  ffmpeg -hide_banner -nostats -i "$1" -filter_complex ebur128=peak=true -f null - 2>&1 |
    awk '/Integrated loudness:/ {s=1} s && /I:/ {i=$2} /True peak:/ {t=1} t && /Peak:/ {p=$2} END {printf "%6.1f / %5.1f", i, p}'
}
sox -R "$work/sample.wav" "$work/quiet.wav" vol 0.03
cp "$corpus/librivox.wav" "$work/middle.wav"
sox -R "$work/gaps.wav" "$work/hot.wav" gain -n -0.1
printf '%-10s %18s %26s %26s\n' input before "--loudness -16 (1.5x)" "--auto-gain -16 (1.5x)"
for name in quiet middle hot; do
  in="$work/$name.wav"
  "$pelora" -q -r 1.5 --loudness -16 "$in" "$work/$name-norm.wav"
  "$pelora" -q -r 1.5 --auto-gain -16 "$in" "$work/$name-agc.wav"
  printf '%-10s %18s %26s %26s\n' "$name" "$(measure "$in")" "$(measure "$work/$name-norm.wav")" \
    "$(measure "$work/$name-agc.wav")"
done

#!/usr/bin/env bash
# Measures what --trim-silence and --loudness do to speech:
#  1. time saved beyond the speed change, on the bundled sample, an espeak-ng
#     recording with long pauses and five LibriVox sentences read in a row;
#  2. that no speech is lost: pocketsphinx's word error rate with and without
#     trimming at the same ratio, beside the spread from nudging the ratio
#     (1.45 and 1.55) as the noise of the measure;
#  3. integrated loudness before and after, on three inputs of different
#     levels, measured by FFmpeg's ebur128 filter (a meter independent of the
#     libebur128 that pelora uses).
# Usage: bench/listening.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scripts/deps.sh espeak-ng sox ffmpeg pocketsphinx pocketsphinx-en-us pocketsphinx-testdata python3
[ -x "$build/bin/pelora" ] || { cmake --preset release >/dev/null && cmake --build --preset release -j 6 >/dev/null; }
pelora=$(realpath "$build/bin/pelora")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
model=/usr/share/pocketsphinx/model/en-us
libri=/usr/share/pocketsphinx/test/data/librivox

# The inputs and their words.
cp examples/speech.wav "$work/sample.wav"
echo "Chapter one. It was a bright, cold day in April, and the clocks were striking thirteen. Pelora changes the speed of recorded speech, while keeping its pitch." >"$work/sample.txt"
espeak-ng -m -v en -s 160 -w "$work/gaps.wav" '<speak>Chapter two. <break time="1500ms"/> The morning was quiet,
 and the house stood still. <break time="2500ms"/> She listened for steps on the stairs. <break time="800ms"/>
 Nothing moved. <break time="3s"/> Then, at last, a soft knock at the door. <break time="1200ms"/>
 Who is it, she asked.</speak>'
echo "Chapter two. The morning was quiet, and the house stood still. She listened for steps on the stairs. Nothing moved. Then, at last, a soft knock at the door. Who is it, she asked." >"$work/gaps.txt"
ids=$(cat "$libri/fileids")
sox $(for i in $ids; do echo "$libri/$i.wav"; done) "$work/librivox.wav"
for i in $ids; do sed -n "s/<s> \(.*\) <\/s> ($i)/\1/p" "$libri/transcription"; done | tr '\n' ' ' >"$work/librivox.txt"

seconds() { soxi -D "$1"; }
recognise() {  # file.wav -> words on stdout
  sox "$1" -r 16000 -c 1 -b 16 "$1.16k.wav"
  pocketsphinx_continuous -infile "$1.16k.wav" -hmm "$model/en-us" -lm "$model/en-us.lm.bin" \
    -dict "$model/cmudict-en-us.dict" -logfn /dev/null 2>/dev/null | tr '\n' ' '
}
wer() {  # reference.txt hypothesis.txt -> percent
  python3 - "$1" "$2" <<'PY'
import re, sys
norm = lambda t: re.sub(r"[^a-z' ]", " ", t.lower()).split()
ref, hyp = (norm(open(p).read()) for p in sys.argv[1:3])
d = list(range(len(hyp) + 1))
for i, r in enumerate(ref, 1):
    prev, d[0] = d[0], i
    for j, h in enumerate(hyp, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
print(f"{100.0 * d[-1] / len(ref):.1f}")
PY
}

echo "== time saved beyond the speed change (ratio 1.5)"
printf '%-10s %8s %10s %24s %24s %24s\n' input input_s "1.5x_s" "mild_s (saved)" "medium_s (saved)" "strong_s (saved)"
jobs=()
for name in sample gaps librivox; do
  in="$work/$name.wav"
  "$pelora" -q -r 1.5 "$in" "$work/$name-plain.wav"
  row=$(printf '%-10s %8.2f %10.2f' "$name" "$(seconds "$in")" "$(seconds "$work/$name-plain.wav")")
  for level in mild medium strong; do
    "$pelora" -q -r 1.5 --trim-silence "$level" "$in" "$work/$name-$level.wav"
    plain=$(seconds "$work/$name-plain.wav")
    trimmed=$(seconds "$work/$name-$level.wav")
    row+=$(printf ' %10.2f (%5.1f %%)     ' "$trimmed" "$(echo "100 * ($plain - $trimmed) / $plain" | bc -l)")
  done
  echo "$row"
done

echo "== sound kept: seconds of 10 ms blocks within 30 dB of the loudest, at 1.5x"
sound() {
  python3 - "$1" <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1])
n, ch, rate = w.getnframes(), w.getnchannels(), w.getframerate()
x = struct.unpack("<%dh" % (n * ch), w.readframes(n))
b = rate // 100
levels = [sum(v * v for v in x[i:i + b * ch]) / (b * ch) + 1e-9 for i in range(0, len(x) - b * ch + 1, b * ch)]
top = max(levels)
print(f"{sum(1 for l in levels if 10 * math.log10(l / top) > -30) / 100:.2f}")
PY
}
printf '%-10s %8s %8s %8s %8s
' input 1.5x +mild +medium +strong
for name in sample gaps librivox; do
  printf '%-10s %8s %8s %8s %8s\n' "$name" "$(sound "$work/$name-plain.wav")" "$(sound "$work/$name-mild.wav")" \
    "$(sound "$work/$name-medium.wav")" "$(sound "$work/$name-strong.wav")"
done

# Recognition of the LibriVox reading (pocketsphinx does not understand
# espeak-ng's voice: it misses most words of it even unchanged). The noise of
# the measure: the same ratio after changes that lose nothing (1 dB quieter,
# 20 ms of silence first) and the ratio nudged by 0.05.
echo "== word error rate on the LibriVox reading by pocketsphinx, percent"
sox "$work/librivox.wav" "$work/librivox-quieter.wav" vol -1dB
sox "$work/librivox.wav" "$work/librivox-later.wav" pad 0.02 0
variants=()
for r in 1.25 1.5; do
  for v in plain quieter later lower higher mild medium strong; do
    in="$work/librivox.wav"; ratio=$r; flags=()
    case $v in
      quieter) in="$work/librivox-quieter.wav" ;;
      later) in="$work/librivox-later.wav" ;;
      lower) ratio=$(echo "$r - 0.05" | bc -l) ;;
      higher) ratio=$(echo "$r + 0.05" | bc -l) ;;
      mild|medium|strong) flags=(--trim-silence "$v") ;;
    esac
    "$pelora" -q -r "$ratio" "${flags[@]}" "$in" "$work/wer-$r-$v.wav"
    variants+=("$work/wer-$r-$v.wav")
  done
done
export -f recognise
export model
printf '%s\n' "${variants[@]}" | xargs -P 6 -I{} bash -c 'recognise "{}" >"{}.hyp"'
printf '%-6s %7s %8s %10s %9s %9s | %7s %8s %8s\n' ratio plain "-1 dB" "+20 ms" "r-0.05" "r+0.05" mild medium strong
for r in 1.25 1.5; do
  row=$(printf '%-6s' "$r")
  for v in plain quieter later lower higher mild medium strong; do
    [ "$v" = mild ] && row+=" |"
    row+=$(printf ' %8s' "$(wer "$work/librivox.txt" "$work/wer-$r-$v.wav.hyp")")
  done
  echo "$row"
done

echo "== loudness (FFmpeg ebur128): integrated LUFS / true peak dBTP"
measure() {
  ffmpeg -hide_banner -nostats -i "$1" -filter_complex ebur128=peak=true -f null - 2>&1 |
    awk '/Integrated loudness:/ {s=1} s && /I:/ {i=$2} /True peak:/ {t=1} t && /Peak:/ {p=$2} END {printf "%6.1f / %5.1f", i, p}'
}
sox "$work/sample.wav" "$work/quiet.wav" vol 0.03
sox "$work/librivox.wav" "$work/middle.wav" vol 1.0
sox "$work/gaps.wav" "$work/hot.wav" gain -n -0.1
printf '%-10s %18s %26s %26s\n' input before "--loudness -16 (1.5x)" "--auto-gain -16 (1.5x)"
for name in quiet middle hot; do
  in="$work/$name.wav"
  "$pelora" -q -r 1.5 --loudness -16 "$in" "$work/$name-norm.wav"
  "$pelora" -q -r 1.5 --auto-gain -16 "$in" "$work/$name-agc.wav"
  printf '%-10s %18s %26s %26s\n' "$name" "$(measure "$in")" "$(measure "$work/$name-norm.wav")" "$(measure "$work/$name-agc.wav")"
done

#!/usr/bin/python3
"""How near pelora's pause cuts come to speech, on recordings whose speech spans are known.

    listening_cuts.py PELORA CORPUS VOICE...

CORPUS/VOICE.wav is the recording and CORPUS/VOICE.spans its sentences'
spans in seconds (first and last sample above -54 dBFS, one "start end" a
line). Each --trim-silence strength runs at ratio 1, where everything it keeps
comes out bit for bit, so the removed stretches can be found exactly. Prints
the nearest any cut comes to the end of the speech before it and to the start
of the speech after it (negative: speech was removed).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf


def removed(x, y, rate):
    """The stretches of x missing from y, as (start, end) seconds; a join's crossfade counts as removed."""
    fade = int(round(0.02 * rate))
    probe = 200
    i = o = 0
    out = []
    while True:
        n = min(len(x) - i, len(y) - o)
        diff = np.nonzero(x[i:i + n] != y[o:o + n])[0]
        if len(diff) == 0:
            return out
        i, o = i + diff[0], o + diff[0]
        resume = y[o + fade:o + fade + probe]
        if len(resume) < probe:
            out.append((i / rate, len(x) / rate))
            return out
        hits = np.nonzero(x[i:len(x) - probe] == resume[0])[0]
        at = next((i + h for h in hits if np.array_equal(x[i + h:i + h + probe], resume)), None)
        if at is None:
            raise RuntimeError(f"the output does not go on from the input at {o / rate:.2f} s")
        out.append((i / rate, (at - fade) / rate))
        i, o = at, o + fade


def main():
    pelora, corpus = sys.argv[1:3]
    print(f"{'voice':<7}{'strength':<9}{'cuts':>5}{'after speech':>14}{'before speech':>15}")
    for voice in sys.argv[3:]:
        x, rate = sf.read(f"{corpus}/{voice}.wav", dtype="int16")
        spans = [tuple(map(float, line.split())) for line in open(f"{corpus}/{voice}.spans")]
        for strength in ["mild", "medium", "strong"]:
            with tempfile.TemporaryDirectory() as work:
                out = os.path.join(work, "out.wav")
                subprocess.run([pelora, "-q", "-r", "1", "--trim-silence", strength, f"{corpus}/{voice}.wav", out],
                               check=True)
                y, _ = sf.read(out, dtype="int16")
            cuts = removed(x, y, rate)
            after = min(a - max((e for s, e in spans if s < a), default=-1e9) for a, _ in cuts)
            before = min(min((s for s, _ in spans if s > a), default=1e9) - b for a, b in cuts)
            print(f"{voice:<7}{strength:<9}{len(cuts):>5}{after:>12.3f} s{before:>13.3f} s")


if __name__ == "__main__":
    main()

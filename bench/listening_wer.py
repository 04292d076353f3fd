#!/usr/bin/python3
"""Word errors of pocketsphinx on pelora's output, with and without pause trimming.

    listening_wer.py PELORA CORPUS WORK RATIO...

CORPUS holds NAME.wav (16 kHz mono) and NAME.txt (its words) for each input,
and CORPUS/oracle/NAME.wav, the same recording built with every pause it was
given already cut to 0.3 s (nothing of the speech touched). For each input and
ratio the output is recognised plain; after changes that lose nothing (1 and
2 dB quieter, 20 and 50 ms of silence first, hiss at -80 dBFS, the ratio moved
by 0.02 either way), which show the noise of the measure; from the oracle
recording; and with --trim-silence mild, medium and strong.

Two recognitions of each: the whole file at once (pocketsphinx_continuous,
whose voice detector ends an utterance after 0.5 s of silence, so shortened
pauses join sentences into one utterance), and sentence by sentence (the
output cut in the middle of every silence of 0.15 s or more, judged against
the file's own levels, each piece decoded on its own by pocketsphinx_batch).
Prints pooled word error rates and per-input word errors.
"""
import concurrent.futures as cf
import os
import re
import subprocess
import sys

import numpy as np
import soundfile as sf

MODEL = "/usr/share/pocketsphinx/model/en-us"
DECODER = ["-hmm", f"{MODEL}/en-us", "-lm", f"{MODEL}/en-us.lm.bin", "-dict", f"{MODEL}/cmudict-en-us.dict",
           "-logfn", "/dev/null"]
NOISE = ["plain", "-1 dB", "-2 dB", "+20 ms", "+50 ms", "hiss", "r-0.02", "r+0.02"]
TRIMS = ["mild", "medium", "strong"]
COLUMNS = NOISE + ["oracle"] + TRIMS


def sh(*args):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True).stdout


def words(text):
    return re.sub(r"[^a-z' ]", " ", text.lower()).split()


def errors(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[-1]


def whole(wav):
    return sh("pocketsphinx_continuous", "-infile", wav, *DECODER)


def by_sentence(wav, work):
    x, rate = sf.read(wav, dtype="int16")
    b = rate // 100
    n = len(x) // b
    energy = (x[: n * b].astype(np.float64).reshape(n, b) ** 2).mean(axis=1)
    level = 10 * np.log10(np.convolve(energy, np.ones(3) / 3, mode="same") + 1e-3)
    floor, loud = np.percentile(level, 5), np.percentile(level, 95)
    quiet = level < floor + 0.25 * (loud - floor)
    cuts, i = [0], 0
    while i < n:
        j = i
        while j < n and quiet[j]:
            j += 1
        if j - i >= 15 and i > 0 and j < n:
            cuts.append((i + j) // 2 * b)
        i = max(j, i + 1)
    cuts.append(len(x))
    os.makedirs(work, exist_ok=True)
    names = []
    for k, (a, z) in enumerate(zip(cuts[:-1], cuts[1:])):
        names.append(f"s{k:04d}")
        sf.write(f"{work}/{names[-1]}.wav", x[a:z], rate, subtype="PCM_16")
    with open(f"{work}/list.ctl", "w") as ctl:
        ctl.write("\n".join(names) + "\n")
    sh("pocketsphinx_batch", "-adcin", "yes", "-cepdir", work, "-cepext", ".wav", "-ctl", f"{work}/list.ctl",
       "-hyp", f"{work}/hyp", *DECODER)
    with open(f"{work}/hyp") as hyp:
        return " ".join(line.rsplit("(", 1)[0] for line in hyp)


def main():
    pelora, corpus, work = sys.argv[1:4]
    ratios = sys.argv[4:]
    # COLUMNS_ONLY="mild medium strong" measures only those (the others do not depend on the pause stage).
    columns = os.environ.get("COLUMNS_ONLY", "").split() or COLUMNS
    names = sorted(f[:-4] for f in os.listdir(corpus) if f.endswith(".wav"))
    os.makedirs(work, exist_ok=True)
    changed = {"-1 dB": ["vol", "-1dB"], "-2 dB": ["vol", "-2dB"], "+20 ms": ["pad", "0.02", "0"],
               "+50 ms": ["pad", "0.05", "0"]}
    for name in names:
        src = f"{corpus}/{name}.wav"
        for tag, effect in changed.items():
            sh("sox", "-R", src, f"{work}/{name}{tag}.wav", *effect)
        seconds = sh("soxi", "-D", src).strip()
        sh("sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", f"{work}/{name}-hiss-only.wav", "synth", seconds,
           "whitenoise", "gain", "-80")
        sh("sox", "-R", "-m", src, f"{work}/{name}-hiss-only.wav", f"{work}/{name}hiss.wav")

    def job(name, ratio, column):
        src, r, flags = f"{corpus}/{name}.wav", float(ratio), []
        if column in changed or column == "hiss":
            src = f"{work}/{name}{column}.wav"
        elif column == "oracle":
            src = f"{corpus}/oracle/{name}.wav"
        elif column.startswith("r"):
            r += float(column[1:])
        elif column in TRIMS:
            flags = ["--trim-silence", column]
        out = f"{work}/{name}-{ratio}-{column.replace(' ', '')}.wav"
        sh(pelora, "-q", "-r", f"{r:g}", *flags, src, out)
        return out

    outputs = {}
    with cf.ThreadPoolExecutor(int(os.environ.get("JOBS", "6"))) as pool:
        made = {pool.submit(job, n, r, c): (n, r, c) for n in names for r in ratios for c in columns}
        for future in cf.as_completed(made):
            outputs[made[future]] = future.result()
        heard = {}
        for key, wav in outputs.items():
            heard[key + ("whole",)] = pool.submit(whole, wav)
            heard[key + ("sentences",)] = pool.submit(by_sentence, wav, wav[:-4] + ".pieces")
        heard = {key: future.result() for key, future in heard.items()}

    refs = {n: words(open(f"{corpus}/{n}.txt").read()) for n in names}
    total = sum(len(r) for r in refs.values())
    for mode, what in [("whole", "the whole file at once"), ("sentences", "sentence by sentence")]:
        for ratio in ratios:
            counts = {c: {n: errors(refs[n], words(heard[(n, ratio, c, mode)])) for n in names} for c in columns}
            pooled = {c: 100.0 * sum(counts[c].values()) / total for c in columns}
            print(f"== ratio {ratio}, recognised {what}: word error rate, {total} words")
            if columns == COLUMNS:
                band = [pooled[c] for c in NOISE]
                print(f"   plain {pooled['plain']:.1f}; without loss {min(band):.1f} to {max(band):.1f} "
                      f"(mean {np.mean(band):.1f}, sd {np.std(band, ddof=1):.1f}); oracle pauses "
                      f"{pooled['oracle']:.1f}; " + "; ".join(f"{t} {pooled[t]:.1f}" for t in TRIMS))
            else:
                print("   " + "; ".join(f"{c} {pooled[c]:.1f}" for c in columns))
            print("   word errors:" + "".join(f"{c:>9}" for c in columns))
            for n in names:
                print(f"   {n:<11}" + "".join(f"{counts[c][n]:>9}" for c in columns) + f"  of {len(refs[n])}")


if __name__ == "__main__":
    main()

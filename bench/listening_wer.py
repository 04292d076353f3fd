#!/usr/bin/python3
"""Word errors of pocketsphinx on pelora's output, with and without pause trimming.

    listening_wer.py PELORA CORPUS WORK RATIO...

CORPUS holds NAME.wav (16 kHz mono) and NAME.txt (its words) for each input,
and CORPUS/oracle/NAME.wav, the same recording built with every pause it was
given already cut to 0.3 s (nothing of the speech touched).

One recognition of a file is one draw: moving the input by a few milliseconds
or a decibel, which loses nothing, moves pocketsphinx's errors on an input by
ten words or more. So every way of making the output (plain; with
--trim-silence mild, medium and strong; with ORACLE=1 also from the oracle
recording) is recognised after each of six changes that lose nothing (none, 1
dB quieter, 20 ms of silence first, hiss at -80 dBFS, the ratio moved by 0.02
either way), and the six pooled word error rates of each are compared: their
mean, spread and range, and each mean's distance from the plain one in
standard errors (within 2: within the noise of the measure).

The decoder runs without its second and third passes (-fwdflat no -bestpath
no), which halves its time and treats every output alike. Recognition is
sentence by sentence: the output is cut in the middle of every
silence of 0.15 s or more (judged against the file's own levels) and each piece
is decoded on its own by pocketsphinx_batch. MODES="sentences whole" adds the
whole file at once (pocketsphinx_continuous), whose voice detector ends an
utterance after 0.5 s of silence, so there the length of a pause itself moves
the rate (the oracle shows it).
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
           "-logfn", "/dev/null", "-fwdflat", "no", "-bestpath", "no"]
CHANGES = ["none", "-1 dB", "+20 ms", "hiss", "r-0.02", "r+0.02"]
WAYS = ["plain", "mild", "medium", "strong"] + (["oracle"] if os.environ.get("ORACLE") else [])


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
    modes = os.environ.get("MODES", "sentences").split()
    names = sorted(f[:-4] for f in os.listdir(corpus) if f.endswith(".wav"))
    os.makedirs(work, exist_ok=True)
    effects = {"-1 dB": ["vol", "-1dB"], "+20 ms": ["pad", "0.02", "0"]}
    for name in names:
        for way, src in [("plain", f"{corpus}/{name}.wav"), ("oracle", f"{corpus}/oracle/{name}.wav")][:1 + ("oracle" in WAYS)]:
            for tag, effect in effects.items():
                sh("sox", "-R", src, f"{work}/{name}-{way}{tag}.wav", *effect)
            seconds = sh("soxi", "-D", src).strip()
            sh("sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", f"{work}/{name}-{way}-hiss-only.wav",
               "synth", seconds, "whitenoise", "gain", "-80")
            sh("sox", "-R", "-m", src, f"{work}/{name}-{way}-hiss-only.wav", f"{work}/{name}-{way}hiss.wav")

    def job(name, ratio, way, change):
        base = "oracle" if way == "oracle" else "plain"
        src = f"{corpus}/oracle/{name}.wav" if way == "oracle" else f"{corpus}/{name}.wav"
        r, flags = float(ratio), ([] if way in ("plain", "oracle") else ["--trim-silence", way])
        if change in effects or change == "hiss":
            src = f"{work}/{name}-{base}{change}.wav"
        elif change.startswith("r"):
            r += float(change[1:])
        out = f"{work}/{name}-{ratio}-{way}-{change.replace(' ', '')}.wav"
        sh(pelora, "-q", "-r", f"{r:g}", *flags, src, out)
        return out

    keys = [(n, r, w, c) for n in names for r in ratios for w in WAYS for c in CHANGES]
    with cf.ThreadPoolExecutor(int(os.environ.get("JOBS", "6"))) as pool:
        outputs = dict(zip(keys, pool.map(lambda k: job(*k), keys)))
        heard = {}
        for key, wav in outputs.items():
            if "whole" in modes:
                heard[key + ("whole",)] = pool.submit(whole, wav)
            if "sentences" in modes:
                heard[key + ("sentences",)] = pool.submit(by_sentence, wav, wav[:-4] + ".pieces")
        heard = {key: future.result() for key, future in heard.items()}

    refs = {n: words(open(f"{corpus}/{n}.txt").read()) for n in names}
    total = sum(len(r) for r in refs.values())
    what = {"whole": "the whole file at once", "sentences": "sentence by sentence"}
    for mode in modes:
        for ratio in ratios:
            count = {(w, c, n): errors(refs[n], words(heard[(n, ratio, w, c, mode)]))
                     for w in WAYS for c in CHANGES for n in names}
            rates = {w: np.array([100.0 * sum(count[(w, c, n)] for n in names) / total for c in CHANGES])
                     for w in WAYS}
            print(f"== ratio {ratio}, recognised {what[mode]}: word error rate over {len(CHANGES)} lossless "
                  f"changes, {total} words")
            print(f"   {'':8} {'mean':>6} {'sd':>5} {'min':>6} {'max':>6} {'vs plain':>10}")
            plain = rates["plain"]
            for w in WAYS:
                x = rates[w]
                se = np.sqrt(x.var(ddof=1) / len(x) + plain.var(ddof=1) / len(plain))
                versus = "" if w == "plain" else f"{(x.mean() - plain.mean()) / se:+.1f} se"
                print(f"   {w:8} {x.mean():6.2f} {x.std(ddof=1):5.2f} {x.min():6.1f} {x.max():6.1f} {versus:>10}")
            print("   word errors, mean over the changes (min-max):")
            for n in names:
                cells = []
                for w in WAYS:
                    e = [count[(w, c, n)] for c in CHANGES]
                    cells.append(f"{w} {np.mean(e):.1f} ({min(e)}-{max(e)})")
                print(f"   {n:<9} " + "; ".join(cells) + f"  of {len(refs[n])}")


if __name__ == "__main__":
    main()

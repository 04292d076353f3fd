#!/usr/bin/python3
"""Draws docs/figures/waveform.png: the bundled sample and the tool's output
at 1.5 times the speed, on one time axis.

Usage: docs/figures/waveform.py [path/to/pelora]   (default build/release/bin/pelora)
Needs Debian's python3-matplotlib and python3-numpy.
"""
import os
import subprocess
import sys
import tempfile
import wave

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

RATIO = 1.5
here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(os.path.dirname(here))
tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "build", "release", "bin", "pelora")
sample = os.path.join(repo, "examples", "speech.wav")


def samples(path):
    with wave.open(path) as w:
        data = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
        return data, w.getframerate()


with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "faster.wav")
    subprocess.run([tool, "-q", "-r", str(RATIO), sample, out], check=True)
    before, rate = samples(sample)
    after, _ = samples(out)

fig, axes = plt.subplots(2, 1, figsize=(9, 3.2), sharex=True, sharey=True)
for ax, data, title in ((axes[0], before, "examples/speech.wav"),
                        (axes[1], after, f"pelora -r {RATIO}: the same words, the same pitch, in 2/3 of the time")):
    t = numpy.arange(len(data)) / rate
    ax.plot(t, data, linewidth=0.3, color="#1f4e79")
    ax.set_title(title, fontsize=9, loc="left")
    ax.set_ylim(-1, 1)
    ax.set_yticks([])
    ax.spines[["top", "right", "left"]].set_visible(False)
axes[1].set_xlabel("seconds")
axes[1].set_xlim(0, len(before) / rate)
fig.tight_layout()
fig.savefig(os.path.join(here, "waveform.png"), dpi=110, metadata={"Software": None})

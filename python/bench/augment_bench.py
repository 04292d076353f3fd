#!/usr/bin/python3
"""Times corpus speed perturbation: pelora-augment (one process, its local
process pool, an already running LocalCluster) beside `sox tempo` and the
pelora tool run through `xargs -P`, then pelora.tempo() on a thread pool.

    python/bench/augment_bench.py [--files 1000] [--repeat 3] [--work DIR]

Needs pelora importable (build/python-venv/bin/python3 after
scripts/test-python.sh, or an installed module), sox, and the pelora tool
(PELORA_TOOL, default build/release/bin/pelora). Prints Markdown tables;
each figure is the best of --repeat runs, wall-clock, start-up included.
"""

import argparse
import hashlib
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy
import soundfile

import pelora

ROOT = Path(__file__).resolve().parents[2]
RATIOS = (0.9, 1.1)


def make_corpus(folder: Path, count: int) -> list:
    """count clips of 1 to 3 s cut from the bundled speech, 16-bit mono WAV."""
    speech, rate = soundfile.read(ROOT / "examples" / "speech.wav", dtype="int16")
    rng = numpy.random.default_rng(1)
    folder.mkdir(parents=True, exist_ok=True)
    files = []
    for i in range(count):
        length = int(rng.integers(rate, 3 * rate))
        start = int(rng.integers(0, len(speech) - length))
        path = folder / f"utt{i:05d}.wav"
        soundfile.write(path, speech[start:start + length], rate, subtype="PCM_16")
        files.append(path)
    return files


def best_of(repeat, run, clean):
    times = []
    for _ in range(repeat):
        clean()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--work", type=Path)
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    load_before = os.getloadavg()[0]
    tool = Path(os.environ.get("PELORA_TOOL", ROOT / "build" / "release" / "bin" / "pelora"))
    work = args.work or Path(tempfile.mkdtemp(prefix="pelora-bench-"))
    files = make_corpus(work / "corpus", args.files)
    listing = work / "files.txt"
    listing.write_text("".join(f"{f}\n" for f in files))
    out = work / "out"
    outputs = len(files) * len(RATIOS)
    ratios = ",".join(map(str, RATIOS))
    seconds = sum(soundfile.info(f).duration for f in files)

    def clean():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)

    def augment(*extra):
        command = [sys.executable, "-m", "pelora.augment", str(listing), "--ratios", ratios,
                   "--out", str(out), "-q", *extra]
        return lambda: subprocess.run(command, check=True)

    def through_xargs(make_command):
        jobs = "".join(f"{f}\0{out / f'sp{r}-{f.name}'}\0{r}\0" for f in files for r in RATIOS)
        command = ["xargs", "-0", "-n", "3", "-P", str(cores), "sh", "-c", make_command, "sh"]
        return lambda: subprocess.run(command, input=jobs.encode(), check=True)

    def digest():
        return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in out.glob("sp*")}

    rows = []
    outputs_of = {}
    rows.append(("pelora-augment --serial (1 process)",
                 best_of(args.repeat, augment("--serial"), clean)))
    outputs_of["serial"] = digest()
    rows.append((f"pelora-augment, local pool of {cores} processes",
                 best_of(args.repeat, augment("--workers", str(cores)), clean)))
    outputs_of["pool"] = digest()
    from distributed import LocalCluster

    with LocalCluster(n_workers=cores, threads_per_worker=1, dashboard_address=None,
                      silence_logs=logging.CRITICAL) as cluster:
        rows.append((f"pelora-augment --scheduler, running LocalCluster of {cores} workers",
                     best_of(args.repeat, augment("--scheduler", cluster.scheduler_address), clean)))
        outputs_of["cluster"] = digest()
    if shutil.which("sox"):
        rows.append((f"sox tempo through xargs -P {cores}",
                     best_of(args.repeat, through_xargs('sox "$1" "$2" tempo "$3"'), clean)))
    if tool.exists():
        rows.append((f"pelora tool through xargs -P {cores}",
                     best_of(args.repeat, through_xargs(f'"{tool}" -q -r "$3" "$1" "$2"'), clean)))
        outputs_of["tool"] = digest()

    print(f"load average before: {load_before:.1f}")
    print(f"{len(files)} files, {seconds:.0f} s of 22,050 Hz 16-bit mono speech, ratios {ratios}: "
          f"{outputs} output files; {cores} cores\n")
    print("| run | time (s) | output files per second |\n|---|---:|---:|")
    for name, took in rows:
        print(f"| {name} | {took:.2f} | {outputs / took:,.0f} |")
    first = outputs_of["serial"]
    same = [name for name, found in outputs_of.items() if found == first and len(found) == outputs]
    print(f"\nbyte-identical to the --serial run's {len(first)} files: {', '.join(same)}")

    # pelora.tempo() on a thread pool, the audio already in memory: the clips,
    # then 60-second recordings, where the per-call cost matters less.
    clips = [soundfile.read(f, dtype="int16")[0] for f in files]
    speech = soundfile.read(ROOT / "examples" / "speech.wav", dtype="int16")[0]
    long = [numpy.roll(numpy.tile(speech, 6), 997 * i) for i in range(60)]
    for title, inputs in ((f"the {len(clips)} clips", clips), (f"{len(long)} recordings of 60 s", long)):
        jobs = [(clip, ratio) for clip in inputs for ratio in RATIOS]
        print(f"\n| pelora.tempo() threads, {title} | time (s) | files per second | speed-up |")
        print("|---:|---:|---:|---:|")
        single = None
        for threads in sorted({1, min(4, cores), cores}):
            with ThreadPoolExecutor(threads) as pool:
                took = best_of(args.repeat,
                               lambda: list(pool.map(lambda j: pelora.tempo(j[0], 22050, j[1]), jobs)),
                               lambda: None)
            single = single or took
            print(f"| {threads} | {took:.3f} | {len(jobs) / took:,.0f} | {single / took:.1f} |")
    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

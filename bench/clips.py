#!/usr/bin/python3
"""Corpora of short clips: pelora's batch mode (`pelora -o DIR -j N`),
pelora-augment (--serial, its default, a local pool) and pelora.tempo() on
threads, beside `sox tempo` through `xargs -P`, in one run.

    bench/clips.py [--files 12000] [--seconds 3] [--repeat 1] [--work DIR]

Run through bench/clips.sh, which builds the tool and the Python module.
Needs pelora importable, sox, and the tool (PELORA_TOOL, default
build/release/bin/pelora). Every figure is the best of --repeat runs, wall
clock, process start-up included; each row carries the load average at its
end, and the first table the machine's own speed-up on work that shares
nothing, which says how many of the cores the run could have. The clips'
table ends with copies of the clips to the outputs' names (processes, and
cp through xargs -P): what writing that many files costs the folder and the
page cache, with no conversion, the ceiling of any tool. The
pelora.tempo() tables end with sha256 on threads for as long as one call
takes: any call that lets go of the GIL for that long scales no further.
"""

import argparse
import hashlib
import multiprocessing
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy
import soundfile

import pelora

ROOT = Path(__file__).resolve().parents[1]
RATIOS = (0.9, 1.1)
RATE = 22050


def load() -> str:
    return "%.1f" % os.getloadavg()[0]


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def make_corpus(folder: Path, count: int, seconds: float) -> list:
    """count clips of `seconds` cut from the bundled speech at random
    places, 16-bit mono WAV at 22,050 Hz."""
    speech, rate = soundfile.read(ROOT / "examples" / "speech.wav", dtype="int16")
    assert rate == RATE
    length = int(seconds * rate)
    rng = numpy.random.default_rng(1)
    folder.mkdir(parents=True, exist_ok=True)
    files = []
    for i in range(count):
        start = int(rng.integers(0, len(speech) - length))
        path = folder / f"utt{i:05d}.wav"
        soundfile.write(path, speech[start:start + length], rate, subtype="PCM_16")
        files.append(path)
    return files


def copy_each(pairs) -> None:
    for source, target in pairs:
        shutil.copyfile(source, target)


def write_each(jobs) -> None:
    """Writes each (size, target) as pelora writes an output: an unnamed
    file in the target's folder, one write, then linked under its name."""
    block = b"\x5a" * max(size for size, _ in jobs)
    # A folder descriptor makes os.link call linkat, which follows /proc's link.
    root = os.open("/", os.O_RDONLY)
    for size, target in jobs:
        try:
            fd = os.open(os.path.dirname(target), os.O_TMPFILE | os.O_WRONLY, 0o644)
        except (AttributeError, OSError):
            fd = None
        if fd is None:
            with open(target, "wb") as file:
                file.write(block[:size])
            continue
        try:
            os.write(fd, block[:size])
            os.link(f"/proc/self/fd/{fd}", target, src_dir_fd=root)
        finally:
            os.close(fd)
    os.close(root)


def best_of(repeat, run, clean=lambda: None):
    times = []
    for _ in range(repeat):
        clean()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def on_threads(threads: int, jobs, work) -> float:
    """Seconds for `threads` threads sharing `jobs`, each taking the next."""
    taken = iter(jobs)
    lock = threading.Lock()

    def loop():
        while True:
            with lock:
                job = next(taken, None)
            if job is None:
                return
            work(job)

    pool = [threading.Thread(target=loop) for _ in range(threads)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return time.perf_counter() - start


class Table:
    def __init__(self, title, unit):
        self.title, self.unit, self.rows = title, unit, []

    def add(self, name, count, seconds, base=None, at=None):
        self.rows.append((name, seconds, count / seconds, base, at or load()))
        return count / seconds

    def print(self):
        print(f"\n| {self.title} | time (s) | {self.unit} per second | speed-up | load |")
        print("|---|---:|---:|---:|---:|")
        for name, seconds, rate, base, at in self.rows:
            ratio = f"{rate / base:.1f}" if base else ""
            print(f"| {name} | {seconds:.2f} | {rate:,.0f} | {ratio} | {at} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=12000)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--small", type=int, default=200, help="the small corpus for the default mode's choice")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--work", type=Path)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    tool = Path(os.environ.get("PELORA_TOOL", ROOT / "build" / "release" / "bin" / "pelora"))
    work = args.work or Path(tempfile.mkdtemp(prefix="pelora-clips-"))
    print(f"{cores} cores for this run ({os.cpu_count()} online), {cpu_model()}")
    print(f"pelora {pelora.__version__}; {shutil.which('sox') and subprocess.run(['sox', '--version'], capture_output=True, text=True).stdout.strip()}")

    # The machine's share for this run: threads hashing 1 MB buffers (the GIL
    # let go, nothing shared) against one thread.
    block = b"\x5a" * (1 << 20)
    hashes = range(60 * cores)
    capacity = Table("machine: sha256 of 1 MB on threads", "hashes")
    single = capacity.add("1 thread", len(hashes), on_threads(1, hashes, lambda _: hashlib.sha256(block).digest()))
    machine = capacity.add(f"{cores} threads", len(hashes),
                           on_threads(cores, hashes, lambda _: hashlib.sha256(block).digest()), single) / single
    capacity.print()

    files = make_corpus(work / "corpus", args.files, args.seconds)
    small = files[:args.small]
    outputs = len(files) * len(RATIOS)
    out = work / "out"

    def clean():
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        # Each row starts with nothing waiting to be written: the corpus's or
        # the last row's write-back would otherwise slow whatever runs next.
        os.sync()

    def listing(chosen):
        path = work / f"files-{len(chosen)}.txt"
        path.write_text("".join(f"{f}\n" for f in chosen))
        return path

    def augment(chosen, *extra):
        command = [sys.executable, "-m", "pelora.augment", str(listing(chosen)),
                   "--ratios", ",".join(map(str, RATIOS)), "--out", str(out), "-q", *extra]
        return lambda: subprocess.run(command, check=True)

    def tool_batch(jobs):
        def run():
            for ratio in RATIOS:
                subprocess.run([str(tool), "-q", "-r", str(ratio), "-j", str(jobs), "-o", str(out / str(ratio)),
                                *map(str, files)], check=True)
        return run

    def through_xargs(command):
        jobs = "".join(f"{f}\0{out / f'sp{r}-{f.name}'}\0{r}\0" for f in files for r in RATIOS)
        line = ["xargs", "-0", "-n", "3", "-P", str(cores), "sh", "-c", command, "sh"]
        return lambda: subprocess.run(line, input=jobs.encode(), check=True)

    def copying(processes):
        """Each clip copied to its outputs' names by `processes` processes:
        the folder and the page cache's own cost of that many files, no
        conversion (the ceiling of any tool that writes them)."""
        pairs = [(str(f), str(out / f"sp{r}-{f.name}")) for f in files for r in RATIOS]
        chunks = [pairs[i:i + 64] for i in range(0, len(pairs), 64)]

        def run():
            with multiprocessing.get_context("fork").Pool(processes) as pool:
                pool.map(copy_each, chunks, chunksize=1)
        return run

    def writing(processes):
        """Files of the outputs' sizes written under their names by
        `processes` processes, as pelora writes them, with no reading and no
        conversion: what the folder, the page cache and the disk's write-back
        allow any tool."""
        jobs = [(44 + round((f.stat().st_size - 44) / r), str(out / f"sp{r}-{f.name}")) for f in files for r in RATIOS]
        chunks = [jobs[i:i + 64] for i in range(0, len(jobs), 64)]

        def run():
            with multiprocessing.get_context("fork").Pool(processes) as pool:
                pool.map(write_each, chunks, chunksize=1)
        return run

    def made():
        return sum(1 for _ in out.rglob("*.wav"))

    def digest():
        return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in out.glob("sp*.wav")}

    print(f"\ncorpus: {len(files)} clips of {args.seconds:g} s, 22,050 Hz 16-bit mono WAV; ratios "
          f"{', '.join(map(str, RATIOS))}: {outputs} outputs")

    checks = {}

    def rounds(title, count, plan):
        """Runs every (name, run, base name, check key) of plan once a round,
        --repeat rounds, so that a change of load meets every row alike; the
        best of each row goes into the table."""
        best, loads = {}, {}
        for _ in range(args.repeat):
            for name, run, _, key in plan:
                took = best_of(1, run, clean)
                if made() != count:
                    raise SystemExit(f"{name}: {made()} of {count} outputs")
                if key:
                    checks[key] = digest()
                if took <= best.get(name, took):
                    best[name], loads[name] = took, load()
        table = Table(title, "outputs")
        rates = {}
        for name, _, base, _ in plan:
            rates[name] = table.add(name, count, best[name], rates.get(base), loads[name])
        table.print()
        return rates

    tool_one, tool_all = "pelora -o DIR -j 1", f"pelora -o DIR -j {cores}"
    serial, default = "pelora-augment --serial", "pelora-augment (default)"
    sox = f"sox tempo, xargs -P {cores}"
    rates = rounds(f"{len(files)} clips, {outputs} outputs", outputs, [
        (tool_one, tool_batch(1), None, None),
        (tool_all, tool_batch(cores), tool_one, None),
        (serial, augment(files, "--serial"), None, "serial"),
        (default, augment(files), serial, "default"),
        (f"pelora-augment --workers {cores}", augment(files, "--workers", str(cores)), serial, "workers"),
        (sox, through_xargs('sox "$1" "$2" tempo "$3"'), None, None),
        (f"pelora (one file each), xargs -P {cores}", through_xargs(f'"{tool}" -q -r "$3" "$1" "$2"'), sox, None),
        ("copy, no conversion: 1 process", copying(1), None, None),
        (f"copy, no conversion: {cores} processes", copying(cores), "copy, no conversion: 1 process", None),
        (f"cp, xargs -P {cores}", through_xargs('cp "$1" "$2"'), sox, None),
        ("write only: 1 process", writing(1), None, None),
        (f"write only: {cores} processes", writing(cores), "write only: 1 process", None),
    ])
    copy_one, copy_all = rates["copy, no conversion: 1 process"], rates[f"copy, no conversion: {cores} processes"]
    cp = rates[f"cp, xargs -P {cores}"]
    print(f"\nceiling: {cores} threads that share nothing ran {machine:.1f}x one (sha256, the first table); copying "
          f"the clips to the outputs' names, no conversion, {copy_all / copy_one:.1f}x one process "
          f"({copy_all:,.0f}/s); cp through xargs -P {cores} {cp:,.0f}/s, {cp / rates[sox]:.1f}x sox tempo; "
          f"only writing files of the outputs' sizes, {rates[f'write only: {cores} processes']:,.0f}/s on {cores} "
          f"processes, {rates[f'write only: {cores} processes'] / rates['write only: 1 process']:.1f}x one. "
          f"pelora -o DIR -j {cores}: {rates[tool_all] / rates[tool_one]:.1f}x -j 1")
    best_augment = max(rate for name, rate in rates.items() if name.startswith("pelora-augment"))
    print(f"\nover sox tempo through xargs: pelora -o {rates[tool_all] / rates[sox]:.1f}x, "
          f"pelora-augment {best_augment / rates[sox]:.1f}x")
    same = [name for name, found in checks.items() if found == checks["serial"] and len(found) == outputs]
    print(f"pelora-augment runs byte-identical to --serial: {', '.join(same)}")

    small_outputs = len(small) * len(RATIOS)
    rounds(f"{len(small)} clips, {small_outputs} outputs", small_outputs, [
        (serial, augment(small, "--serial"), None, None),
        (default, augment(small), serial, None),
    ])

    # pelora.tempo() from threads, the audio already in memory: the whole
    # corpus, then 60-second recordings, where the cost of a call matters
    # less; enough calls that each of the threads makes dozens or more,
    # so that starting them and the last calls' uneven end weigh little.
    clips = [soundfile.read(f, dtype="int16")[0] for f in files]
    speech = soundfile.read(ROOT / "examples" / "speech.wav", dtype="int16")[0]
    reps = -(-60 * RATE // len(speech))
    long = [numpy.roll(numpy.tile(speech, reps)[:60 * RATE], 997 * i) for i in range(16 * cores)]
    for title, inputs in ((f"pelora.tempo() threads, {len(clips)} clips of {args.seconds:g} s", clips),
                          (f"pelora.tempo() threads, {len(long)} recordings of 60 s", long)):
        jobs = [(clip, ratio) for clip in inputs for ratio in RATIOS]
        table = Table(title, "calls")
        base = None
        for threads in sorted({1, min(4, cores), cores}):
            took = best_of(args.repeat, lambda: on_threads(threads, jobs, lambda j: pelora.tempo(j[0], RATE, j[1])))
            rate = table.add(f"{threads} thread{'s' if threads > 1 else ''}", len(jobs), took, base)
            base = base or rate
        with ThreadPoolExecutor(cores) as pool:
            took = best_of(args.repeat, lambda: list(pool.map(lambda j: pelora.tempo(j[0], RATE, j[1]), jobs)))
        table.add(f"ThreadPoolExecutor({cores}).map", len(jobs), took, base)
        # The interpreter's own ceiling for calls of this length: sha256 lets
        # go of the GIL as tempo does, on a buffer it hashes in the time one
        # call took on one thread.
        hashed = max(4096, int(len(block) * single / base))
        part = b"\x5a" * hashed
        digests = range(len(jobs))
        alone = None
        for threads in (1, cores):
            took = best_of(args.repeat, lambda: on_threads(threads, digests, lambda _: hashlib.sha256(part).digest()))
            rate = table.add(f"sha256 of {hashed // 1000} KB (a call's time), {threads} thread{'s' if threads > 1 else ''}",
                             len(digests), took, alone)
            alone = alone or rate
        with ThreadPoolExecutor(cores) as pool:
            took = best_of(args.repeat, lambda: list(pool.map(lambda _: hashlib.sha256(part).digest(), digests)))
        table.add(f"sha256 of {hashed // 1000} KB, ThreadPoolExecutor({cores}).map", len(digests), took, alone)
        table.print()
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""First-output delay of a live pipe: espeak-ng --stdout | pelora -r R - - | player.

Relays espeak-ng's output into pelora as it comes (or paced at real time, as a
live producer such as a TTS server or a microphone gives it) and reports the
time from the first input byte to pelora's first header byte and first audio
byte on its standard output; then compares with sox and ffmpeg in the same
place of the pipe.

Usage: bench/live_pipe.py PELORA [--ratio 1.3] [--runs 5]
"""
import argparse
import datetime
import os
import statistics
import subprocess
import threading
import time

TEXT = ("The quick brown fox jumps over the lazy dog. A live text to speech pipe should start "
        "playing almost at once, not when the whole text has been spoken.")


def one_run(command, paced, rate=22050, width=2):
    tts = subprocess.run(["espeak-ng", "--stdout", TEXT], check=True, capture_output=True).stdout
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = {}

    def reader():
        got = 0
        while True:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            now = time.monotonic()
            first.setdefault("byte", now)
            got += len(chunk)
            if got > 44:  # past a WAV header: audio
                first.setdefault("audio", now)
        first["end"] = time.monotonic()

    t = threading.Thread(target=reader)
    t.start()
    start = time.monotonic()
    chunk = 4410  # 100 ms of 22,050 Hz 16-bit mono a write when paced
    for at in range(0, len(tts), chunk):
        if paced:
            delay = start + at / (rate * width) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        proc.stdin.write(tts[at:at + chunk])
        proc.stdin.flush()
    proc.stdin.close()
    t.join()
    proc.wait()
    return {k: v - start for k, v in first.items()}, len(tts) / (rate * width)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pelora")
    ap.add_argument("--ratio", default="1.3")
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    commands = {
        "pelora": [a.pelora, "-q", "-r", a.ratio, "-", "-"],
        "sox tempo": ["sox", "-q", "-t", "wav", "-", "-t", "wav", "-", "tempo", "-s", a.ratio],
        "ffmpeg atempo": ["ffmpeg", "-v", "error", "-f", "wav", "-i", "-", "-af", "atempo=" + a.ratio, "-f", "wav", "-"],
    }
    print(machine_line("load before"))
    for paced in (False, True):
        print(f"\n{'paced at real time' if paced else 'espeak-ng as fast as it writes'}, ratio {a.ratio}, median of {a.runs}:")
        print("| program | first byte (s) | first audio (s) | end (s) |")
        print("|---|---:|---:|---:|")
        for name, cmd in commands.items():
            runs = [one_run(cmd, paced)[0] for _ in range(a.runs)]
            med = lambda k: statistics.median(r.get(k, float("nan")) for r in runs)
            print(f"| {name} | {med('byte'):.3f} | {med('audio'):.3f} | {med('end'):.3f} |")
    print(f"\n(input: {one_run(['cat'], False)[1]:.2f} s of espeak-ng speech)")
    print(f"load after: {load()}")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_line(label):
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"date: {now}; machine: {os.cpu_count()} cores, {model}; {label}: {load()}"


if __name__ == "__main__":
    main()

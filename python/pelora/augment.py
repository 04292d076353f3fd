"""pelora-augment: speed perturbation of a speech corpus, on Dask.

    pelora-augment data/train/wav.scp --ratios 0.9,1.1 --out data/sp
    pelora-augment corpus/ --ratios 0.9,1.1 --out sp
    pelora-augment files.txt --ratios 0.9,1.1 --out sp --scheduler tcp://HOST:8786

Each INPUT is a folder (its audio files and those of its subfolders, told by
extension: .wav, .flac, .mp3, .m4a, .opus, ...; OUT is left out where it
lies inside), an audio file (by its extension), a Kaldi wav.scp (its name
ends in .scp; lines "UTTID PATH" or "UTTID COMMAND |", whose standard output
is read as audio) or a list of audio files, one path a line (any other
name; --input-format says which for names that do not). Every format the
pelora tool reads is taken: each file is converted by pelora.convert_file,
the tool's own conversion, so an output holds the bytes `pelora -r RATIO IN
OUT` writes, tags, cover art and chapters included, and a file the tool
refuses (cut short, undecodable) is a failure with the tool's reason.
Relative paths are taken from the current folder. A
wav.scp line that cannot be used (no path, an id with a '/', an id seen
before) is a failure recorded with its line number, and the rest goes on; a
wav.scp with no usable line is refused.

Every input gives one file per ratio, in the input's format (WAV for a
command), named:
  wav.scp:  OUT/sp<RATIO>-<UTTID><.ext of the input>
  list:     OUT/<folder below the inputs' common folder>/sp<RATIO>-<file name>
with RATIO written as Python writes the number (0.9, 1.0, 1.25). Outputs
never go into a folder that holds an input, where one could replace an input
of its name or be taken for one later: such an OUT is refused before any work.

--time-maps writes beside each output where every moment of its input went:
OUT/.../sp<RATIO>-<name>.map, lines "INPUT_FRAME OUTPUT_FRAME" (the corners of
a piecewise-linear map, exact at each; numpy.loadtxt reads it, the first line
is a comment). --alignments FILE takes word or segment times of the inputs,
a CTM ("ID CHANNEL START DURATION WORD ...") or a Kaldi segments file
("SEGMENT ID START END"), ID the wav.scp id or the file's name without its
extension, and writes each output's own, retimed, with ID the output's id
(and a segment's name prefixed sp<RATIO>-): sp<RATIO>-<name>.ctm or
.segments. The manifest names them (time_map, alignment).

OUT/manifest.jsonl gets one JSON line per output: id, source, ratio, output,
frames, sample_rate, channels, duration (seconds), bytes, sha256; or, for an
input that could not be converted, id, source, ratio and error. A rerun skips
every output that the manifest records and that is still there at its
recorded size, and tries failed ones again; a line it cannot take (cut
short, or a field of another type) is skipped with a note. The manifest is
locked while a run writes it, so a second run on it stops. Outputs are written unnamed (or
under a hidden temporary name) and take their final name only when complete,
so a file under its final name is always whole. Records reach the manifest as each Dask task
(a batch of up to 64 short files) returns, so a killed run converts again
only the batches that were in flight. For a wav.scp input the run also writes OUT/wav.scp
and OUT/utt2dur for the outputs, sorted, as Kaldi's speed perturbation does:
paths as they are, or as `cat 'PATH' |` where Kaldi would misread them
(whitespace, a '|', an end like ':123').

Work runs on a local Dask cluster of --workers processes, or on the cluster
whose scheduler --scheduler names; then every worker
must reach INPUT's files and OUT at the same paths, and have pelora (the
client's version) installed: each is asked before any work, and a run with a
worker that lacks it stops with exit status 2.
Paths are made absolute here, and commands run in this folder, whatever the
workers' own folders. --serial runs everything in this process. By
default the work starts in this process, and once the rest would take it more
than a few seconds a local cluster of one worker per core is started beside
it and takes the rest when it is up: a small corpus never waits for a
cluster to start, a large one loses no time to it.
augment() does the same from Python, for a list of files or folders and a Client.

Exit status: 0 when every output is there, 1 when some input failed (the
manifest says why; the rest is converted), 2 for a usage error, a
scheduler that cannot be reached or is lost mid-run (what was done is kept:
run again), or workers that cannot convert.
"""

from __future__ import annotations

import argparse
import fcntl
import functools
import hashlib
import json
import logging
import os
import pydoc
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple

import pelora
from pelora import _pelora

PROG = "pelora-augment"


def _note(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr)


class UsageError(ValueError):
    """A problem with the command line, the input list or the cluster: exit status 2."""


@dataclass
class Output:
    ratio: float
    id: str
    path: str
    map_path: Optional[str] = None  # where its time map goes, when asked for
    alignment_path: Optional[str] = None  # where its retimed alignment goes, when asked for


@dataclass
class Task:
    source: str
    command: bool  # source is a shell command whose standard output is audio
    outputs: list = field(default_factory=list)
    # The folder a command runs in: the client's, since a worker's own is
    # anywhere (commands name files relative to where the wav.scp is used).
    cwd: Optional[str] = None
    # The input's lines of --alignments, split into fields, and their kind.
    alignment: list = field(default_factory=list)
    alignment_kind: Optional[str] = None


# ---------------------------------------------------------------- planning

def ratio_label(ratio: float) -> str:
    return repr(ratio)


def parse_ratios(text: str) -> list:
    numbers = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        try:
            numbers.append(float(part))
        except ValueError:
            raise UsageError(f"--ratios: {part!r} is not a number") from None
    return check_ratios(numbers, "--ratios: ")


def check_ratios(numbers, prefix: str = "") -> list:
    """The ratios without repeats, each checked by the library."""
    ratios: List[float] = []
    for ratio in numbers:
        try:
            # The library's own rule for ratios, not a copy of it here.
            pelora.Stream(pelora.MIN_SAMPLE_RATE, 1, ratio)
        except (ValueError, TypeError) as error:
            raise UsageError(f"{prefix}{error}") from None
        if ratio not in ratios:
            ratios.append(float(ratio))
    if not ratios:
        raise UsageError(f"{prefix}give at least one ratio, e.g. --ratios 0.9,1.1")
    return ratios


def read_input(path: Path, kind: str):
    """Returns ([(key, source, is_command)], [(where, reason)]) from a wav.scp
    or a file list: the usable lines, and the lines that cannot be used."""
    try:
        lines = path.read_text(encoding="utf-8", errors="surrogateescape").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise UsageError(f"cannot read {path}: {error}") from None
    entries: List[Tuple[Optional[str], str, bool]] = []
    bad = []
    seen = set()
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if kind == "list":
            entries.append((None, os.path.abspath(line.strip()), False))
            continue
        where = f"{path}:{number}"
        parts = line.strip().split(None, 1)
        if len(parts) < 2:
            bad.append((where, "expected 'UTTID PATH' or 'UTTID COMMAND |'"))
            continue
        key, rest = parts[0], parts[1].strip()
        if "/" in key:
            # An id names output files: one with a slash would write outside OUT.
            bad.append((where, f"utterance id {key} has a '/', which an output name cannot hold"))
            continue
        if key in seen:
            bad.append((where, f"utterance id {key} appears twice"))
            continue
        seen.add(key)
        if rest.endswith("|"):
            entries.append((key, rest[:-1].strip(), True))
        else:
            entries.append((key, os.path.abspath(rest), False))
    if bad and not entries:
        # Nothing in the list can be used: most likely not a wav.scp at all.
        where, reason = bad[0]
        raise UsageError(f"{where}: {reason}; no line of {path} can be used")
    return entries, bad


# Audio files by extension, for a folder given as input: what the pelora
# tool reads (case ignored).
AUDIO_EXTENSIONS = frozenset(
    ".wav .wave .flac .mp3 .ogg .oga .opus .m4a .m4b .mp4 .aac .aiff .aif .aifc .au .snd .caf .w64 .rf64 "
    ".wavex .webm .mka .mkv .wma .amr .ac3 .voc .sf .mat .pvf .xi .htk .sds .avr .nist .sph .paf .svx .8svx .mpc "
    ".w64".split())


def is_audio_name(path) -> bool:
    return os.path.splitext(os.fspath(path))[1].lower() in AUDIO_EXTENSIONS


def files_below(folder, out=None) -> list:
    """The audio files in folder and its subfolders, by extension, sorted;
    the output folder out, where it lies inside, is left out."""
    skip = _folder_identity(os.fspath(out)) if out is not None else None
    found = []
    for top, folders, names in os.walk(folder, onerror=None):
        folders[:] = sorted(f for f in folders if skip is None or _folder_identity(os.path.join(top, f)) != skip)
        found.extend(os.path.abspath(os.path.join(top, name)) for name in sorted(names) if is_audio_name(name))
    return found


def gather_inputs(paths, kind=None, out=None):
    """([(key, source, is_command)], [(where, reason)]) from the inputs: folders
    (their audio files, recursively), audio files, wav.scp files (a name
    ending in .scp, or kind "scp") and lists of files (any other name, or
    kind "list")."""
    entries: list = []
    bad: list = []
    for path in paths:
        path = Path(path)
        if path.is_dir():
            found = files_below(path, out)
            if not found:
                raise UsageError(f"{path} holds no audio file (by extension: .wav, .flac, .mp3, .m4a, ...)")
            entries.extend((None, source, False) for source in found)
            continue
        this = kind or ("scp" if path.name.endswith(".scp") else "audio" if is_audio_name(path) else "list")
        if this == "audio":
            entries.append((None, os.path.abspath(path), False))
            continue
        more, wrong = read_input(path, this)
        entries.extend(more)
        bad.extend(wrong)
    return entries, bad


def _number(text: str) -> Optional[float]:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if value >= 0 and value != float("inf") else None


def read_alignments(path: Path):
    """(kind, {id: [fields of each line]}) from a CTM or a Kaldi segments
    file: "segments" when its name says so or its lines have four fields,
    "ctm" otherwise. A line that is neither is a UsageError naming it."""
    try:
        lines = path.read_text(encoding="utf-8", errors="surrogateescape").splitlines()
    except OSError as error:
        raise UsageError(f"--alignments: cannot read {path}: {error.strerror or error}") from None
    rows = [(number, line.split()) for number, line in enumerate(lines, 1)
            if line.strip() and not line.lstrip().startswith(";;") and not line.lstrip().startswith("#")]
    if path.name == "segments" or path.suffix == ".segments":
        kind = "segments"
    elif path.suffix == ".ctm":
        kind = "ctm"
    else:
        kind = "segments" if rows and len(rows[0][1]) == 4 else "ctm"
    by_id: dict = {}
    for number, fields in rows:
        where = f"{path}:{number}"
        if kind == "segments":
            if len(fields) != 4 or _number(fields[2]) is None or _number(fields[3]) is None:
                raise UsageError(f"--alignments: {where}: expected 'SEGMENT ID START END' (a Kaldi segments line)")
            if float(fields[3]) < float(fields[2]):
                raise UsageError(f"--alignments: {where}: the segment ends before it starts")
            by_id.setdefault(fields[1], []).append(fields)
        else:
            if len(fields) < 5 or _number(fields[2]) is None or _number(fields[3]) is None:
                raise UsageError(f"--alignments: {where}: expected 'ID CHANNEL START DURATION WORD' (a CTM line)")
            by_id.setdefault(fields[0], []).append(fields)
    return kind, by_id


def plan(entries, ratios, out: Path, time_maps: bool = False, alignments=None) -> list:
    """One task per input, with an output per ratio (see the module's doc);
    alignments is read_alignments' (kind, lines by id), or None."""
    files = [source for key, source, command in entries if key is None]
    if len(set(files)) != len(files):
        raise UsageError("the file list names the same file twice")
    common = os.path.commonpath([os.path.dirname(f) for f in files]) if files else ""
    tasks = []
    prefixes = [(ratio, f"sp{ratio_label(ratio)}-") for ratio in ratios]
    here = os.getcwd()
    for key, source, command in entries:
        task = Task(source, command, cwd=here if command else None)
        if key is not None:
            folder, name, stem = str(out), key + (".wav" if command else (Path(source).suffix or ".wav")), key
        else:
            relative = os.path.relpath(source, common)
            folder = os.path.join(out, os.path.dirname(relative))
            name = os.path.basename(relative)
            stem = os.path.splitext(relative)[0].replace(os.sep, "/")
        if alignments is not None:
            own = key if key is not None else os.path.splitext(os.path.basename(source))[0]
            task.alignment_kind, task.alignment = alignments[0], alignments[1].get(own, [])
        for ratio, prefix in prefixes:
            path = os.path.join(folder, prefix + name)
            side = os.path.splitext(path)[0]
            task.outputs.append(Output(ratio, prefix + stem, path,
                                       map_path=side + ".map" if time_maps else None,
                                       alignment_path=side + "." + alignments[0] if alignments is not None else None))
        tasks.append(task)
    refuse_outputs_beside_inputs(tasks, out)
    return tasks


def _folder_identity(folder: str):
    try:
        info = os.stat(folder)
    except OSError:
        return None  # not there (yet): it holds no input
    return info.st_dev, info.st_ino


def refuse_outputs_beside_inputs(tasks, out) -> None:
    """Outputs never go into a folder that holds an input: one could replace
    an input of its name (sp0.9-a.wav), and a later listing of the folder
    would take outputs as inputs. Folders are compared after resolving links."""
    folders: dict = {}  # input folder -> a file in it
    for task in tasks:
        if not task.command:
            folders.setdefault(os.path.dirname(task.source), task.source)
    inputs = {_folder_identity(folder): source for folder, source in folders.items()}
    inputs.pop(None, None)
    checked = set()
    for task in tasks:
        for output in task.outputs:
            folder = os.path.dirname(output.path)
            if folder not in checked:
                checked.add(folder)
                held = inputs.get(_folder_identity(folder))
                if held is not None:
                    raise UsageError(f"outputs would go into {folder}, which holds inputs (such as {held}): one "
                                     "could replace an input of its name, or be taken as an input later; give "
                                     f"the outputs a folder of their own, e.g. --out {os.path.join(out, 'sp')}")


# ---------------------------------------------------------------- converting
# These run on the workers.

def _command_output(task: Task, folder: str) -> str:
    """Runs a wav.scp command; returns the file its standard output went to."""
    fd, spool = tempfile.mkstemp(prefix=".pelora-augment-", suffix=".part-input", dir=folder)
    try:
        with os.fdopen(fd, "wb") as sink:
            try:
                run = subprocess.run(task.source, shell=True, stdout=sink, stderr=subprocess.PIPE, cwd=task.cwd)
            except OSError as error:  # the client's folder is not there on this worker
                raise ValueError(f"cannot run the command in {task.cwd}: {error.strerror}") from None
        if run.returncode != 0:
            message = run.stderr.decode(errors="replace").strip().splitlines()
            raise ValueError(f"the command exited with status {run.returncode}"
                             + (f": {message[-1]}" if message else ""))
        return spool
    except BaseException:
        os.unlink(spool)
        raise


def _reason(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.replace("\n", " ")


def _publish(path: str, data: bytes) -> None:
    """Writes data to path through a temporary name in the same folder."""
    target = Path(path)
    temporary = target.parent / f".{target.name}.part-{uuid.uuid4().hex}"
    try:
        try:
            file = open(temporary, "wb")
        except FileNotFoundError:  # the first output in its folder
            target.parent.mkdir(parents=True, exist_ok=True)
            file = open(temporary, "wb")
    except OSError as error:
        raise ValueError(f"cannot write {target}: {error.strerror or error}") from None
    try:
        with file:
            file.write(data)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _map_text(time_map, rate: int) -> bytes:
    rows = "".join(f"{a} {b}\n" for a, b in time_map.tolist())
    return f"# input_frame output_frame, at {rate} frames a second\n{rows}".encode()


def _seconds(value: float) -> str:
    return f"{value:.3f}"


def _alignment_text(task: Task, output: Output, time_map, rate: int) -> bytes:
    """The input's alignment lines with their times through the map and
    their ids the output's."""
    lines = []
    prefix = f"sp{ratio_label(output.ratio)}-"
    for fields in task.alignment:
        if task.alignment_kind == "segments":
            start, end = pelora.map_times(time_map, [float(fields[2]), float(fields[3])], rate)
            lines.append(" ".join([prefix + fields[0], output.id, _seconds(start), _seconds(end)]))
        else:
            begin = float(fields[2])
            start, end = pelora.map_times(time_map, [begin, begin + float(fields[3])], rate)
            lines.append(" ".join([output.id, fields[1], _seconds(start), _seconds(end - start), *fields[4:]]))
    return "".join(line + "\n" for line in lines).encode()


def _record(record: dict, path: str, result: dict) -> dict:
    with open(path, "rb") as file:
        data = file.read()
    rate = result["output_rate"]
    # Frames as written: at the output's rate where the format resampled.
    frames = result["frames"] if rate == result["sample_rate"] else round(result["frames"] * rate / result["sample_rate"])
    return dict(record, output=path, frames=frames, sample_rate=rate, channels=result["channels"],
                duration=result["frames"] / result["sample_rate"], bytes=len(data),
                sha256=hashlib.sha256(data).hexdigest())


@functools.lru_cache(maxsize=None)
def keep_freed_memory() -> None:
    """Freed blocks stay with the process for the next file, as the pelora
    tool keeps them: by default glibc hands a thread's freed memory back to
    the system after every file (Dask's workers even ask it to past 64 KiB),
    and the next file faults every page in again, which off the main thread
    made a short clip's conversion take twice as long. Once a process; no-op
    where the C library has no mallopt."""
    import ctypes

    kept = 32 << 20  # the most glibc's mmap threshold takes on 64-bit systems
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    for option in (-1, -3):  # M_TRIM_THRESHOLD, M_MMAP_THRESHOLD
        mallopt(option, kept)


def convert(task: Task) -> list:
    """Converts one input at each of its ratios through pelora.convert_file,
    the pelora tool's own conversion; returns the manifest records.

    A bad input gives error records instead of raising, so a batch goes on."""
    keep_freed_memory()
    base = [{"id": o.id, "source": task.source, "ratio": o.ratio} for o in task.outputs]
    spool = None
    try:
        if task.command:
            folder = os.path.dirname(task.outputs[0].path)
            os.makedirs(folder, exist_ok=True)
            spool = _command_output(task, folder)
        elif os.path.isdir(task.source):
            raise ValueError("is a directory, not an audio file")
    except Exception as error:  # noqa: BLE001 - whatever went wrong goes into the record
        return [dict(record, error=_reason(error)) for record in base]
    records = []
    try:
        for output, record in zip(task.outputs, base):
            try:
                os.makedirs(os.path.dirname(output.path), exist_ok=True)
                wanted = output.map_path is not None or output.alignment_path is not None
                result = pelora.convert_file(spool or task.source, output.path, output.ratio, return_map=wanted)
                sides = {}
                if output.map_path:
                    sides["time_map"] = (output.map_path, _map_text(result["time_map"], result["sample_rate"]))
                if output.alignment_path:
                    sides["alignment"] = (output.alignment_path,
                                          _alignment_text(task, output, result["time_map"], result["sample_rate"]))
                for path, text in sides.values():
                    _publish(path, text)
                records.append(dict(_record(record, output.path, result),
                                    **{name: path for name, (path, _) in sides.items()}))
            except Exception as error:  # noqa: BLE001
                message = _reason(error)
                if spool:
                    message = message.replace(spool, "the command's output")
                records.append(dict(record, error=message))
    finally:
        if spool:
            os.unlink(spool)
    return records


# ---------------------------------------------------------------- the manifest

# What each field of a manifest record holds; a record with another type
# (edited by hand, or by another program) is skipped and its output made again.
_TEXT, _WHOLE, _NUMBER = ((str,), "a string"), ((int,), "an integer"), ((int, float), "a number")
_FIELDS = {"id": ((str, type(None)), "a string"), "source": _TEXT, "ratio": _NUMBER, "error": _TEXT,
           "output": _TEXT, "frames": _WHOLE, "sample_rate": _WHOLE, "channels": _WHOLE, "duration": _NUMBER,
           "bytes": _WHOLE, "sha256": _TEXT, "time_map": _TEXT, "alignment": _TEXT}
_DONE_FIELDS = ("id", "output", "frames", "sample_rate", "channels", "duration", "bytes", "sha256")


def record_problem(record) -> Optional[str]:
    """Why a manifest line cannot be taken as a record; None when it can."""
    if not isinstance(record, dict):
        return "it is not a JSON object"
    for name in ("source", "ratio") + (_DONE_FIELDS if "sha256" in record else ()):
        if name not in record:
            return f"it has no {name!r}"
    if "sha256" in record and not isinstance(record["id"], str):
        return f"its 'id' is {json.dumps(record['id'])}, not a string"
    for name, (kinds, words) in _FIELDS.items():
        value = record.get(name)
        if name in record and (not isinstance(value, kinds) or isinstance(value, bool)):
            return f"its {name!r} is {json.dumps(value)}, not {words}"
    return None


class Manifest:
    """manifest.jsonl, appended one whole line per record as results come in.

    The manifest itself is locked while a run writes it, so that two runs
    never write the same one and no lock file is left behind."""

    def __init__(self, path: Path, note=None):
        self.path = path
        self.records: dict = {}  # (source, ratio) -> latest record
        self._file = self._open_locked(path)
        self._file.seek(0)
        for number, line in enumerate(self._file, 1):
            try:
                record = json.loads(line)
            except ValueError:
                problem = "it is not a JSON record (cut short by a killed run?)"
            else:
                problem = record_problem(record)
            if problem is not None:
                if note is not None:
                    note(f"{path}:{number}: line skipped, {problem}; its output is made again")
                continue
            self.records[(record["source"], record["ratio"])] = record
        self._file.seek(0, os.SEEK_END)
        if self._file.tell() > 0:
            self._file.seek(-1, os.SEEK_END)
            if self._file.read(1) != b"\n":
                self._file.write(b"\n")

    @staticmethod
    def _open_locked(path: Path):
        while True:
            try:
                file = open(path, "a+b")
            except OSError as error:
                raise UsageError(f"cannot write the manifest {path}: {error.strerror or error}") from None
            try:
                fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                file.close()
                raise UsageError(f"another {PROG} run is writing {path}") from None
            # A run that finished meanwhile replaced the file this one locked:
            # lock the manifest that is there now.
            try:
                held, there = os.fstat(file.fileno()), os.stat(path)
                if (held.st_dev, held.st_ino) == (there.st_dev, there.st_ino):
                    return file
            except OSError:
                pass
            file.close()

    def complete(self, source: str, output: Output) -> bool:
        record = self.records.get((source, output.ratio))
        if not record or "sha256" not in record or record.get("output") != output.path:
            return False
        for name, path in (("time_map", output.map_path), ("alignment", output.alignment_path)):
            if path is not None and (record.get(name) != path or not os.path.isfile(path)):
                return False
        try:
            return os.stat(output.path).st_size == record["bytes"]
        except OSError:
            return False

    def add(self, record: dict) -> None:
        self.records[(record["source"], record["ratio"])] = record
        self._file.write((json.dumps(record) + "\n").encode())
        self._file.flush()

    def close(self) -> None:
        """Rewrites the manifest with the latest record of each output, in
        order, and lets the next run have it."""
        self._file.flush()
        ordered = sorted(self.records.values(), key=lambda r: (r["source"], r["ratio"]))
        temporary = self.path.with_name(f".{self.path.name}.part-{uuid.uuid4().hex}")
        try:
            with open(temporary, "w") as file:
                for record in ordered:
                    file.write(json.dumps(record) + "\n")
            os.replace(temporary, self.path)
        except OSError:
            # The appended manifest is complete already, only in arrival order.
            temporary.unlink(missing_ok=True)
        finally:
            self._file.close()


def kaldi_rxfilename(path: str) -> str:
    """How wav.scp names a file: as it is, since Kaldi takes the rest of the
    line as the name, quotes and all; through `cat` where Kaldi would read
    the bare name otherwise (whitespace, which its scripts split on; a '|';
    a ':digits' end, which it takes for an offset into an archive)."""
    if re.search(r"[\s|]|:\d+$", path):
        return f"cat {shlex.quote(path)} |"
    return path


def write_kaldi_files(out: Path, records) -> None:
    done = sorted((r for r in records if "sha256" in r), key=lambda r: r["id"])
    for name, line in (("wav.scp", lambda r: kaldi_rxfilename(r["output"])),
                       ("utt2dur", lambda r: f"{r['duration']:.4f}")):
        temporary = out / f".{name}.part-{uuid.uuid4().hex}"
        try:
            # File names byte for byte as the file system has them, whatever the locale.
            with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as file:
                for record in done:
                    file.write(f"{record['id']} {line(record)}\n")
            os.replace(temporary, out / name)
        except OSError as error:
            temporary.unlink(missing_ok=True)
            raise UsageError(f"cannot write {out / name}: {error.strerror or error}") from None


def remove_stale_parts(tasks) -> None:
    """Temporary files that a killed run left beside its outputs."""
    folders = {os.path.dirname(o.path) for t in tasks for o in t.outputs}
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(".") and ".part-" in name:
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass


# ---------------------------------------------------------------- running

def run_serial(tasks, report) -> None:
    for task in tasks:
        report(convert(task))


def _task_size(task) -> int:
    """The input's bytes, the measure of its work (a command counts as 1 MiB)."""
    try:
        return 1 << 20 if task.command else os.stat(task.source).st_size
    except OSError:
        return 0


# The default local mode converts in this process until the rest would take
# longer than this here: a local pool needs a second or two to start, and
# its workers' time is only worth that beyond a few seconds of work.
POOL_AFTER_SECONDS = 5.0
# Work done here before the rest is judged: enough to time the files by.
PROBE_SECONDS = 0.25


def pool_pays(elapsed: float, done_bytes: int, total_bytes: int) -> bool:
    """True when the input not yet converted would take this process longer
    than POOL_AFTER_SECONDS, judged by the time the converted part took."""
    if elapsed < PROBE_SECONDS or done_bytes <= 0:
        return False
    return elapsed * (total_bytes - done_bytes) / done_bytes > POOL_AFTER_SECONDS


def run_local(tasks, report, start_pool, run_pool, clock=time.perf_counter) -> None:
    """Converts in this process, and when pool_pays() starts a pool with
    start_pool() on a thread, converting here until it is up; then
    run_pool(pool, rest, report) converts the rest and closes the pool (rest
    is empty when the work here ended first). A small corpus so never waits
    for a pool, and a large one loses no time to its start."""
    sizes = [_task_size(t) for t in tasks]
    total = sum(sizes)
    started = clock()
    done = 0
    starting: dict = {}
    starter = None
    index = 0

    def start():
        try:
            starting["pool"] = start_pool()
        except BaseException as error:  # noqa: BLE001 - raised in the caller below
            starting["error"] = error

    while index < len(tasks):
        if starter is None and pool_pays(clock() - started, done, total):
            starter = threading.Thread(target=start, name="pelora-augment pool start", daemon=True)
            starter.start()
        elif starter is not None and not starter.is_alive():
            break
        report(convert(tasks[index]))
        done += sizes[index]
        index += 1
    if starter is None:
        return
    starter.join()
    if "error" in starting:
        raise starting["error"]
    run_pool(starting["pool"], tasks[index:], report)


# Input bytes a Dask task takes at most (about three minutes of 22,050 Hz
# 16-bit audio): Dask spends a millisecond or more on each task, as long as
# converting several seconds of speech takes, so short files travel together.
BATCH_BYTES = 8 << 20
BATCH_FILES = 64


def batches(tasks, workers: int) -> list:
    """Groups tasks so that each worker still gets several groups to balance."""
    sizes = [_task_size(t) for t in tasks]
    limit = max(1, min(BATCH_BYTES, sum(sizes) // (4 * workers)))
    groups: list = []
    group: list = []
    held = 0
    for task, bytes_ in zip(tasks, sizes):
        if group and (held + bytes_ > limit or len(group) == BATCH_FILES):
            groups.append(group)
            group, held = [], 0
        group.append(task)
        held += bytes_
    if group:
        groups.append(group)
    return groups


def convert_batch(tasks) -> list:
    return [record for task in tasks for record in convert(task)]


def run_dask(tasks, report, client) -> None:
    """Converts on the cluster. A task fails as a whole only when its worker
    died or could not run it; since one input may have brought the worker
    down (a crash, the memory it took) along with whatever ran beside it,
    the inputs of failed tasks go again one to a task, and those that fail
    again once more each alone on the cluster. Only a failure there is
    recorded against the input."""
    workers = sum(client.nthreads().values()) or 1
    failed = _run_groups(client, batches(tasks, workers), report, 8 * workers)
    if failed:
        failed = _run_groups(client, [[task] for task, _ in failed], report, 8 * workers)
    for task, error in failed:
        for task, error in _run_groups(client, [[task]], report, 1):
            report([{"id": o.id, "source": task.source, "ratio": o.ratio, "error": f"the worker failed: {error}"}
                    for o in task.outputs])


def _run_groups(client, groups, report, window) -> list:
    """Runs convert_batch on every group, reporting what comes back; returns
    (task, reason) for each task of a group that failed as a whole."""
    from distributed import as_completed

    owner: dict = {}
    failed: List[Tuple[Task, str]] = []
    submitted = 0

    def lost():
        # The client cancels what it sent once the scheduler has been gone
        # for Dask's connect timeout: no input's fault, so nothing is
        # recorded, and a rerun converts what is left.
        return UsageError(f"lost the Dask scheduler{f' at {client.scheduler.address}' if client.scheduler else ''}"
                          "; run the same command again to finish what is left")

    def submit(count):
        # A bounded window in flight keeps the scheduler's load flat for
        # corpora of millions of files; it is refilled half a window at a
        # time, since each submission costs the client milliseconds.
        nonlocal submitted
        chosen = groups[submitted:submitted + count]
        submitted += len(chosen)
        try:
            futures = client.map(convert_batch, chosen, pure=False)
        except Exception:  # noqa: BLE001 - Dask says only that the client has closed
            if client.status == "running":
                raise
            raise lost() from None
        for future, group in zip(futures, chosen):
            owner[future.key] = group
        return futures

    running = as_completed(submit(window), with_results=True, raise_errors=False)
    for future, result in running:
        group = owner.pop(future.key)
        if future.status == "cancelled":
            raise lost()
        if future.status == "finished":
            report(result)
        else:
            error = _reason(result[1] if isinstance(result, tuple) else result)
            failed.extend((task, error) for task in group)
        future.release()
        if len(owner) <= window // 2 and submitted < len(groups):
            running.update(submit(window - len(owner)))
    return failed


def refuse_silent_address(address: str, seconds: float = 5.0) -> None:
    """Refuses a TCP scheduler address where nothing answers within seconds
    (nothing listening there, or no such machine), where Dask would keep
    trying for its whole connect timeout. Other addresses go to Dask as given."""
    import socket
    from urllib.parse import urlsplit

    try:
        where = urlsplit(address if "://" in address else f"tcp://{address}")
        host, port = where.hostname, where.port
    except ValueError:
        return
    if where.scheme not in ("tcp", "tls") or not host or port is None:
        return
    try:
        socket.create_connection((host, port), timeout=seconds).close()
    except OSError as error:
        why = "no answer" if isinstance(error, socket.timeout) else (error.strerror or str(error))
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {why}") from None


def start_client(args):
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError("Dask distributed is needed (Debian: apt-get install python3-distributed), "
                         "or run with --serial") from None
    import dask

    if args.quiet:
        # Dask logs at INFO, e.g. the stale lock files a killed run leaves.
        # The workers read the setting from the environment when they start.
        # With a scheduler of its own, what the client logs when it goes away
        # is said once, in this program's words.
        os.environ["DASK_LOGGING__DISTRIBUTED"] = "error"
        dask.config.set({"logging.distributed": "error"})
        level = logging.CRITICAL if args.scheduler else logging.ERROR
        for name in ["distributed", "tornado", *logging.root.manager.loggerDict]:
            if name.startswith(("distributed", "tornado")):
                logging.getLogger(name).setLevel(level)
    if args.scheduler:
        refuse_silent_address(args.scheduler)
        try:
            return Client(args.scheduler), None
        except (OSError, ValueError) as error:  # unreachable, or not an address
            raise UsageError(f"cannot reach the Dask scheduler at {args.scheduler}: {_reason(error)}") from None
    # Workers forked from a server that has Dask loaded start in half the time
    # of freshly spawned interpreters, which each import it again.
    dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
    # The workers' complaints about the scheduler closing first at the end
    # are noise here; real failures come back through the tasks. The
    # scheduler's HTTP server takes any free port: the usual one is often
    # another cluster's, which would bring a warning.
    cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1, threads_per_worker=1,
                           processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Change the speed of every file of a corpus, keeping pitch, on Dask.",
        epilog="Output names, the manifest and resuming are described in "
               "`python3 -c 'import pelora.augment; help(pelora.augment)'`.")
    parser.add_argument("input", type=Path, nargs="+",
                        help="audio files, folders of them (searched recursively), a Kaldi wav.scp (name ends in "
                             ".scp) or a list of audio files, one path a line")
    parser.add_argument("--ratios", required=True, help="comma-separated speed ratios, e.g. 0.9,1.1")
    parser.add_argument("--out", required=True, type=Path, help="output folder (created if missing)")
    parser.add_argument("--input-format", choices=["scp", "list"],
                        help="read every INPUT that is not a folder as this, instead of guessing from its name")
    parser.add_argument("--manifest", type=Path, help="manifest path (default OUT/manifest.jsonl)")
    parser.add_argument("--time-maps", action="store_true",
                        help="write beside each output where every input moment went (OUTPUT stem + .map)")
    parser.add_argument("--alignments", type=Path, metavar="FILE",
                        help="a CTM or Kaldi segments file of the inputs, written retimed beside each output")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask scheduler, e.g. tcp://HOST:8786")
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: one per core, once the corpus is worth them)")
    where.add_argument("--serial", action="store_true", help="convert in this process, without Dask")
    parser.add_argument("-q", "--quiet", action="store_true", help="no notes, progress bar or summary; failures are still named")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def main(argv=None) -> int:
    args = parse_arguments(argv)
    try:
        return _main(args)
    except UsageError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; run again to finish", file=sys.stderr)
        return 130


def check_workers(client) -> None:
    """Refuses a cluster whose workers cannot convert: a worker that cannot
    import pelora, or has another version of pelora, would fail
    every task it takes (or write other bytes). Workers that join later are
    not asked; their failures come back through their tasks."""
    wrong = []
    for module, wanted in (("pelora", pelora.__version__),):
        found = client.run(pydoc.locate, f"{module}.__version__", on_error="return")
        for worker, version in sorted(found.items()):
            if version is None or isinstance(version, BaseException):
                why = f": {_reason(version)}" if isinstance(version, BaseException) else ""
                wrong.append(f"{worker} cannot import {module}{why}")
            elif wanted is not None and version != wanted:
                wrong.append(f"{worker} has {module} {version}, this client {wanted}")
    if wrong:
        more = f" (and {len(wrong) - 5} more)" if len(wrong) > 5 else ""
        raise UsageError("some Dask workers cannot convert: " + "; ".join(wrong[:5]) + more + ". Start every "
                         "worker with the Python that has pelora installed, e.g. `python3 -m dask worker "
                         "ADDRESS` in its virtual environment (Debian's `dask` command runs /usr/bin/python3)")


@dataclass
class Outcome:
    records: list  # the latest record of every planned output, in the manifest's order
    converted: int
    skipped: int  # complete from an earlier run
    failures: list


def _run(tasks, bad_lines, ratios, out: Path, manifest_path: Path, convert_all, progress=None,
         note=None) -> Outcome:
    """Converts what the manifest does not hold yet, with convert_all(todo, report)."""
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"cannot make {out}: {error.strerror or error}") from None
    manifest = Manifest(manifest_path.resolve(), note)
    try:
        remove_stale_parts(tasks)
        total = sum(len(t.outputs) for t in tasks)
        todo = []
        for task in tasks:
            left = [o for o in task.outputs if not manifest.complete(task.source, o)]
            if left:
                todo.append(Task(task.source, task.command, left, task.cwd, task.alignment, task.alignment_kind))
        skipped = total - sum(len(t.outputs) for t in todo)
        failures = []
        converted = 0
        if progress is not None:
            progress.reset(total=total - skipped + len(bad_lines) * len(ratios))

        def report(records):
            nonlocal converted
            for record in records:
                manifest.add(record)
                if "error" in record:
                    failures.append(record)
                else:
                    converted += 1
            if progress is not None:
                progress.update(len(records))

        # A line that names no usable input is a failure like a bad file.
        report([{"id": None, "source": where, "ratio": ratio, "error": reason}
                for where, reason in bad_lines for ratio in ratios])
        if todo:
            convert_all(todo, report)
            # What workers killed while writing left behind; no one else
            # writes here while the manifest is locked.
            remove_stale_parts(todo)
    finally:
        manifest.close()
    planned = {(t.source, o.ratio) for t in tasks for o in t.outputs}
    planned |= {(where, ratio) for where, _ in bad_lines for ratio in ratios}
    records = [manifest.records[key] for key in sorted(planned, key=lambda k: (k[0], k[1])) if key in manifest.records]
    return Outcome(records, converted, skipped, failures)


def augment(inputs, ratios, out, *, client=None, manifest=None, time_maps=False, alignments=None) -> list:
    """Speed-perturbed copies of audio files, as pelora-augment makes them.

    inputs    paths of audio files of any format the pelora tool reads, or
              of folders of them (searched recursively, audio files by
              extension); relative ones are taken from the current folder
    ratios    speed ratios, e.g. [0.9, 1.1]
    out       the output folder: OUT/<folder below the inputs' common
              folder>/sp<RATIO>-<file name>, with OUT/manifest.jsonl
    client    a distributed.Client whose workers convert (they must reach the
              inputs and OUT at the same paths and have pelora installed); None converts in this process
    manifest  the manifest's path instead of OUT/manifest.jsonl
    time_maps write each output's time map beside it (see the module's doc)
    alignments  a CTM or Kaldi segments file of the inputs' times, written
              retimed beside each output

    Returns the manifest's records (dicts) of these inputs at these ratios:
    id, source, ratio, output, frames, sample_rate, channels, duration,
    bytes, sha256; a failed output has error instead of output and what
    follows it. Outputs that an earlier call completed are not converted
    again. Raises UsageError (a ValueError) for a refused ratio, a file named
    twice, outputs that would go beside inputs, an OUT or manifest it cannot
    write (or that another run is writing), or workers that cannot convert.

    >>> from distributed import Client
    >>> records = pelora.augment.augment(paths, [0.9, 1.1], "/shared/sp", client=Client("tcp://HOST:8786"))
    >>> failed = [r for r in records if "error" in r]
    """
    entries = []
    for path in inputs:
        if os.path.isdir(path):
            entries.extend((None, source, False) for source in files_below(path, out))
        else:
            entries.append((None, os.path.abspath(os.fspath(path)), False))
    ratios = check_ratios(list(ratios))
    aligned = read_alignments(Path(alignments)) if alignments is not None else None
    tasks = plan(entries, ratios, Path(out).resolve(), time_maps, aligned)
    if client is None:
        convert_all = run_serial
    else:
        check_workers(client)
        convert_all = functools.partial(run_dask, client=client)
    out = Path(out)
    return _run(tasks, [], ratios, out, Path(manifest) if manifest else out / "manifest.jsonl", convert_all,
                note=_note).records


def _main(args) -> int:
    ratios = parse_ratios(args.ratios)
    entries, bad_lines = gather_inputs(args.input, args.input_format, args.out)
    kaldi = any(key is not None for key, _, _ in entries)
    if kaldi and re.search(r"[\n\r]", str(args.out.resolve())):
        raise UsageError(f"--out {str(args.out)!r}: a wav.scp line cannot name a folder with a line break")
    aligned = read_alignments(args.alignments) if args.alignments is not None else None
    tasks = plan(entries, ratios, args.out.resolve(), args.time_maps, aligned)

    def on_pool(pool, todo, report):
        client, cluster = pool
        try:
            if args.scheduler:
                check_workers(client)
                if not client.nthreads() and not args.quiet:
                    print(f"{PROG}: the scheduler has no workers yet; waiting for one", file=sys.stderr)
            if todo:
                run_dask(todo, report=report, client=client)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

    def convert_all(todo, report):
        if args.serial:
            run_serial(todo, report)
        elif args.scheduler or args.workers:
            on_pool(start_client(args), todo, report)
        else:
            run_local(todo, report, lambda: start_client(args), on_pool)

    from tqdm import tqdm

    progress = tqdm(total=0, unit="file", disable=True if args.quiet else None, desc=PROG, dynamic_ncols=True)
    try:
        outcome = _run(tasks, bad_lines, ratios, args.out, args.manifest or args.out / "manifest.jsonl",
                       convert_all, progress, note=(lambda _text: None) if args.quiet else _note)
    finally:
        progress.close()
    if kaldi:
        write_kaldi_files(args.out, outcome.records)
    if not args.quiet:
        print(f"{PROG}: {outcome.converted} converted, {outcome.skipped} already complete, "
              f"{len(outcome.failures)} failed", file=sys.stderr)
    failures = outcome.failures
    for record in failures[:20]:
        print(f"{PROG}: {record['source']} (ratio {record['ratio']}): {record['error']}", file=sys.stderr)
    if len(failures) > 20:
        print(f"{PROG}: ... and {len(failures) - 20} more, listed in the manifest", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    # Run the importable module's main, not this __main__ copy's: the work
    # sent to Dask workers must name functions they can import.
    from pelora.augment import main as _importable_main

    sys.exit(_importable_main())

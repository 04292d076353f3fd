"""pelora-augment on a Dask LocalCluster of three worker processes."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy
import pytest
import soundfile

import pelora

RATIOS = "0.9,1.1"


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, speech):
    """Short files cut from the bundled speech (16-bit, 24-bit and float WAV,
    stereo, FLAC, in two folders), a file that is not audio, and a path that
    does not exist."""
    samples, rate = speech
    root = tmp_path_factory.mktemp("corpus")
    good = []
    for i in range(10):
        start, length = 3001 * i, 18000 + 2500 * i
        folder = root / ("a" if i % 2 else "b")
        folder.mkdir(exist_ok=True)
        clip = samples[start:start + length]
        if i == 3:
            path = folder / f"clip{i}.wav"
            soundfile.write(path, clip.astype(numpy.int32) << 16, rate, subtype="PCM_24")
        elif i == 4:
            path = folder / f"clip{i}.flac"
            soundfile.write(path, clip, rate, subtype="PCM_16")
        elif i == 5:
            path = folder / f"clip{i}.wav"
            soundfile.write(path, numpy.stack([clip, clip[::-1] // 2], axis=1), rate, subtype="PCM_16")
        elif i == 6:
            path = folder / f"clip{i}.wav"
            soundfile.write(path, clip / 40000.0, rate, subtype="FLOAT")
        else:
            path = folder / f"clip{i}.wav"
            soundfile.write(path, clip, rate, subtype="PCM_16")
        good.append(path)
    corrupt = root / "b" / "corrupt.wav"
    corrupt.write_bytes(b"RIFF\x10\x00\x00\x00WAVEfmt " + bytes(range(200)))
    return {"root": root, "good": good, "corrupt": corrupt, "missing": root / "b" / "missing.wav"}


def write_list(path, files):
    path.write_text("".join(f"{f}\n" for f in files))
    return path


def augment(*args, timeout=180):
    return subprocess.run([sys.executable, "-m", "pelora.augment", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def read_manifest(out):
    records = []
    for line in (out / "manifest.jsonl").read_text().splitlines():
        try:
            records.append(json.loads(line))
        except ValueError:
            pass  # a line being written as we read
    return records


def outputs(out):
    return {p.relative_to(out): p.read_bytes() for p in out.rglob("sp*") if p.is_file()}


@pytest.fixture(scope="module")
def cluster():
    from distributed import LocalCluster

    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        yield cluster


def test_cluster_run_matches_one_process_and_the_tool(corpus, cluster, pelora_tool, tmp_path):
    files = corpus["good"] + [corpus["corrupt"], corpus["missing"]]
    listing = write_list(tmp_path / "files.txt", files)
    serial = augment(listing, "--ratios", RATIOS, "--out", tmp_path / "serial", "--serial")
    spread = augment(listing, "--ratios", RATIOS, "--out", tmp_path / "cluster",
                     "--scheduler", cluster.scheduler_address)
    # The bad inputs are reported and make the exit status 1; nothing else is lost.
    for run in (serial, spread):
        assert run.returncode == 1, run.stderr
        assert "20 converted, 0 already complete, 4 failed" in run.stderr
        assert "corrupt.wav" in run.stderr and "missing.wav" in run.stderr

    by_cluster = outputs(tmp_path / "cluster")
    assert by_cluster == outputs(tmp_path / "serial")
    assert len(by_cluster) == 20
    # The same workers again, after the output folder (and its subfolders) went away.
    shutil.rmtree(tmp_path / "cluster")
    again = augment(listing, "--ratios", RATIOS, "--out", tmp_path / "cluster", "--scheduler",
                    cluster.scheduler_address)
    assert "20 converted, 0 already complete, 4 failed" in again.stderr
    assert outputs(tmp_path / "cluster") == by_cluster
    # Names mirror the folders below the inputs' common folder.
    assert Path("a/sp0.9-clip1.wav") in by_cluster and Path("b/sp1.1-clip4.flac") in by_cluster

    for source in corpus["good"]:
        for ratio in RATIOS.split(","):
            made = tmp_path / "cluster" / source.parent.name / f"sp{ratio}-{source.name}"
            by_tool = tmp_path / f"tool-{ratio}-{source.name}"
            subprocess.run([pelora_tool, "-q", "-r", ratio, source, by_tool], check=True)
            assert made.read_bytes() == by_tool.read_bytes(), made

    records = read_manifest(tmp_path / "cluster")
    assert len(records) == 24
    failed = {(r["source"], r["ratio"]) for r in records if "error" in r}
    assert failed == {(str(f), r) for f in (corpus["corrupt"], corpus["missing"]) for r in (0.9, 1.1)}
    for record in records:
        if "error" in record:
            continue
        data = Path(record["output"]).read_bytes()
        info = soundfile.info(record["output"])
        assert record["sha256"] == hashlib.sha256(data).hexdigest()
        assert record["bytes"] == len(data)
        assert record["frames"] == info.frames and record["sample_rate"] == info.samplerate
        assert record["duration"] == pytest.approx(info.frames / info.samplerate)
        source = soundfile.info(record["source"])
        assert info.channels == source.channels == record["channels"]
        assert info.subtype == source.subtype


def test_killed_run_resumes_without_redoing_finished_files(corpus, tmp_path):
    # One input is a named pipe nobody writes: its worker blocks on it, the
    # others finish everything else, and the run is then killed outright.
    stuck = tmp_path / "stuck.wav"
    os.mkfifo(stuck)
    listing = write_list(tmp_path / "files.txt", corpus["good"] + [stuck])
    out = tmp_path / "out"
    first = subprocess.Popen([sys.executable, "-m", "pelora.augment", listing, "--ratios", RATIOS,
                              "--out", out, "--workers", "3", "-q"],
                             start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not (out / "manifest.jsonl").exists() or len(read_manifest(out)) < 20:
            assert first.poll() is None, first.stderr.read()
            assert time.monotonic() < deadline, "the first run did not get through the other files"
            time.sleep(0.05)
    finally:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    finished = {p: p.stat().st_ino for p in out.rglob("sp*")}
    assert len(finished) == 20
    # What a run killed while writing leaves: a temporary name, never the real one.
    stale = next(out.rglob("sp0.9-clip1.wav")).with_name(".sp0.9-clip1.wav.part-0123")
    stale.write_bytes(b"half")

    stuck.unlink()
    soundfile.write(stuck, soundfile.read(corpus["good"][0], dtype="int16")[0], 22050)
    second = augment(listing, "--ratios", RATIOS, "--out", out, "--workers", "3")
    assert second.returncode == 0, second.stderr
    assert "2 converted, 20 already complete, 0 failed" in second.stderr
    for path, inode in finished.items():
        assert path.stat().st_ino == inode, f"{path} was written again"
    assert not stale.exists()
    records = read_manifest(out)
    assert len(records) == 22 and all("sha256" in r for r in records)


def test_wav_scp_names_commands_and_kaldi_files(corpus, tmp_path):
    first, second = corpus["good"][0], corpus["good"][1]
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt-b {second}\nutt-a cat '{first}' |\nutt-c false |\n")
    out = tmp_path / "sp"
    run = augment(scp, "--ratios", "1.1,0.9,1.1", "--out", out, "--serial")
    assert run.returncode == 1 and "the command exited with status 1" in run.stderr
    assert sorted(p.name for p in out.glob("sp*")) == [
        "sp0.9-utt-a.wav", "sp0.9-utt-b.wav", "sp1.1-utt-a.wav", "sp1.1-utt-b.wav"]
    wav_scp = (out / "wav.scp").read_text().splitlines()
    assert [line.split()[0] for line in wav_scp] == ["sp0.9-utt-a", "sp0.9-utt-b", "sp1.1-utt-a", "sp1.1-utt-b"]
    assert wav_scp[0].split()[1] == str(out / "sp0.9-utt-a.wav")
    durations = dict(line.split() for line in (out / "utt2dur").read_text().splitlines())
    assert float(durations["sp1.1-utt-a"]) == pytest.approx(soundfile.info(out / "sp1.1-utt-a.wav").duration,
                                                            abs=1e-4)
    # The command's output is the same audio as the file itself.
    by_file = augment(write_list(tmp_path / "one.txt", [first]), "--ratios", "0.9", "--out", tmp_path / "f",
                      "--serial")
    assert by_file.returncode == 0
    assert (out / "sp0.9-utt-a.wav").read_bytes() == (tmp_path / "f" / f"sp0.9-{first.name}").read_bytes()


@pytest.mark.parametrize("line, words", [
    ("lonely-id", "expected 'UTTID PATH'"),
    ("first {good}", "appears twice"),
    ("x/../../escaped {good}", "has a '/'"),
])
def test_bad_wav_scp_line_is_a_failure_and_the_rest_goes_on(corpus, tmp_path, line, words):
    good, other = corpus["good"][0], corpus["good"][1]
    scp = tmp_path / "wav.scp"
    scp.write_text(f"first {good}\n{line.format(good=good)}\nlast {other}\n")
    out = tmp_path / "a" / "sp"
    run = augment(scp, "--ratios", "0.9", "--out", out, "--serial")
    assert run.returncode == 1 and f"{scp}:2" in run.stderr and words in run.stderr, run.stderr
    assert sorted(p.name for p in tmp_path.rglob("sp0.9-*")) == ["sp0.9-first.wav", "sp0.9-last.wav"]
    assert not list(tmp_path.rglob("*escaped*"))
    failed = [r for r in read_manifest(out) if "error" in r]
    assert [(r["source"], words in r["error"]) for r in failed] == [(f"{scp}:2", True)]
    assert (out / "wav.scp").read_text().split()[::2] == ["sp0.9-first", "sp0.9-last"]


def test_wav_scp_without_a_usable_line_is_refused(corpus, tmp_path):
    scp = tmp_path / "wav.scp"
    scp.write_text(f"lonely-id\nx/y {corpus['good'][0]}\n")
    run = augment(scp, "--ratios", "0.9", "--out", tmp_path / "sp", "--serial")
    assert run.returncode == 2 and f"{scp}:1" in run.stderr and "no line" in run.stderr, run.stderr
    assert not list(tmp_path.rglob("sp0.9-*"))


@pytest.mark.parametrize("args, words", [
    (["--ratios", "0.9,x"], "not a number"),
    (["--ratios", "0.9,-1"], "ratio"),
    (["--ratios", ""], "at least one ratio"),
    (["--ratios", "0.9", "--scheduler", "no-port-here"], "cannot reach the Dask scheduler"),
])
def test_usage_errors(corpus, tmp_path, args, words):
    listing = write_list(tmp_path / "files.txt", corpus["good"][:1])
    where = [] if "--scheduler" in args else ["--serial"]
    run = augment(listing, *args, "--out", tmp_path / "out", *where)
    assert run.returncode == 2 and words in run.stderr


def test_truncated_input_is_a_failure_and_the_rest_goes_on(corpus, tmp_path):
    whole = corpus["good"][0]
    cut = tmp_path / "cut.wav"
    cut.write_bytes(whole.read_bytes()[:3000])
    listing = write_list(tmp_path / "files.txt", [cut, whole])
    out = tmp_path / "out"
    run = augment(listing, "--ratios", "0.9", "--out", out, "--serial")
    assert run.returncode == 1, run.stderr
    assert "is truncated" in run.stderr
    records = {Path(r["source"]).name: r for r in read_manifest(out)}
    assert "truncated" in records["cut.wav"]["error"] and "sha256" in records[whole.name]
    assert sorted(p.name for p in out.rglob("sp*")) == [f"sp0.9-{whole.name}"]


def test_quiet_run_silences_dask_after_a_killed_run(corpus, tmp_path):
    # What workers killed outright leave in Dask's scratch folders.
    scratch = tmp_path / "scratch"
    for space in ("dask-scratch-space", "dask-worker-space"):
        (scratch / space / "worker-stale").mkdir(parents=True)
        (scratch / space / "worker-stale.dirlock").write_bytes(b"")
    listing = write_list(tmp_path / "files.txt", corpus["good"][:2])
    run = subprocess.run([sys.executable, "-m", "pelora.augment", listing, "--ratios", "0.9",
                          "--out", tmp_path / "out", "--workers", "1", "-q"],
                         capture_output=True, text=True, timeout=180,
                         env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(scratch)))
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    # The purge happened (its notice is what -q keeps quiet); where depends on Dask's version.
    assert not all((scratch / space / "worker-stale").exists()
                   for space in ("dask-scratch-space", "dask-worker-space"))


def dask_command(*args, cwd, log, env=None):
    """`python3 -m dask ...`: the command line a cluster's machines run, as its own process group."""
    return subprocess.Popen([sys.executable, "-m", "dask", *args], cwd=cwd, env=env, start_new_session=True,
                            stdout=log, stderr=subprocess.STDOUT)


@pytest.fixture(scope="module")
def separate_cluster(tmp_path_factory):
    """A scheduler and two workers, each its own process started from the
    command line in a folder of its own, as on other machines."""
    from distributed import Client

    home = tmp_path_factory.mktemp("cluster")
    address_file = home / "scheduler.json"
    log = open(home / "log.txt", "w")
    processes = [dask_command("scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address", ":0",
                              "--scheduler-file", address_file, cwd=home, log=log)]
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists():
            assert time.monotonic() < deadline and processes[0].poll() is None, (home / "log.txt").read_text()
            time.sleep(0.1)
        address = json.loads(address_file.read_text())["address"]
        for name in ("w1", "w2"):
            (home / name).mkdir()
            processes.append(dask_command("worker", address, "--nthreads", "1", "--name", name,
                                          "--dashboard-address", ":0", cwd=home / name, log=log))
        with Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
        yield {"address": address, "home": home, "log": log, "processes": processes}
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        log.close()


def test_separate_processes_with_relative_paths_spaces_and_a_corrupt_file(corpus, separate_cluster, pelora_tool,
                                                                       tmp_path):
    # The client runs in the corpus's folder and names everything relative to
    # it; the workers run elsewhere. Names with spaces and beyond ASCII.
    root = tmp_path / "corpus root"
    (root / "é dir").mkdir(parents=True)
    sources = []
    for i, source in enumerate(corpus["good"][:6]):
        path = root / ("é dir" if i % 2 else "") / f"clip {i} ü{source.suffix}"
        shutil.copy(source, path)
        sources.append(path)
    shutil.copy(corpus["corrupt"], root / "corrupt.wav")
    names = [str(p.relative_to(root)) for p in sources] + ["corrupt.wav"]
    (root / "files.txt").write_text("".join(f"{n}\n" for n in names))
    (root / "wav.scp").write_text(f"utt1 cat '{names[1]}' |\nutt2 {names[2]}\n")
    address = separate_cluster["address"]

    def run(*args):
        return subprocess.run([sys.executable, "-m", "pelora.augment", *map(str, args), "--ratios", RATIOS,
                               "--scheduler", address], cwd=root, capture_output=True, text=True, timeout=180)

    listed = run("files.txt", "--out", "sp out")
    assert listed.returncode == 1, listed.stderr
    assert "12 converted, 0 already complete, 2 failed" in listed.stderr
    assert "corrupt.wav" in listed.stderr and "not a readable audio file" in listed.stderr
    scp = run("wav.scp", "--out", "sp scp")
    assert scp.returncode == 0, scp.stderr
    # Byte for byte what the tool makes, the manifest in step.
    out = root / "sp out"
    for source in sources:
        for ratio in RATIOS.split(","):
            made = out / source.parent.relative_to(root) / f"sp{ratio}-{source.name}"
            by_tool = tmp_path / f"tool{source.suffix}"
            subprocess.run([pelora_tool, "-q", "-r", ratio, source, by_tool], check=True)
            assert made.read_bytes() == by_tool.read_bytes(), made
    records = {(Path(r["source"]).name, r["ratio"]): r for r in read_manifest(out)}
    assert len(records) == 14
    for (name, ratio), record in records.items():
        if name == "corrupt.wav":
            assert "error" in record
        else:
            assert Path(record["output"]).is_absolute()
            assert record["sha256"] == hashlib.sha256(Path(record["output"]).read_bytes()).hexdigest()
    # The command ran in the client's folder, not the worker's.
    assert (root / "sp scp" / "sp0.9-utt1.wav").read_bytes() == \
           (out / "é dir" / f"sp0.9-{sources[1].name}").read_bytes()
    again = run("files.txt", "--out", "sp out")
    assert "0 converted, 12 already complete, 2 failed" in again.stderr, again.stderr
    assert not [p for p in out.rglob(".*part*")]


def test_a_worker_without_pelora_is_refused_before_any_work(corpus, separate_cluster, tmp_path):
    from distributed import Client

    # A worker whose Python cannot import pelora, as Debian's `dask` command
    # started outside the virtual environment would be.
    block = tmp_path / "no_pelora.py"
    block.write_text("import sys\nsys.modules['pelora'] = None\n")
    cluster = separate_cluster
    worker = dask_command("worker", cluster["address"], "--nthreads", "1", "--name", "bare", "--preload",
                          block, "--dashboard-address", ":0", cwd=tmp_path, log=cluster["log"])
    try:
        with Client(cluster["address"], timeout=60) as client:
            client.wait_for_workers(3, timeout=60)
        listing = write_list(tmp_path / "files.txt", corpus["good"][:3])
        run = augment(listing, "--ratios", RATIOS, "--out", tmp_path / "out", "--scheduler", cluster["address"])
        assert run.returncode == 2, run.stderr
        assert "cannot import pelora" in run.stderr and "python3 -m dask worker" in run.stderr
        assert not list((tmp_path / "out").rglob("sp*"))
    finally:
        os.killpg(worker.pid, signal.SIGTERM)
        worker.wait(timeout=30)
        with Client(cluster["address"], timeout=60) as client:
            deadline = time.monotonic() + 30
            while len(client.nthreads()) > 2 and time.monotonic() < deadline:
                time.sleep(0.1)


def test_library_entry_points_on_a_client(corpus, cluster, tmp_path, speech):
    from distributed import Client

    import pelora
    from pelora.augment import UsageError, augment as augment_files

    with Client(cluster) as client:
        # Arrays: pelora.tempo itself goes to the workers.
        pieces = [speech[0][i * 5000:(i + 3) * 5000] for i in range(4)]
        futures = client.map(pelora.tempo, pieces, [22050] * 4, [1.25] * 4)
        for piece, got in zip(pieces, client.gather(futures)):
            numpy.testing.assert_array_equal(got, pelora.tempo(piece, 22050, 1.25))
        # Files: what the command line makes, and its records.
        files = corpus["good"][:4] + [corpus["missing"]]
        records = augment_files(files, [0.9, 1.1], tmp_path / "lib", client=client)
        tool_run = augment(write_list(tmp_path / "files.txt", files), "--ratios", RATIOS, "--out",
                           tmp_path / "cli", "--serial")
        assert tool_run.returncode == 1
        assert outputs(tmp_path / "lib") == outputs(tmp_path / "cli") and len(outputs(tmp_path / "lib")) == 8
        assert len(records) == 10 and sum("error" in r for r in records) == 2
        inodes = {p: p.stat().st_ino for p in (tmp_path / "lib").rglob("sp*")}
        assert augment_files(files, [1.1, 0.9], tmp_path / "lib", client=client) == records
        assert {p: p.stat().st_ino for p in (tmp_path / "lib").rglob("sp*")} == inodes  # nothing redone
        with pytest.raises(UsageError, match="ratio"):
            augment_files(files, [0.0], tmp_path / "lib")


def test_a_lost_scheduler_stops_the_run_without_blaming_the_inputs(corpus, tmp_path):
    from distributed import Client

    home = tmp_path / "cluster"
    home.mkdir()
    log = open(home / "log.txt", "w")
    scheduler = dask_command("scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address", ":0",
                             "--scheduler-file", home / "scheduler.json", cwd=home, log=log)
    worker = None
    stuck = tmp_path / "stuck.wav"
    os.mkfifo(stuck)  # a worker reading it waits until the test is over
    try:
        deadline = time.monotonic() + 60
        while not (home / "scheduler.json").exists():
            assert time.monotonic() < deadline and scheduler.poll() is None, (home / "log.txt").read_text()
            time.sleep(0.1)
        address = json.loads((home / "scheduler.json").read_text())["address"]
        worker = dask_command("worker", address, "--nthreads", "2", "--dashboard-address", ":0", cwd=home, log=log)
        with Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
        listing = write_list(tmp_path / "files.txt", corpus["good"] + [stuck])
        out = tmp_path / "out"
        run = subprocess.Popen([sys.executable, "-m", "pelora.augment", listing, "--ratios", RATIOS, "--out", out,
                                "--scheduler", address, "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s"))
        # Batches go together, so the stuck file's companions wait with it.
        deadline = time.monotonic() + 120
        while not (out / "manifest.jsonl").exists() or len(read_manifest(out)) < 12:
            assert run.poll() is None, run.stderr.read()
            assert time.monotonic() < deadline, "the run did not get through the other files"
            time.sleep(0.05)
        os.killpg(scheduler.pid, signal.SIGKILL)
        _, stderr = run.communicate(timeout=120)
        assert run.returncode == 2, stderr
        assert stderr.strip().splitlines()[-1].startswith("pelora-augment: lost the Dask scheduler at " + address)
        records = read_manifest(out)
        assert 12 <= len(records) < 22 and not [r for r in records if "error" in r]
    finally:
        for process in (scheduler, worker):
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        log.close()


def test_an_input_that_kills_its_worker_fails_alone(corpus, tmp_path):
    import dask
    from distributed import LocalCluster

    # Batches of two commands; the second takes its worker down, as a crash
    # or the kernel's out-of-memory killer would.
    scp = tmp_path / "wav.scp"
    good = corpus["good"][:8]
    lines = [f"utt{i} cat '{path}' |" for i, path in enumerate(good)]
    lines.insert(1, "killer kill -9 $PPID |")
    scp.write_text("\n".join(lines) + "\n")
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
            run = augment(scp, "--ratios", "0.9", "--out", tmp_path / "out", "--scheduler",
                          cluster.scheduler_address)
    assert run.returncode == 1, run.stderr
    failed = [r for r in read_manifest(tmp_path / "out") if "error" in r]
    assert [(r["id"], "worker" in r["error"]) for r in failed] == [("sp0.9-killer", True)]
    assert sorted(p.name for p in (tmp_path / "out").glob("sp*")) == [f"sp0.9-utt{i}.wav" for i in range(8)]


def copy_inputs(corpus, folder, names):
    for source, name in zip(corpus["good"], names):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(source, folder / name)
    return [folder / name for name in names]


# (how the inputs are laid out below the test's folder, INPUT, --out): OUT
# holds inputs, so outputs would go beside them (and sp0.9-a.wav be replaced).
@pytest.mark.parametrize("names, kind, out", [
    (["a.wav", "sp0.9-a.wav"], "list", "d"),
    (["x/a.wav", "y/b.wav"], "list", "d"),
    (["a.wav", "sp0.9-a.wav"], "list", "link"),
    (["a.wav", "b.wav"], "scp", "d"),
])
def test_outputs_are_never_put_beside_inputs(corpus, tmp_path, names, kind, out):
    inputs = copy_inputs(corpus, tmp_path / "d", names)
    (tmp_path / "link").symlink_to(tmp_path / "d")
    before = {p: p.read_bytes() for p in (tmp_path / "d").rglob("*") if p.is_file()}
    if kind == "scp":
        listing = tmp_path / "wav.scp"
        listing.write_text("".join(f"u{i} {p}\n" for i, p in enumerate(inputs)))
    else:
        listing = write_list(tmp_path / "files.txt", inputs)
    run = augment(listing, "--ratios", "0.9", "--out", tmp_path / out, "--serial")
    assert run.returncode == 2 and "holds inputs" in run.stderr and "a folder of their own" in run.stderr, run.stderr
    assert {p: p.read_bytes() for p in (tmp_path / "d").rglob("*") if p.is_file()} == before
    # A subfolder of theirs is a folder of their own.
    run = augment(listing, "--ratios", "0.9", "--out", tmp_path / out / "sp", "--serial")
    assert run.returncode == 0, run.stderr
    assert len(list((tmp_path / "d" / "sp").rglob("sp0.9-*"))) == 2


def test_the_manifest_is_locked_without_a_lock_file(corpus, tmp_path):
    import fcntl

    listing = write_list(tmp_path / "files.txt", corpus["good"][:1])
    out = tmp_path / "out"
    run = augment(listing, "--ratios", "0.9", "--out", out, "--serial")
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in out.iterdir()) == ["manifest.jsonl", f"sp0.9-{corpus['good'][0].name}"]
    with open(out / "manifest.jsonl", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        run = augment(listing, "--ratios", "0.9,1.1", "--out", out, "--serial")
    assert run.returncode == 2 and "another pelora-augment run is writing" in run.stderr, run.stderr
    assert len(read_manifest(out)) == 1


# A line another program or a hand left in the manifest, made from the
# manifest's one good record: skipped with a note, as a line cut short is.
@pytest.mark.parametrize("spoil", [
    lambda r: json.dumps(dict(r, source=None)),
    lambda r: json.dumps(dict(r, ratio=str(r["ratio"]))),
    lambda r: json.dumps(dict(r, duration="long")),
    lambda r: json.dumps(dict(r, id=None)),
    lambda r: json.dumps(dict(r, bytes=True)),
    lambda r: json.dumps([r]),
    lambda r: json.dumps(r)[:20],
])
def test_a_manifest_line_of_the_wrong_form_is_skipped_with_a_note(corpus, tmp_path, spoil):
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt {corpus['good'][0]}\n")
    out = tmp_path / "out"
    assert augment(scp, "--ratios", "0.9", "--out", out, "--serial").returncode == 0
    wav_scp = (out / "wav.scp").read_text()
    [record] = read_manifest(out)
    with open(out / "manifest.jsonl", "a") as file:
        file.write(spoil(record) + "\n")
    for rerun in range(2):
        run = augment(scp, "--ratios", "0.9", "--out", out, "--serial")
        assert run.returncode == 0, run.stderr
        assert "0 converted, 1 already complete, 0 failed" in run.stderr
        assert (out / "wav.scp").read_text() == wav_scp
        # The first rerun names the line it skips, and leaves it out of the manifest.
        assert (f"manifest.jsonl:2: line skipped" in run.stderr) == (rerun == 0), run.stderr
    assert read_manifest(out) == [record]
    # -q keeps the note back, as the tool's -q does.
    with open(out / "manifest.jsonl", "a") as file:
        file.write(spoil(record) + "\n")
    run = augment(scp, "--ratios", "0.9", "--out", out, "--serial", "-q")
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert read_manifest(out) == [record]


# Output folder names and how Kaldi must find each output from OUT/wav.scp.
@pytest.mark.parametrize("folder, piped", [("sp-é", False), ("sp é", True), ("sp|x:12", True)])
def test_wav_scp_names_outputs_as_kaldi_reads_them(corpus, tmp_path, folder, piped):
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt {corpus['good'][0]}\n")
    out = tmp_path / folder
    assert augment(scp, "--ratios", "0.9", "--out", out, "--serial").returncode == 0
    # Kaldi's reading: the id, then the rest of the line, trimmed; a command when it ends in '|'.
    line = (out / "wav.scp").read_bytes().decode().rstrip("\n")
    ident, rest = line.split(None, 1)
    assert ident == "sp0.9-utt" and rest.endswith("|") == piped
    made = (out / "sp0.9-utt.wav").read_bytes()
    if piped:
        assert subprocess.run(rest[:-1], shell=True, capture_output=True, check=True).stdout == made
    else:
        assert Path(rest.strip()).read_bytes() == made


def test_a_scheduler_where_nothing_listens_is_refused_at_once(corpus, tmp_path):
    import socket

    with socket.socket() as probe:  # a port that nothing listens on once closed
        probe.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{probe.getsockname()[1]}"
    listing = write_list(tmp_path / "files.txt", corpus["good"][:1])
    # Dask alone would keep trying for its connect timeout, made longer than this test's.
    run = subprocess.run([sys.executable, "-m", "pelora.augment", listing, "--ratios", "0.9", "--out",
                          tmp_path / "out", "--scheduler", address], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="600s"))
    assert run.returncode == 2 and f"cannot reach the Dask scheduler at {address}" in run.stderr, run.stderr


@pytest.mark.parametrize("elapsed, done, total, pays", [
    (0.1, 1, 10 ** 6, False),     # too soon to judge, however much is left
    (1.0, 0, 10 ** 6, False),     # nothing converted yet to judge by
    (1.0, 500, 1000, False),      # the rest would take a second here
    (1.0, 100, 1000, True),       # nine seconds
    (0.5, 10, 10, False),         # nothing left
])
def test_a_pool_is_started_only_for_more_than_a_few_seconds_of_work(elapsed, done, total, pays):
    from pelora import augment as module

    assert module.pool_pays(elapsed, done, total) is pays


class Clock:
    """A clock that moves only when a file is converted."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def local_run(monkeypatch, tmp_path, files, seconds_each, start_pool, converted=lambda count: None):
    """run_local over `files` tasks whose conversions each take seconds_each
    on a fake clock: returns (tasks, those converted here, [(pool, rest)]
    as handed over). converted(count) is called after each conversion here."""
    from pelora import augment as module

    clock = Clock()
    tasks = []
    for i in range(files):
        path = tmp_path / f"in{i}.wav"
        path.write_bytes(b"\0" * 1000)
        tasks.append(module.Task(str(path), False, [module.Output(1.1, f"sp1.1-in{i}", str(tmp_path / f"o{i}"))]))
    here = []

    def convert(task):
        clock.now += seconds_each
        here.append(task)
        converted(len(here))
        return [{"source": task.source}]

    monkeypatch.setattr(module, "convert", convert)
    handed = []
    module.run_local(tasks, lambda records: None, start_pool, lambda pool, rest, report: handed.append((pool, rest)),
                     clock=clock)
    return tasks, here, handed


def test_a_small_corpus_is_converted_here_without_a_pool(monkeypatch, tmp_path):
    def start_pool():
        raise AssertionError("no pool for a small corpus")

    tasks, here, handed = local_run(monkeypatch, tmp_path, 200, 0.001, start_pool)
    assert here == tasks and handed == []


def test_a_large_corpus_goes_to_a_pool_started_while_files_are_converted_here(monkeypatch, tmp_path):
    from pelora import augment as module

    started = []

    def start_pool():
        started.append(True)
        return "pool"

    tasks, here, handed = local_run(monkeypatch, tmp_path, 2000, 0.01, start_pool)
    assert started == [True]
    assert len(handed) == 1 and handed[0][0] == "pool"
    # Each file once: those converted here, then the rest in order.
    assert here + handed[0][1] == tasks
    assert len(here) >= module.PROBE_SECONDS / 0.01


def test_work_here_that_ends_before_the_pool_is_up_hands_it_nothing(monkeypatch, tmp_path):
    import threading

    files = 600
    last = threading.Event()

    def start_pool():
        assert last.wait(60)  # up only once the last file is converted here
        return "pool"

    tasks, here, handed = local_run(monkeypatch, tmp_path, files, 0.01, start_pool,
                                    lambda count: count == files and last.set())
    assert here == tasks and handed == [("pool", [])]


def test_a_pool_that_cannot_start_stops_the_run_with_its_reason(monkeypatch, tmp_path):
    from pelora import augment as module

    def start_pool():
        raise module.UsageError("Dask distributed is needed")

    with pytest.raises(module.UsageError, match="distributed is needed"):
        local_run(monkeypatch, tmp_path, 2000, 0.01, start_pool)


def test_the_default_mode_converts_a_small_corpus_without_dask(corpus, tmp_path):
    # A distributed package that cannot be imported: the run must not need it.
    fake = tmp_path / "fake"
    (fake / "distributed").mkdir(parents=True)
    (fake / "distributed" / "__init__.py").write_text("raise ImportError('no Dask here')\n")
    listing = write_list(tmp_path / "files.txt", corpus["good"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-m", "pelora.augment", str(listing), "--ratios", RATIOS,
                          "--out", str(tmp_path / "sp")], capture_output=True, text=True, timeout=180, env=env)
    assert run.returncode == 0, run.stderr
    serial = augment(listing, "--ratios", RATIOS, "--out", tmp_path / "serial", "--serial")
    assert serial.returncode == 0, serial.stderr
    assert outputs(tmp_path / "sp") == outputs(tmp_path / "serial")


def test_time_maps_and_retimed_alignments_beside_each_output(corpus, tmp_path):
    first, second = corpus["good"][0], corpus["good"][7]
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt-a {first}\nutt-b {second}\n")
    ctm = tmp_path / "words.ctm"
    ctm.write_text(";; a comment\nutt-a 1 0.10 0.30 hello 0.98\nutt-a 1 0.55 0.20 there\nutt-x 1 0.1 0.2 elsewhere\n")
    out = tmp_path / "sp"
    run = augment(scp, "--ratios", "1.1", "--out", out, "--serial", "--time-maps", "--alignments", ctm)
    assert run.returncode == 0, run.stderr
    records = {r["id"]: r for r in read_manifest(out)}
    for key, source in (("utt-a", first), ("utt-b", second)):
        record = records[f"sp1.1-{key}"]
        assert record["time_map"] == str(out / f"sp1.1-{key}.map")
        assert record["alignment"] == str(out / f"sp1.1-{key}.ctm")
        time_map = numpy.loadtxt(record["time_map"], dtype=numpy.int64).reshape(-1, 2)
        _, expected = pelora.tempo(soundfile.read(source, dtype="int16")[0], 22050, 1.1, return_map=True)
        numpy.testing.assert_array_equal(time_map, expected)
        assert time_map[-1].tolist() == [soundfile.info(source).frames, record["frames"]]
    # Each word where its moment went, under the output's id; the words of other inputs stay out.
    words = [line.split() for line in (out / "sp1.1-utt-a.ctm").read_text().splitlines()]
    time_map = numpy.loadtxt(out / "sp1.1-utt-a.map", dtype=numpy.int64).reshape(-1, 2)
    starts = pelora.map_times(time_map, [0.10, 0.55], 22050)
    ends = pelora.map_times(time_map, [0.40, 0.75], 22050)
    assert [w[0] for w in words] == ["sp1.1-utt-a", "sp1.1-utt-a"]
    assert [w[4:] for w in words] == [["hello", "0.98"], ["there"]]
    numpy.testing.assert_allclose([float(w[2]) for w in words], starts, atol=5e-4)
    numpy.testing.assert_allclose([float(w[3]) for w in words], ends - starts, atol=1e-3)
    assert (out / "sp1.1-utt-b.ctm").read_text() == ""
    # Kaldi segments: renamed as Kaldi's speed perturbation names them.
    segments = tmp_path / "segments"
    segments.write_text("utt-a-0001 utt-a 0.00 0.50\n")
    run = augment(scp, "--ratios", "0.9", "--out", tmp_path / "seg", "--serial", "--alignments", segments)
    assert run.returncode == 0, run.stderr
    segment = (tmp_path / "seg" / "sp0.9-utt-a.segments").read_text().split()
    assert segment[:2] == ["sp0.9-utt-a-0001", "sp0.9-utt-a"] and float(segment[2]) == 0.0
    assert float(segment[3]) == pytest.approx(0.5 / 0.9, abs=0.02)


@pytest.mark.parametrize("name, text, words", [
    ("words.ctm", "utt-a 1 0.1 hello\n", "words.ctm:1: expected 'ID CHANNEL START DURATION WORD'"),
    ("segments", "s1 utt-a 0.5\n", "segments:1: expected 'SEGMENT ID START END'"),
    ("segments", "s1 utt-a 0.5 0.6\ns2 utt-a 0.9 0.2\n", "segments:2: the segment ends before it starts"),
])
def test_a_malformed_alignment_is_refused_with_its_line(corpus, tmp_path, name, text, words):
    scp = tmp_path / "wav.scp"
    scp.write_text(f"utt-a {corpus['good'][0]}\n")
    alignment = tmp_path / name
    alignment.write_text(text)
    run = augment(scp, "--ratios", "0.9", "--out", tmp_path / "sp", "--serial", "--alignments", alignment)
    assert run.returncode == 2 and words in run.stderr, run.stderr
    assert not list(tmp_path.rglob("sp0.9-*"))

"""Files through pelora.convert_file, load and save: the tool's own bytes."""

import os
import subprocess
import sys

import numpy
import pytest
import soundfile

import pelora
import pelora.augment

# Every format the tool writes, by extension; those that hold one channel
# only get the speech mixed down.
MONO_ONLY = {"xi", "htk", "sds", "svx"}
FORMATS = ["wav", "wavex", "w64", "rf64", "aiff", "au", "caf", "flac", "ogg", "opus", "mp3", "m4a", "m4b", "aac",
           "voc", "sf", "mat", "pvf", "xi", "htk", "sds", "avr", "nist", "paf", "svx", "mpc", "raw"]


@pytest.fixture(scope="module")
def stereo(tmp_path_factory, speech):
    """Two seconds of the bundled speech in stereo at 44.1 kHz, with a title."""
    samples, _ = speech
    mono = samples[:44100]
    data = numpy.stack([mono, mono // 2], axis=1)
    path = tmp_path_factory.mktemp("media") / "talk.wav"
    soundfile.write(path, data, 44100, subtype="PCM_16")
    return path


@pytest.mark.parametrize("extension", FORMATS)
def test_convert_file_gives_the_tools_bytes(tmp_path, stereo, pelora_tool, extension):
    ours, theirs = tmp_path / f"ours.{extension}", tmp_path / f"theirs.{extension}"
    mono = extension in MONO_ONLY
    result = pelora.convert_file(str(stereo), str(ours), 1.25, mono=mono)
    subprocess.run([pelora_tool, "-q", "-r", "1.25", *(["--mono"] if mono else []), stereo, theirs], check=True)
    assert ours.read_bytes() == theirs.read_bytes()
    assert result["channels"] == (1 if mono else 2) and result["sample_rate"] == 44100
    assert abs(result["frames"] - result["frames_in"] / 1.25) < 2000


@pytest.mark.parametrize("extension", ["wav", "flac", "mp3", "opus", "m4a"])
def test_convert_file_options_are_the_tools(tmp_path, stereo, pelora_tool, extension):
    ours, theirs = tmp_path / f"ours.{extension}", tmp_path / f"theirs.{extension}"
    pelora.convert_file(str(stereo), str(ours), 0.8, trim_silence="medium", loudness=-20.0, mono=True, rate=16000)
    subprocess.run([pelora_tool, "-q", "-r", "0.8", "--trim-silence", "medium", "--loudness", "-20", "--mono",
                    "--rate", "16000", stereo, theirs], check=True)
    assert ours.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize("extension, kbps", [("opus", 300), ("mp3", 128), ("ogg", 96), ("m4a", 48)])
def test_convert_file_bitrate_is_the_tools(tmp_path, stereo, pelora_tool, extension, kbps):
    ours, theirs = tmp_path / f"ours.{extension}", tmp_path / f"theirs.{extension}"
    speech = tmp_path / f"speech.{extension}"
    pelora.convert_file(str(stereo), str(ours), 1.25, bitrate=kbps)
    pelora.convert_file(str(stereo), str(speech), 1.25)
    subprocess.run([pelora_tool, "-q", "-r", "1.25", "--bitrate", str(kbps), stereo, theirs], check=True)
    assert ours.read_bytes() == theirs.read_bytes()
    assert ours.read_bytes() != speech.read_bytes()


@pytest.mark.parametrize("dst, options, words", [
    ("out.flac", {}, "--bitrate is for lossy outputs"),
    ("out", {"format": "wav"}, "wav is written without loss"),
    ("out.mp3", {}, "--bitrate 400: mp3 is written at 8 to 320 kb/s"),
    ("out.opus", {"mono": True}, "--bitrate 400: opus is written at up to 256 kb/s a channel, 256 for one channel"),
    ("out.opus", {"bitrate": 600}, "--bitrate 600: opus is written at 6 to 512 kb/s"),
    ("out.m4a", {"bitrate": -1}, "--bitrate -1: m4a is written at 8 to 512 kb/s"),
])
def test_convert_file_refuses_a_bitrate_as_the_tool_does(tmp_path, stereo, dst, options, words):
    options = {"bitrate": 400, **options}
    with pytest.raises(ValueError, match=words):
        pelora.convert_file(str(stereo), str(tmp_path / dst), 1.25, **options)
    assert list(tmp_path.iterdir()) == []


def test_load_and_save_every_lossless_width(tmp_path, stereo):
    data, rate = pelora.load(str(stereo))
    assert data.dtype == numpy.int16 and data.shape[1] == 2 and rate == 44100
    for extension, samples in [("wav", data), ("flac", data), ("caf", data.astype(numpy.int32) << 16),
                               ("w64", data.astype(numpy.float32) / 32768)]:
        path = tmp_path / f"back.{extension}"
        pelora.save(str(path), samples, rate)
        back, back_rate = pelora.load(str(path))
        assert back_rate == rate and back.dtype == samples.dtype
        numpy.testing.assert_array_equal(back, samples)


def test_load_reads_what_only_ffmpeg_reads(tmp_path, stereo):
    m4a = tmp_path / "talk.m4a"
    pelora.convert_file(str(stereo), str(m4a), 1.0)
    data, rate = pelora.load(str(m4a))
    assert data.dtype == numpy.int16 and data.shape[1] == 2 and rate == 44100
    assert abs(data.shape[0] - 44100) < 3000


@pytest.mark.parametrize("call, error", [
    (lambda d: pelora.convert_file(str(d / "missing.wav"), str(d / "out.wav"), 1.5), RuntimeError),
    (lambda d: pelora.convert_file(str(d / "in.wav"), str(d / "out.xyz"), 1.5), ValueError),
    (lambda d: pelora.convert_file(str(d / "in.wav"), str(d / "out.wav"), 0.0), ValueError),
    (lambda d: pelora.convert_file(str(d / "in.wav"), str(d / "out.wav"), 1.5, trim_silence="loud"), ValueError),
    (lambda d: pelora.load(str(d / "not-audio.wav")), RuntimeError),
    (lambda d: pelora.save(str(d / "out.wav"), numpy.zeros((10, 2), numpy.int16), 1), ValueError),
    (lambda d: pelora.save(str(d / "out.mp3"), numpy.zeros((10, 6), numpy.int16), 8000), ValueError),
    (lambda d: pelora.save(str(d / "out.wav"), numpy.zeros(10, numpy.uint8), 8000), TypeError),
    (lambda d: pelora.convert_file(str(d / "in.wav"), str(d / "out.wav"), 1.5, format="mp3"), ValueError),
    # No audio: FLAC and ADTS would come out as files of no bytes at all.
    (lambda d: pelora.convert_file(str(d / "silent.wav"), str(d / "out.flac"), 1.5), RuntimeError),
    (lambda d: pelora.convert_file(str(d / "header-cut.wav"), str(d / "out.aac"), 1.5), RuntimeError),
    (lambda d: pelora.load(str(d / "header-cut.wav")), RuntimeError),
    (lambda d: pelora.save(str(d / "out.flac"), numpy.zeros((0, 2), numpy.int16), 8000), ValueError),
    # The empty string names no file.
    (lambda d: pelora.convert_file(str(d / "in.wav"), "", 1.5), ValueError),
    (lambda d: pelora.load(""), ValueError),
    (lambda d: pelora.save("", numpy.zeros(10, numpy.int16), 8000), ValueError),
])
def test_refusals_leave_no_output(tmp_path, stereo, call, error):
    (tmp_path / "in.wav").write_bytes(stereo.read_bytes())
    (tmp_path / "not-audio.wav").write_bytes(b"RIFF, but no more")
    soundfile.write(tmp_path / "silent.wav", numpy.zeros((0, 1), numpy.int16), 8000, subtype="PCM_16")
    (tmp_path / "header-cut.wav").write_bytes(stereo.read_bytes()[:42])  # inside the data chunk's size
    with pytest.raises(error):
        call(tmp_path)
    assert not any(p.name.startswith("out") for p in tmp_path.iterdir())


@pytest.mark.parametrize("name, make", [
    ("in.wav", None),
    ("./in.wav", None),
    ("link.wav", lambda d: (d / "link.wav").symlink_to(d / "in.wav")),
    ("hard.wav", lambda d: os.link(d / "in.wav", d / "hard.wav")),
])
def test_convert_file_never_writes_over_its_input(tmp_path, stereo, name, make, monkeypatch):
    source = tmp_path / "in.wav"
    source.write_bytes(stereo.read_bytes())
    if make:
        make(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="is the same file as the input"):
        pelora.convert_file(str(source), name, 1.5)
    assert source.read_bytes() == stereo.read_bytes()


def test_a_tag_entry_larger_than_the_file_is_refused_in_little_memory(tmp_path):
    # An AVI whose LIST INFO entry declares 2 GB (FFmpeg would allocate it zeroed), converted in a process of its own.
    avi = tmp_path / "tags.avi"
    avi.write_bytes(b"RIFF\xf0\xff\xff\xffAVI LIST\x00\xff\xff\xffINFOINAM\x00\x00\x00\x7fx")
    code = ("import sys, pelora\n"
            "try:\n    pelora.convert_file(sys.argv[1], sys.argv[2], 1.5)\n"
            "except RuntimeError as e:\n    print(e)\n")
    child = subprocess.Popen([sys.executable, "-c", code, str(avi), str(tmp_path / "out.wav")], stdout=subprocess.PIPE,
                             text=True)
    message = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    assert child.returncode == 0
    assert message.count("\n") == 1 and "tags.avi: is truncated: its tag entry INAM declares 2130706432" in message
    assert not (tmp_path / "out.wav").exists()
    assert usage.ru_maxrss < 400 * 1024  # KB; the claim took 2.1 GB


def test_augment_takes_a_folder_of_mixed_formats(tmp_path, stereo, pelora_tool):
    corpus = tmp_path / "corpus"
    (corpus / "deeper").mkdir(parents=True)
    sources = {"a.wav": corpus / "a.wav", "b.mp3": corpus / "deeper" / "b.mp3", "c.m4a": corpus / "c.m4a",
               "d.opus": corpus / "deeper" / "d.opus", "e.flac": corpus / "e.flac"}
    for path in sources.values():
        subprocess.run([pelora_tool, "-q", "-r", "1", stereo, path], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", sources["c.m4a"], "-c", "copy", "-metadata",
                    "title=Chapter One", corpus / "titled.m4a"], check=True)
    (corpus / "notes.txt").write_text("not audio, and not an input")
    records = pelora.augment.augment([corpus], [1.5], tmp_path / "sp")
    assert sorted(r["source"] for r in records) == sorted(str(p) for p in list(sources.values()) +
                                                          [corpus / "titled.m4a"])
    for record in records:
        assert "error" not in record, record
        theirs = tmp_path / ("theirs-" + record["output"].rsplit("/", 1)[1])
        subprocess.run([pelora_tool, "-q", "-r", "1.5", record["source"], theirs], check=True)
        assert open(record["output"], "rb").read() == theirs.read_bytes(), record["source"]
    titled = [r["output"] for r in records if r["source"].endswith("titled.m4a")][0]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of", "csv=p=0", titled],
                           capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "Chapter One"

"""pelora.Stream's listening aids: the tool's pause trimming and levelling, bit for bit."""

import subprocess

import numpy
import pytest
import soundfile

import pelora


def with_pauses(speech):
    """The bundled speech twice, two seconds of near silence between."""
    x = speech[0]
    hush = (numpy.random.default_rng(3).integers(-3, 4, 2 * 22050)).astype(numpy.int16)
    return numpy.concatenate([x, hush, x])


def test_int16_stream_gives_the_tools_bytes(speech, pelora_tool, tmp_path):
    x = with_pauses(speech)
    soundfile.write(tmp_path / "in.wav", x, 22050, subtype="PCM_16")
    subprocess.run([pelora_tool, "-q", "-r", "1.5", "--trim-silence", "medium", "--auto-gain", "-16",
                    tmp_path / "in.wav", tmp_path / "out.wav"], check=True)
    expected, _ = soundfile.read(tmp_path / "out.wav", dtype="int16")
    stream = pelora.Stream(22050, 1, 1.5, pause_trim="medium", levelling=-16.0)
    out = []
    for at in range(0, len(x), 5000):
        stream.write(x[at:at + 5000])
        out.append(stream.read())
    stream.finish()
    out.append(stream.read())
    numpy.testing.assert_array_equal(numpy.concatenate(out), expected)
    assert stream.frames_trimmed > 22050
    # tempo() takes the same choices.
    numpy.testing.assert_array_equal(pelora.tempo(x, 22050, 1.5, pause_trim="medium", levelling=-16.0), expected)


def test_float_channels_get_one_cut_and_reset_keeps_the_choice(speech):
    x = with_pauses(speech) / 32768.0
    stereo = numpy.stack([x, 0.5 * x], axis=1).astype(numpy.float32)
    stream = pelora.Stream(22050, 2, 1.0, dtype=numpy.float32, pause_trim=(0.4, 40))
    stream.write(stereo[:1000])
    stream.reset()
    stream.write(stereo)
    stream.finish()
    out = stream.read()
    assert len(out) == len(stereo) - stream.frames_trimmed
    assert stream.frames_trimmed > 1.5 * 22050
    numpy.testing.assert_allclose(out[:, 1], 0.5 * out[:, 0], atol=1e-6)


@pytest.mark.parametrize("options", [
    {"pause_trim": "loud"}, {"pause_trim": (0.1, 35)}, {"pause_trim": (0.5, 0)}, {"levelling": 3.0},
    {"levelling": float("nan")},
])
def test_refused_choices(options):
    with pytest.raises(ValueError):
        pelora.Stream(22050, 1, 1.5, **options)

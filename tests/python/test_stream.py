"""pelora.Stream: held to tempo() however the input is cut, and its controls."""

import numpy
import pytest

import pelora

from test_tempo import as_dtype, frames_by_channels


def interleaved_input(speech, dtype, channels):
    x = as_dtype(frames_by_channels(speech, channels), dtype)
    return x[:, 0].copy() if channels == 1 else x


def run_in_pieces(stream, x, rng):
    """Writes x in random pieces (2-D or flat), reading after each with random limits."""
    out = []
    at = 0
    while at < len(x):
        n = int(rng.integers(1, 7000))
        piece = x[at:at + n]
        stream.write(piece if rng.random() < 0.5 else piece.reshape(-1))
        at += n
        limit = None if rng.random() < 0.5 else int(rng.integers(0, 3000))
        out.append(stream.read(limit))
    stream.finish()
    while not stream.done:
        out.append(stream.read(int(rng.integers(1, 5000))))
    assert len(stream.read()) == 0
    return numpy.concatenate(out)


@pytest.mark.parametrize("dtype, channels", [
    (numpy.int16, 1), (numpy.int16, 2), (numpy.int32, 3), (numpy.float32, 2), (numpy.float64, 1),
])
def test_pieces_give_what_tempo_gives(speech, dtype, channels):
    x = interleaved_input(speech, dtype, channels)
    stream = pelora.Stream(22050, channels, 0.85, dtype=dtype)
    got = run_in_pieces(stream, x, numpy.random.default_rng(channels))
    expected = pelora.tempo(x, 22050, 0.85, axis=0)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    numpy.testing.assert_array_equal(got, expected)


def test_reset_starts_over(speech):
    x = speech[0][: 3 * 22050]
    stream = pelora.Stream(22050, 1, 1.4)
    stream.write(x[:20000])
    assert len(stream.read()) > 0
    stream.reset()
    assert stream.ratio == 1.4
    stream.write(x)
    stream.finish()
    numpy.testing.assert_array_equal(stream.read(), pelora.tempo(x, 22050, 1.4))


def test_ratio_control(speech):
    x = speech[0][: 2 * 22050]
    stream = pelora.Stream(22050, 1, 2.0)
    with pytest.raises(ValueError):
        stream.ratio = float("nan")
    assert stream.ratio == 2.0
    stream.ratio = 1.0  # passes the audio through unchanged
    stream.write(x)
    stream.finish()
    numpy.testing.assert_array_equal(stream.read(), x)


@pytest.mark.parametrize("channels", [1, 8])
def test_a_huge_read_limit_reads_everything_ready(channels):
    stream = pelora.Stream(22050, channels, 1.5)
    stream.write(numpy.ones((20000, channels), numpy.int16))
    # 2^61 frames of 8 samples is 2^64 samples: the limit must not wrap to 0.
    assert len(stream.read(2**63 - 1 if channels == 1 else 2**61)) > 10000


def test_latency_is_input_held_before_output(speech):
    x = speech[0]
    stream = pelora.Stream(22050, 1, 1.5)
    held = stream.latency
    assert held > 0
    stream.write(x[: held - 1])
    assert len(stream.read()) == 0
    stream.write(x[held - 1: 4 * held])
    assert len(stream.read()) > 0


def test_streams_on_threads_are_independent(speech):
    from concurrent.futures import ThreadPoolExecutor

    x = speech[0]

    def convert(ratio):
        stream = pelora.Stream(22050, 1, ratio)
        return run_in_pieces(stream, x.reshape(-1, 1), numpy.random.default_rng(int(ratio * 10)))

    ratios = [0.6, 0.9, 1.2, 1.8, 2.5, 0.75, 1.05, 3.0]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(convert, ratios))
    for ratio, got in zip(ratios, results):
        numpy.testing.assert_array_equal(got, pelora.tempo(x, 22050, ratio))


@pytest.mark.parametrize("rate, width, channels, words", [
    (100, 2, 1, "a sample rate of 100 is refused: it must be 250 to 768000 per second"),
    (22050, 5, 1, "5 bytes a sample is refused: it must be 1 to 4"),
    (22050, 2, 2**32, "4294967296 channels are refused: it must be 1 to 8"),
    (-1, 0, 0, "a sample rate of -1 is refused"),  # the first limit missed is named
])
def test_check_format_refuses_in_the_streams_words(rate, width, channels, words):
    with pytest.raises(ValueError) as checked:
        pelora.check_format(rate, width, channels)
    assert str(checked.value).startswith(words)
    if 0 <= rate < 2**32 and 0 <= channels <= pelora.MAX_CHANNELS and width in (2, 4):
        with pytest.raises(ValueError) as made:
            pelora.Stream(rate, channels, 1.5, dtype=numpy.int16 if width == 2 else numpy.int32)
        assert str(made.value) == str(checked.value)


def test_check_format_takes_every_limit():
    for rate in (pelora.MIN_SAMPLE_RATE, pelora.MAX_SAMPLE_RATE):
        for width in (1, 4):
            for channels in (1, pelora.MAX_CHANNELS):
                assert pelora.check_format(rate, width, channels) is None


def test_refused_use():
    with pytest.raises(TypeError, match="uint8"):
        pelora.Stream(22050, 1, 1.5, dtype=numpy.uint8)
    with pytest.raises(ValueError, match="channels"):
        pelora.Stream(22050, pelora.MAX_CHANNELS + 1, 1.5)
    with pytest.raises(ValueError, match="ratio"):
        pelora.Stream(22050, 1, 0.0)
    with pytest.raises(ValueError, match="sample rate"):
        pelora.Stream(pelora.MIN_SAMPLE_RATE - 1, 1, 1.5)
    stream = pelora.Stream(22050, 2, 1.5, dtype=numpy.float32)
    with pytest.raises(TypeError, match="float32"):
        stream.write(numpy.zeros(10, numpy.float64))
    with pytest.raises(ValueError, match="whole frames"):
        stream.write(numpy.zeros(5, numpy.float32))
    with pytest.raises(ValueError, match="shape"):
        stream.write(numpy.zeros((4, 3), numpy.float32))
    with pytest.raises(ValueError):
        stream.write(numpy.array([0.0, numpy.inf], numpy.float32))
    stream.finish()
    with pytest.raises(RuntimeError):
        stream.write(numpy.zeros(4, numpy.float32))
    assert repr(stream) == "pelora.Stream(sample_rate=22050, channels=2, ratio=1.5, dtype=float32)"


@pytest.mark.parametrize("dtype", [numpy.float32, numpy.float64])
def test_a_refused_write_takes_nothing(speech, dtype):
    """A NaN far into a long write: none of the write is taken, and the NaN is named by its place."""
    x = as_dtype(speech[0][: 3 * 22050], dtype)
    spoiled = x.copy()
    spoiled[50000] = numpy.nan
    stream = pelora.Stream(22050, 1, 1.5, dtype=dtype)
    with pytest.raises(ValueError, match="sample 50000 "):
        stream.write(spoiled)
    stream.write(x)
    stream.finish()
    numpy.testing.assert_array_equal(stream.read(), pelora.tempo(x, 22050, 1.5))


def test_channels_by_time_with_axis_minus_one(speech):
    x = frames_by_channels(speech, 3)
    stream = pelora.Stream(22050, 3, 0.85, axis=-1)
    assert stream.axis == -1
    rng = numpy.random.default_rng(5)
    out, at = [], 0
    while at < len(x):
        n = int(rng.integers(1, 7000))
        stream.write(x[at:at + n].T)  # channels x time, a strided view
        at += n
        out.append(stream.read())
    stream.finish()
    out.append(stream.read())
    assert all(piece.shape[0] == 3 for piece in out)
    numpy.testing.assert_array_equal(numpy.concatenate(out, axis=1), pelora.tempo(x.T, 22050, 0.85))
    with pytest.raises(ValueError, match=r"3 x frames \(axis=-1\), not shape \(10, 3\)"):
        stream.write(numpy.zeros((10, 3), numpy.int16))
    with pytest.raises(ValueError, match="axis 2 is out of range"):
        pelora.Stream(22050, 3, 0.85, axis=2)


@pytest.mark.parametrize("args, error, words", [
    (("22050", 1, 1.5), TypeError, "sample_rate takes a whole number"),
    ((22050, 1.5, 1.5), ValueError, "channels must be a whole number"),
    ((22050, 1, "1.5"), TypeError, "ratio takes a number"),
])
def test_numbers_that_are_not(args, error, words):
    with pytest.raises(error, match=words):
        pelora.Stream(*args)
    stream = pelora.Stream(22050.0, numpy.int32(1), numpy.float64(1.5))
    with pytest.raises(TypeError, match="ratio takes a number"):
        stream.ratio = "2"
    with pytest.raises(TypeError, match="max_frames takes a whole number"):
        stream.read("10")

"""pelora.tempo(..., return_map=True) and pelora.map_times."""

import numpy
import pytest

import pelora


def two_parts(rate: int) -> tuple:
    """A second of tone, three of near silence, a second of another tone; where the second starts."""
    t = numpy.arange(rate) / rate
    rng = numpy.random.default_rng(1)
    quiet = rng.integers(-3, 4, 3 * rate)
    first = 8000 * numpy.sin(2 * numpy.pi * 130 * t)
    second = 8000 * numpy.sin(2 * numpy.pi * 170 * t)
    return numpy.concatenate([first, quiet, second]).astype(numpy.int16), 4 * rate


@pytest.mark.parametrize("ratio", [0.7, 1.0, 1.5, 2.5])
def test_map_runs_from_start_to_end_and_leaves_the_output_alone(speech, ratio):
    samples, rate = speech
    stereo = numpy.stack([samples, samples // 2], axis=1)
    for data, axis in ((samples, -1), (stereo, 0), (stereo.T.copy(), -1), (stereo.astype(numpy.float32) / 32768, 0)):
        out, time_map = pelora.tempo(data, rate, ratio, axis=axis, pause_trim="medium", return_map=True)
        numpy.testing.assert_array_equal(out, pelora.tempo(data, rate, ratio, axis=axis, pause_trim="medium"))
        assert time_map.dtype == numpy.int64 and time_map.ndim == 2 and time_map.shape[1] == 2
        assert time_map[0].tolist() == [0, 0]
        assert time_map[-1].tolist() == [data.shape[axis], out.shape[axis]]
        assert (numpy.diff(time_map, axis=0) >= 0).all()


def test_a_moment_after_a_shortened_pause_lands_where_it_is_heard():
    rate = 22050
    samples, onset = two_parts(rate)
    out, time_map = pelora.tempo(samples, rate, 1.5, pause_trim="strong", return_map=True)
    assert len(out) < (len(samples) - 2 * rate) / 1.5  # most of the pause went
    landed = pelora.map_times(time_map, onset / rate, rate)
    assert isinstance(landed, float)
    start = int(landed * rate) - rate // 10
    heard = start + int(numpy.argmax(numpy.abs(out[start:]) > 4000))
    assert abs(heard - landed * rate) < rate / 170  # within a period


def test_map_times_keeps_the_shape_and_holds_the_ends():
    time_map = numpy.array([[0, 0], [100, 100], [300, 100], [400, 200]])
    times = numpy.array([[-1.0, 0.5], [2.0, 3.5], [4.0, 9.0]])
    expected = numpy.array([[0.0, 0.5], [1.0, 1.5], [2.0, 2.0]])
    numpy.testing.assert_allclose(pelora.map_times(time_map, times, 100), expected)
    assert pelora.map_times(time_map.tolist(), 1.5, 100) == 1.0  # inside the cut: where it was cut
    assert pelora.map_times(time_map, [], 100).shape == (0,)


@pytest.mark.parametrize(
    "time_map, times, rate, message",
    [
        (numpy.zeros((3, 3), numpy.int64), 1.0, 100, "(N, 2)"),
        ([[0, 0], [10, 5], [5, 6]], 1.0, 100, "never goes back"),
        ([[0, 0], [10, 10]], float("nan"), 100, "NaN"),
        ([[0, 0], [10, 10]], 1.0, 0, "sample_rate"),
    ],
)
def test_map_times_refuses_what_is_no_map(time_map, times, rate, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        pelora.map_times(time_map, times, rate)


def test_a_live_stream_hands_its_map_over_in_pieces(speech):
    samples, rate = speech
    _, whole = pelora.tempo(samples, rate, 1.3, pause_trim="mild", return_map=True)
    stream = pelora.Stream(rate, 1, 1.3, pause_trim="mild", time_map=True)
    pieces = []
    for at in range(0, len(samples), 5000):
        stream.write(samples[at:at + 5000])
        stream.read()
        pieces.append(stream.take_time_map())
    stream.finish()
    stream.read()
    pieces.append(stream.take_time_map())
    numpy.testing.assert_array_equal(numpy.concatenate(pieces), whole)
    with pytest.raises(RuntimeError, match="no time map was asked for"):
        pelora.Stream(rate, 1, 1.3).take_time_map()

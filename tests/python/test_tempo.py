"""pelora.tempo: exactness against the C++ block call, dtypes and layouts, errors."""

import subprocess
import sys

import numpy
import pytest

import pelora


@pytest.mark.parametrize("ratio", [0.5, 0.9, 1.0, 1.1, 1.5, 2.0, 3.0])
def test_mono_int16_is_the_block_call(speech, block_call, ratio):
    samples, rate = speech
    assert rate == 22050
    odd = samples[: len(samples) - 333]  # a length the engine's frames do not divide
    for piece in (samples, odd):
        numpy.testing.assert_array_equal(pelora.tempo(piece, rate, ratio), block_call(piece, ratio))


def frames_by_channels(speech, channels):
    """A few seconds of speech on every channel, each channel delayed and scaled differently."""
    samples = speech[0][: 3 * 22050].astype(numpy.int32)
    columns = [numpy.roll(samples, 37 * c) // (c + 1) for c in range(channels)]
    return numpy.stack(columns, axis=1).astype(numpy.int16)


# How each dtype holds the same speech, and the exact relation between their results.
def as_dtype(x16, dtype):
    if dtype == numpy.int16:
        return x16
    if dtype == numpy.int32:
        return x16.astype(numpy.int32)
    return (x16 / 32768.0).astype(dtype)


def read_only(x):
    x = x.copy()
    x.flags.writeable = False
    return x


# Every shape and layout tempo() takes, made from frames x channels: (make, axis).
LAYOUTS = {
    "channels x time": (lambda x: numpy.ascontiguousarray(x.T), -1),
    "frames x channels": (lambda x: x.copy(), 0),
    "Fortran order": (lambda x: numpy.asfortranarray(x.T), -1),
    "every other frame": (lambda x: numpy.repeat(x, 2, axis=0)[::2], 0),
    "every third frame, channels x time": (lambda x: x.T[:, ::3], -1),
    "reversed channels": (lambda x: x[:, ::-1].copy()[:, ::-1], 0),
    "byte-swapped": (lambda x: x.astype(x.dtype.newbyteorder(">")), 0),
    "byte-swapped, channels x time": (lambda x: x.T.astype(x.dtype.newbyteorder(">")), -1),
    "read-only": (lambda x: read_only(x.T), -1),
    "mono": (lambda x: x[:, 0].copy(), -1),
    "mono, every other sample": (lambda x: x[::2, 1], 0),
    "mono column": (lambda x: x[:, :1], 0),
    "mono, read-only": (lambda x: read_only(x[:, 0]), -1),
    "no frames, channels x time": (lambda x: x[:0].T, -1),
    "no frames, frames x channels": (lambda x: x[:0], 0),
    "no frames, mono": (lambda x: x[:0, 0], -1),
    "no channels, channels x time": (lambda x: x[:, :0].T, -1),
    "no channels, frames x channels": (lambda x: x[:, :0], 0),
}


def to_frames(a, axis):
    """A result or input of tempo() as frames x channels."""
    if a.ndim == 1:
        return a[:, None]
    return a if axis == 0 else a.T


@pytest.mark.parametrize("dtype", [numpy.int16, numpy.int32, numpy.float32, numpy.float64])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_dtypes_and_layouts(speech, dtype, layout):
    make, axis = LAYOUTS[layout]
    given = make(as_dtype(frames_by_channels(speech, 2), dtype))
    before = given.copy()
    result = pelora.tempo(given, 22050, 1.3, axis=axis)
    numpy.testing.assert_array_equal(given, before)  # the input is only read
    assert result.dtype == given.dtype and result.ndim == given.ndim
    # The reference: the same samples as native, contiguous int16 frames x channels.
    scale = 32768 if dtype in (numpy.float32, numpy.float64) else 1
    x16 = numpy.ascontiguousarray(to_frames(given, axis).astype(numpy.float64) * scale).astype(numpy.int16)
    if x16.shape[1] == 0:
        # No channels: the time axis changes as a silent channel's would.
        silent = pelora.tempo(numpy.zeros(len(x16), numpy.int16), 22050, 1.3)
        expected = numpy.zeros((len(silent), 0))
    elif scale == 1:
        # Integers run at their own width and give the same samples whatever it is.
        expected = pelora.tempo(x16, 22050, 1.3, axis=0)
    else:
        # Floats are carried at 2^23 steps a unit, i.e. int16 samples times 256.
        as24 = pelora.tempo(x16.astype(numpy.int32) * 256, 22050, 1.3, axis=0)
        expected = (as24 / pelora.FLOAT_SCALE).astype(numpy.float32)
    frames = to_frames(result, axis)
    assert frames.shape == expected.shape
    numpy.testing.assert_array_equal(frames, expected)


def test_equal_channels_are_each_the_mono_result(speech):
    mono = speech[0][: 2 * 22050]
    for channels in (2, pelora.MAX_CHANNELS):
        result = pelora.tempo(numpy.stack([mono] * channels), 22050, 0.8)
        expected = pelora.tempo(mono, 22050, 0.8)
        numpy.testing.assert_array_equal(result, numpy.stack([expected] * channels))


def test_float64_beyond_float32_range_is_clamped_not_refused():
    loud = numpy.full(4000, 1e38)  # finite as float32 too: clamped by the stream's float scale
    for louder in (1e39, 1e300, -1e39):
        numpy.testing.assert_array_equal(pelora.tempo(numpy.full(4000, louder), 22050, 1.5),
                                         pelora.tempo(numpy.copysign(loud, louder), 22050, 1.5))


def test_other_rates_and_a_mono_column(speech):
    mono = speech[0][:22050]
    column = mono.reshape(-1, 1)
    for rate in (pelora.MIN_SAMPLE_RATE, 8000, 48000, 192000):
        flat = pelora.tempo(mono, rate, 1.7)
        numpy.testing.assert_array_equal(pelora.tempo(column, rate, 1.7, axis=0)[:, 0], flat)
        assert 0.5 < len(flat) * 1.7 / len(mono) < 1.5


def test_ratio_one_returns_a_copy(speech):
    samples = speech[0]
    result = pelora.tempo(samples, 22050, 1.0)
    numpy.testing.assert_array_equal(result, samples)
    assert not numpy.shares_memory(result, samples)
    # Floats come back at the float scale: steps of 2^-23, within +-256.
    floats = numpy.array([1e-9, 300.0, 0.5, -300.0, 3e-7, -1.0], numpy.float32)
    expected = numpy.clip(numpy.round(floats.astype(numpy.float64) * pelora.FLOAT_SCALE) / pelora.FLOAT_SCALE,
                          -256, 256).astype(numpy.float32)
    numpy.testing.assert_array_equal(pelora.tempo(floats, 22050, 1.0), expected)
    assert list(expected[:2]) == [0.0, 256.0]


def test_numbers_of_any_numeric_type(speech):
    x = speech[0][:22050]
    expected = pelora.tempo(x, 22050, 1.5)
    for rate, ratio in [(22050.0, 1.5), (numpy.int64(22050), numpy.float32(1.5)), (numpy.array(22050), 3 / 2)]:
        numpy.testing.assert_array_equal(pelora.tempo(x, rate, ratio), expected)
    numpy.testing.assert_array_equal(pelora.tempo(x.reshape(1, -1), 22050, 1.5, axis=numpy.int8(-1))[0], expected)


NAN_FLOATS = numpy.array([0.0, 0.1, numpy.nan, 0.2], numpy.float32)


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((numpy.zeros(100, numpy.uint8), 22050, 1.5), {}, TypeError, "uint8"),
    ((numpy.zeros(100, numpy.int64), 22050, 1.5), {}, TypeError, "int16, int32, float32 or float64"),
    (([1, 2, 3], 22050, 1.5), {}, TypeError, "int64"),
    ((numpy.zeros((2, 2, 2), numpy.int16), 22050, 1.5), {}, ValueError, "3-D"),
    ((numpy.zeros(100, numpy.int16), 22050, float("nan")), {}, ValueError, "nan"),
    ((numpy.zeros(100, numpy.int16), 22050, 0.0), {}, ValueError, "ratio"),
    ((numpy.zeros(100, numpy.int16), 22050, -2.0), {}, ValueError, "ratio"),
    ((numpy.zeros(100, numpy.int16), 22050, float("inf")), {}, ValueError, "ratio"),
    ((numpy.zeros(100, numpy.int16), pelora.MIN_SAMPLE_RATE - 1, 1.5), {}, ValueError, "249"),
    ((numpy.zeros(100, numpy.int16), -44100, 1.5), {}, ValueError, "-44100"),
    ((numpy.zeros(100, numpy.int16), 2**40, 1.5), {}, ValueError, "250 to 768000"),
    ((numpy.zeros(100, numpy.int16), pelora.MAX_SAMPLE_RATE + 1, 1.5), {}, ValueError, "250 to 768000"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"axis": 1}, ValueError, "axis"),
    ((numpy.zeros((2, 100), numpy.int16), 22050, 1.5), {"axis": -3}, ValueError, "axis"),
    ((numpy.zeros((22050, 2), numpy.int16), 22050, 1.5), {}, ValueError, "axis=0"),
    ((NAN_FLOATS, 22050, 1.5), {}, ValueError, "finite"),
    ((numpy.stack([NAN_FLOATS * 0, NAN_FLOATS]).astype(">f8"), 22050, 1.5), {}, ValueError, "finite"),
    ((numpy.array([[0.0, numpy.inf], [0.0, 0.0]]), 22050, 1.5), {"axis": 0}, ValueError, "finite"),
    ((numpy.array([0.0, -numpy.inf], numpy.float32), 22050, 1.5), {}, ValueError, "finite"),
    ((numpy.zeros((2, 100), numpy.int16), 22050, 1.5), {"axis": 2}, ValueError, "axis 2 is out of range"),
    ((numpy.int16(3), 22050, 1.5), {}, ValueError, "0-D"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"pause_trim": 0.5}, TypeError, "pause_trim takes"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"pause_trim": "loud"}, ValueError, "mild, medium or strong"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"levelling": 5.0}, ValueError, "-70"),
    ((numpy.zeros(1000, numpy.int16), 22050, 1e-9), {}, MemoryError, "pelora.Stream"),
    ((numpy.zeros(100, numpy.int16), "22050", 1.5), {}, TypeError, "sample_rate takes a whole number, not '22050'"),
    ((numpy.zeros(100, numpy.int16), 22050.5, 1.5), {}, ValueError, "sample_rate must be a whole number"),
    ((numpy.zeros(100, numpy.int16), None, 1.5), {}, TypeError, "sample_rate takes a whole number, not None"),
    ((numpy.zeros(100, numpy.int16), 22050, "1.5"), {}, TypeError, "ratio takes a number, not '1.5' \\(str\\)"),
    ((numpy.zeros(100, numpy.int16), 22050, [1.5]), {}, TypeError, "ratio takes a number"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"axis": 0.5}, ValueError, "axis must be a whole number"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"axis": "0"}, TypeError, "axis takes a whole number"),
    ((numpy.zeros(100, numpy.int16), 22050, 1.5), {"levelling": "-16"}, TypeError, "levelling takes a number"),
])
def test_refused_input(args, kwargs, error, words):
    with pytest.raises(error, match=words.replace("+", r"\+")):
        pelora.tempo(*args, **kwargs)


def test_fifteen_threads_give_the_serial_results(speech):
    # Short clips from many threads at once, every form of call mixed, each
    # result byte for byte the one a lone call gives; a barrier sends the
    # threads off together so that their calls overlap. Results are kept as
    # digests, so that memory stays small.
    import hashlib
    import threading

    x = speech[0]
    floats = x.astype(numpy.float32) / 32768
    clip = 3 * 22050
    stereo = frames_by_channels(speech, 2)
    wide = stereo.T.astype(numpy.float64)
    calls = []
    for i in range(60):
        start = (i * 7919) % (len(x) - clip)
        ratio = (0.6, 0.9, 1.1, 1.5, 2.5)[i % 5]
        calls += [
            ((x[start:start + clip], 22050, ratio), {}),
            ((floats[start:start + clip], 22050, ratio), {}),
            ((stereo, 22050, ratio), {"axis": 0}),
            ((wide, 22050, ratio), {}),
            ((x[start:start + clip], 22050, ratio), {"pause_trim": "strong", "return_map": True}),
        ]

    def digest(result):
        return [(a.dtype.str, a.shape, hashlib.sha256(a.tobytes()).hexdigest())
                for a in (result if isinstance(result, tuple) else (result,))]

    serial = [digest(pelora.tempo(*args, **kwargs)) for args, kwargs in calls]
    threads = 15
    start = threading.Barrier(threads)
    results = [None] * len(calls)

    def convert(first):
        start.wait()
        for i in range(first, len(calls), threads):
            args, kwargs = calls[i]
            results[i] = digest(pelora.tempo(*args, **kwargs))

    pool = [threading.Thread(target=convert, args=(t,)) for t in range(threads)]
    for t in pool:
        t.start()
    while any(t.is_alive() for t in pool):
        pass  # the GIL busy in Python meanwhile, as in a program that does more than wait
    assert results == serial


# A day of audio through a zero stride (no memory): a conversion that runs
# for hours, which the scripts below hold open and never wait for.
DAY = "numpy.broadcast_to(numpy.int16(1000), (22050 * 86400,))"


def test_conversion_lets_other_threads_run():
    # With the switch interval far beyond the test, the main thread gets the
    # GIL back from the converting thread only if the conversion lets it go.
    script = f"""
import os, sys, threading, numpy, pelora
sys.setswitchinterval(1000)
converting = threading.Thread(target=pelora.tempo, args=({DAY}, 22050, 4.0), daemon=True)
converting.start()
print("beside it" if converting.is_alive() else "after it", flush=True)
os._exit(0)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "beside it", run.stdout + run.stderr


def test_ctrl_c_stops_a_long_conversion():
    # Interrupted only once it runs: with the switch interval far beyond the
    # test, the main thread lets the signalling thread run only when the
    # conversion lets go of the GIL. The handler is set here, since a child
    # of a background job starts with SIGINT ignored.
    script = f"""
import signal, sys, threading, traceback, numpy, pelora
signal.signal(signal.SIGINT, signal.default_int_handler)
day = {DAY}
go = threading.Lock()
go.acquire()
def interrupt():
    with go:
        signal.raise_signal(signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
sys.setswitchinterval(1000)
try:
    go.release()
    pelora.tempo(day, 22050, 4.0)
    print("finished")
except KeyboardInterrupt as error:
    print("interrupted in", traceback.extract_tb(error.__traceback__)[-1].name)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "interrupted in tempo", run.stdout + run.stderr


def test_a_torch_tensor_gives_a_tensor(speech):
    import torch

    x = frames_by_channels(speech, 2)
    for dtype, axis in [(numpy.int16, -1), (numpy.float32, 0), (numpy.float64, -1)]:
        given = as_dtype(x, dtype)
        given = given.T.copy() if axis == -1 else given
        result = pelora.tempo(torch.from_numpy(given), 22050, 1.3, axis=axis)
        assert isinstance(result, torch.Tensor) and result.device == torch.device("cpu")
        numpy.testing.assert_array_equal(result.numpy(), pelora.tempo(given, 22050, 1.3, axis=axis))
    # A tensor in a graph: its values, without the graph.
    graph = torch.from_numpy(as_dtype(x, numpy.float32).T.copy()).requires_grad_()
    assert not pelora.tempo(graph * 1, 22050, 1.3).requires_grad
    with pytest.raises(TypeError, match="torch.bfloat16 are not supported"):
        pelora.tempo(torch.zeros(100, dtype=torch.bfloat16), 22050, 1.3)

"""pelora: change the speed of recorded speech while keeping its pitch.

    import numpy, soundfile, pelora
    data, rate = soundfile.read("talk.wav", dtype="int16")    # frames x channels
    soundfile.write("talk-fast.wav", pelora.tempo(data, rate, 1.5, axis=0), rate)

tempo() converts a whole array; Stream converts live audio piece by piece;
convert_file() converts a file as the pelora tool does, and load() and
save() read and write every format the tool reads and writes.
On Dask, client.map(pelora.tempo, arrays, rate, ratio) converts arrays on the
workers, and pelora.augment.augment() (or `pelora-augment`) a corpus of files.
"""

from __future__ import annotations

import sys as _sys
import typing as _typing

import numpy as _numpy

from . import _pelora
from ._pelora import FLOAT_SCALE, MAX_CHANNELS, MAX_SAMPLE_RATE, MIN_SAMPLE_RATE, Stream, __version__, check_format

if _typing.TYPE_CHECKING:
    import numpy
    import numpy.typing

__all__ = ["tempo", "map_times", "convert_file", "load", "save", "Stream", "check_format", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MAX_CHANNELS", "FLOAT_SCALE", "__version__"]


def __dir__():
    # pelora's own names, not what it imports to work.
    return sorted(__all__ + ["augment"])


def __getattr__(name: str) -> _typing.Any:
    # pelora.augment without importing it first, as dir() lists it.
    if name == "augment":
        import importlib

        return importlib.import_module(".augment", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def tempo(
    samples: numpy.typing.ArrayLike,
    sample_rate: int,
    ratio: float,
    *,
    axis: int = -1,
    pause_trim: _typing.Union[str, _typing.Tuple[float, int], None] = None,
    levelling: _typing.Optional[float] = None,
    return_map: bool = False,
) -> _typing.Any:
    """Change the speed of speech while keeping its pitch.

    samples      int16, int32, float32 or float64 array: 1-D (mono) or 2-D
                 (channels along the axis other than `axis`, at most MAX_CHANNELS):
                 a numpy array, anything numpy.asarray takes, or a torch tensor.
    sample_rate  samples a second per channel, MIN_SAMPLE_RATE to MAX_SAMPLE_RATE.
    ratio        speed factor above 0: 2 plays twice as fast (half as many
                 frames), 0.5 half as fast; 1 returns a copy, of integers
                 unchanged, of floats at the float scale below.
    axis         the time axis: -1 (default) for channels x time, as torchaudio
                 and librosa hold audio; 0 for soundfile's frames x channels.
    pause_trim   shortens pauses before the speed change (off by default):
                 "mild", "medium" or "strong", or (max_pause seconds,
                 threshold percent), max_pause as heard at any ratio, as
                 for Stream.
    levelling    a slow gain toward this loudness in LUFS (e.g. -16) after
                 the speed change, held under -1 dBFS (off by default).
    return_map   also return where every input moment went: (output, map),
                 the map an (N, 2) int64 array of (input frame, output frame)
                 corners, from (0, 0) to (input frames, output frames), exact
                 at each corner and linear between; read it with map_times.
                 A period or pause removed maps to the point where it was
                 cut. The output is the same either way.

    Returns a new array of the same dtype and layout: a numpy array, or for
    a torch tensor a tensor on its device (without gradient). int16 and int32 run
    through the engine at their own width (mono int16 gives exactly the
    samples of the C++ block call FastConvertor::GetConverted); float32 runs
    at FLOAT_SCALE (2^23) steps per unit, so peaks up to +-256 pass
    unclipped; float64 is carried at that same scale, so its result has
    float32 precision. At any ratio, 1 included, a float comes back rounded
    to a step of 2^-23 and held within +-256 (1e-9 gives 0, 300 gives 256):
    the engine's samples, as the tool and Stream give them. Any strides are read (non-contiguous, reversed,
    byte-swapped, read-only); the input is never modified. An array without
    samples returns one without samples (with no channels, its time axis
    changes length as a silent channel's would).

    The GIL is released while converting, so threads convert in parallel;
    tempo pickles by name, so client.map(pelora.tempo, arrays, rate, ratio)
    runs it on Dask workers that have pelora installed.

    Raises TypeError for another dtype, a pause_trim of another type, or a
    sample_rate, ratio or axis that is no number (a str); ValueError for a
    sample_rate that is not whole;
    ValueError for a 3-D array, an axis out of range, a refused rate, ratio
    (NaN, infinite, not above 0), channel count, pause_trim or levelling,
    and for NaN or infinite float samples; MemoryError, before any work,
    when the result would not fit in this machine's memory (a ratio near 0).
    Ctrl-C stops a long conversion.

    >>> data, rate = soundfile.read("talk.wav", dtype="int16")   # frames x channels
    >>> faster = pelora.tempo(data, rate, 1.5, axis=0)
    """
    # A Python function so that it pickles by name (for Dask and
    # multiprocessing), which a compiled module's function does not.
    if type(samples) is _numpy.ndarray:
        return _pelora.tempo(samples, sample_rate, ratio, axis, pause_trim, levelling, return_map)
    torch = _sys.modules.get("torch")  # a tensor's module is loaded already; pelora never loads it
    if torch is None or not isinstance(samples, torch.Tensor):
        return _pelora.tempo(samples, sample_rate, ratio, axis, pause_trim, levelling, return_map)
    if samples.dtype not in (torch.int16, torch.int32, torch.float32, torch.float64):
        raise TypeError(f"samples of dtype {samples.dtype} are not supported: use int16, int32, float32 or float64")
    result = _pelora.tempo(samples.detach().cpu().numpy(), sample_rate, ratio, axis, pause_trim, levelling, return_map)
    if return_map:
        return torch.from_numpy(result[0]).to(samples.device), result[1]
    return torch.from_numpy(result).to(samples.device)


def map_times(time_map: numpy.typing.ArrayLike, seconds: numpy.typing.ArrayLike, sample_rate: float) -> _typing.Any:
    """Where moments of the input went in the output, in seconds.

    time_map     the map tempo(..., return_map=True) returned: (N, 2) frames.
    seconds      a time or an array of times in the input, in seconds.
    sample_rate  the audio's frames a second.

    Returns the output times, of the shape of seconds (a float for a
    scalar): linear between the map's corners; a time inside a removed
    period or pause gives the point where it was cut, a repeated period's
    moment where it is first heard; times before 0 give 0 and times past the
    input's end the output's end. Raises ValueError for a map of another
    shape or one that goes back, a NaN time, or a sample_rate not above 0.

    >>> out, m = pelora.tempo(data, rate, 1.5, axis=0, pause_trim="strong", return_map=True)
    >>> starts = pelora.map_times(m, [0.0, 61.2, 130.5], rate)
    """
    import numpy

    rate = float(sample_rate)
    if not rate > 0 or rate == float("inf"):
        raise ValueError(f"sample_rate must be a number above 0, not {sample_rate!r}")
    times = numpy.asarray(seconds, dtype=numpy.float64)
    mapped = _pelora.map_frames(numpy.asarray(time_map), times * rate) / rate
    return float(mapped) if mapped.ndim == 0 else mapped


def convert_file(
    src: str,
    dst: str,
    ratio: float,
    *,
    trim_silence: _typing.Optional[str] = None,
    max_pause: _typing.Optional[float] = None,
    loudness: _typing.Optional[float] = None,
    auto_gain: _typing.Optional[float] = None,
    rate: int = 0,
    bitrate: int = 0,
    tags: bool = True,
    mono: bool = False,
    format: _typing.Optional[str] = None,
    return_map: bool = False,
) -> _typing.Dict[str, _typing.Any]:
    """Convert the file src into dst, as `pelora -r RATIO src dst` does: the
    same bytes, every format the tool reads and writes (WAV, FLAC, MP3, Ogg,
    Opus, M4A/M4B, AAC, AIFF, CAF, ... and the audio of video files), tags,
    cover art and chapters kept (tags=False leaves them out).

    ratio         speed factor: 2 plays twice as fast.
    trim_silence  "mild", "medium" or "strong": shorter long pauses (--trim-silence).
    max_pause     seconds: pauses longer are shortened to it (--max-pause).
    loudness      LUFS: one gain for the whole output (--loudness).
    auto_gain     LUFS: a slow automatic gain (--auto-gain).
    rate          resample the output to this rate; 0 keeps the input's.
    bitrate       kbit/s of a lossy output, the whole stream (--bitrate); 0
                  writes the format's rate for speech.
    mono          mix every channel down to one.
    format        the output's format name when dst's extension names none
                  (or to override it): "wav", "flac", "mp3", "opus", ...
    return_map    also give time_map: where every input moment went, an
                  (N, 2) int64 array of frames at the input's rate, as
                  tempo(..., return_map=True) gives it (read it with map_times).

    dst is written whole or not at all. Returns a dict: frames_in, frames
    (output frames at the input's rate), sample_rate (the input's),
    output_rate (the rate written), channels, notes (the tool's notes) and
    summary (its closing line). Raises ValueError for a refused argument,
    RuntimeError for a file that cannot be read or written, each with the
    tool's words. The GIL is released while converting.
    """
    return _pelora.convert_file(src, dst, ratio, trim_silence=trim_silence, max_pause=max_pause,
                                loudness=loudness, auto_gain=auto_gain, rate=rate, bitrate=bitrate, tags=tags, mono=mono,
                                format=format, return_map=return_map)


def load(path: str) -> _typing.Tuple[_typing.Any, int]:
    """Read an audio file of any format the pelora tool reads: (samples,
    sample_rate), samples a frames x channels numpy array of int16 (8- and
    16-bit files, and lossy ones, decoded as the tool decodes them), int32
    (24- and 32-bit files, at full int32 scale) or float32 (float files).
    Raises RuntimeError, with the tool's words, for a file that cannot be read.
    """
    return _pelora.load(path)


def save(path: str, samples: numpy.typing.ArrayLike, sample_rate: int, *,
         format: _typing.Optional[str] = None) -> None:
    """Write samples (1-D mono, or frames x channels; int16, int32, float32
    or float64) to path in the format its extension (or `format`) names, as
    the pelora tool writes it: 16-bit for int16, 32-bit for int32, float for
    floats where the format holds them. Formats that take only some rates
    (Opus) are resampled to the nearest. Written whole or not at all.
    Raises ValueError for a refused rate, channel count or format,
    RuntimeError when the file cannot be written.
    """
    return _pelora.save(path, _numpy.asarray(samples), sample_rate, format=format)

"""pelora: change the speed of recorded speech while keeping its pitch.

    import numpy, soundfile, pelora
    data, rate = soundfile.read("talk.wav", dtype="int16")    # frames x channels
    soundfile.write("talk-fast.wav", pelora.tempo(data, rate, 1.5, axis=0), rate)

tempo() converts a whole array; Stream converts live audio piece by piece.
On Dask, client.map(pelora.tempo, arrays, rate, ratio) converts arrays on the
workers, and pelora.augment.augment() (or `pelora-augment`) a corpus of files.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Tuple, Union

from . import _pelora
from ._pelora import FLOAT_SCALE, MAX_CHANNELS, MAX_SAMPLE_RATE, MIN_SAMPLE_RATE, Stream, __version__

if TYPE_CHECKING:
    import numpy
    import numpy.typing

__all__ = ["tempo", "Stream", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MAX_CHANNELS", "FLOAT_SCALE", "__version__"]


def tempo(
    samples: numpy.typing.ArrayLike,
    sample_rate: int,
    ratio: float,
    *,
    axis: int = -1,
    pause_trim: Union[str, Tuple[float, int], None] = None,
    levelling: Optional[float] = None,
) -> numpy.ndarray:
    """Change the speed of speech while keeping its pitch.

    samples      int16, int32, float32 or float64 array: 1-D (mono) or 2-D
                 (channels along the axis other than `axis`, at most MAX_CHANNELS).
    sample_rate  samples a second per channel, MIN_SAMPLE_RATE to MAX_SAMPLE_RATE.
    ratio        speed factor above 0: 2 plays twice as fast (half as many
                 frames), 0.5 half as fast; 1 returns an unchanged copy.
    axis         the time axis: -1 (default) for channels x time, as torchaudio
                 and librosa hold audio; 0 for soundfile's frames x channels.
    pause_trim   shortens pauses before the speed change (off by default):
                 "mild", "medium" or "strong", or (max_pause seconds,
                 threshold percent), as for Stream.
    levelling    a slow gain toward this loudness in LUFS (e.g. -16) after
                 the speed change, held under -1 dBFS (off by default).

    Returns a new array of the same dtype and layout. int16 and int32 run
    through the engine at their own width (mono int16 gives exactly the
    samples of the C++ block call FastConvertor::GetConverted); float32 runs
    at FLOAT_SCALE (2^23) steps per unit, so peaks up to +-256 pass
    unclipped; float64 is carried at that same scale, so its result has
    float32 precision. Any strides are read (non-contiguous, reversed,
    byte-swapped, read-only); the input is never modified. An array without
    samples returns one without samples (with no channels, its time axis
    changes length as a silent channel's would).

    The GIL is released while converting, so threads convert in parallel;
    tempo pickles by name, so client.map(pelora.tempo, arrays, rate, ratio)
    runs it on Dask workers that have pelora installed.

    Raises TypeError for another dtype or a pause_trim of another type;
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
    return _pelora.tempo(samples, sample_rate, ratio, axis, pause_trim, levelling)

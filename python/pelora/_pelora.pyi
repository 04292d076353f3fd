"""Type stubs for the compiled half of pelora: Stream, the limits, files, and what pelora.tempo calls."""

from typing import Any, Dict, Optional, Tuple, Union

import numpy
import numpy.typing

__version__: str
MIN_SAMPLE_RATE: int  # lowest sample rate taken, per second
MAX_SAMPLE_RATE: int  # highest sample rate taken, per second
MAX_CHANNELS: int  # most channels a conversion takes
FLOAT_SCALE: float  # float samples are carried as round(x * FLOAT_SCALE), 2**23

def check_format(sample_rate: int, bytes_per_sample: int, channels: int) -> None:
    """Raises ValueError, in the library's words, unless a stream of this rate, width and channel
    count can be made."""

def convert_file(
    src: str,
    dst: str,
    ratio: float,
    *,
    trim_silence: Optional[str] = None,
    max_pause: Optional[float] = None,
    loudness: Optional[float] = None,
    auto_gain: Optional[float] = None,
    rate: int = 0,
    bitrate: int = 0,
    tags: bool = True,
    mono: bool = False,
    format: Optional[str] = None,
    return_map: bool = False,
) -> Dict[str, Any]:
    """The pelora tool's conversion of one file."""

def load(path: str) -> Tuple[numpy.ndarray, int]:
    """A file's samples and rate."""

def save(path: str, samples: numpy.ndarray, sample_rate: int, *, format: Optional[str] = None) -> None:
    """Writes a file."""

def declared_frames(data: bytes) -> int:
    """The frames of audio the header of the file in data declares (WAV, WAVEX, RF64, AIFF, AU,
    CAF, W64), by the pelora tool's rule; -1 where it declares none. Fewer frames held: a cut file."""


def tempo(
    samples: numpy.typing.ArrayLike,
    sample_rate: int,
    ratio: float,
    axis: int = -1,
    pause_trim: Union[str, Tuple[float, int], None] = None,
    levelling: Optional[float] = None,
    return_map: bool = False,
) -> Any:
    """The compiled half of pelora.tempo, which describes it (and takes axis and the rest by keyword)."""

def map_frames(map: numpy.typing.ArrayLike, frames: numpy.typing.ArrayLike) -> numpy.ndarray:
    """The compiled half of pelora.map_times, in frames."""

class Stream:
    """Live speed change: write samples as they come, read converted ones.

    write() takes 1-D interleaved samples of the stream's dtype, or 2-D with
    time along axis: 0 (default) frames x channels, -1 channels x time, as
    tempo() takes them; read() returns 1-D for mono, else that same layout.
    For a constant ratio the output is exactly tempo()'s for the whole input,
    however it is cut.

    >>> s = pelora.Stream(48000, 2, 1.25, dtype=numpy.float32)
    >>> s.write(block); out = s.read()
    >>> s.finish(); rest = s.read()

    Listening aids, off by default: pause_trim shortens pauses before the
    speed change to max_pause as heard ("mild", "medium", "strong", or
    (max_pause seconds, threshold percent)); levelling is a slow gain toward a loudness in LUFS
    after it.

    >>> s = pelora.Stream(44100, 1, 1.5, pause_trim="medium", levelling=-16.0)

    time_map=True records where every input moment goes; take_time_map()
    hands over the points final so far, which concatenated are
    tempo(..., return_map=True)'s map.
    """

    def __init__(
        self,
        sample_rate: int,
        channels: int,
        ratio: float,
        dtype: numpy.typing.DTypeLike = "int16",
        *,
        axis: int = 0,
        pause_trim: Union[str, Tuple[float, int], None] = None,
        levelling: Optional[float] = None,
        time_map: bool = False,
    ) -> None:
        """Raises ValueError for a refused rate, channel count, ratio, axis, pause_trim or
        levelling, TypeError for a dtype other than int16, int32, float32 or float64 and for
        a rate, channel count or ratio that is no number."""
    def write(self, samples: numpy.typing.ArrayLike) -> None:
        """Queue samples of the stream's dtype (TypeError otherwise). RuntimeError after finish()."""
    def read(self, max_frames: Optional[int] = None) -> numpy.ndarray:
        """The converted frames ready now, at most max_frames. Empty: write more (or, after
        finish(), everything has been read)."""
    def take_time_map(self) -> numpy.ndarray:
        """The time map's points final so far (made with time_map=True), handed over."""
    def finish(self) -> None:
        """End the input; the last frames become readable. Idempotent."""
    def reset(self) -> None:
        """Drop all buffered input and output (the ratio stays), as after a seek."""
    @property
    def ratio(self) -> float:
        """Speed factor; set it to change speed from the next cycle on (ValueError if refused)."""
    @ratio.setter
    def ratio(self, value: float) -> None: ...
    @property
    def latency(self) -> int:
        """Input frames held before the first output frame."""
    @property
    def frames_trimmed(self) -> int:
        """Input frames the pause trimming has removed since the start or reset()."""
    @property
    def done(self) -> bool:
        """finish() was called and every output frame read."""
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def dtype(self) -> numpy.dtype: ...
    @property
    def axis(self) -> int:
        """The time axis of 2-D samples: 0 (frames x channels) or -1 (channels x time)."""

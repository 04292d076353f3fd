"""pelora: change the speed of recorded speech while keeping its pitch.

    import numpy, soundfile, pelora
    data, rate = soundfile.read("talk.wav", dtype="int16")    # frames x channels
    soundfile.write("talk-fast.wav", pelora.tempo(data, rate, 1.5, axis=0), rate)

tempo() converts a whole array; Stream converts live audio piece by piece.
`python3 -m pelora.augment` (pelora-augment) speed-perturbs a corpus on Dask.
"""

from ._pelora import FLOAT_SCALE, MAX_CHANNELS, MIN_SAMPLE_RATE, Stream, __version__, tempo

__all__ = ["tempo", "Stream", "MIN_SAMPLE_RATE", "MAX_CHANNELS", "FLOAT_SCALE", "__version__"]

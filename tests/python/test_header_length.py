"""pelora.declared_frames: the tool's header-length rule, which pelora-augment uses."""
import io

import numpy
import pytest
import soundfile

from pelora import _pelora


def encoded(format_, subtype, frames=4000, channels=2):
    buffer = io.BytesIO()
    soundfile.write(buffer, numpy.zeros((frames, channels), numpy.int16), 8000, format=format_, subtype=subtype)
    return buffer.getvalue()


# (libsndfile refuses a cut CAF itself, before any length is asked.)
@pytest.mark.parametrize("format_, subtype", [
    ("WAV", "PCM_16"), ("WAVEX", "PCM_24"), ("RF64", "FLOAT"), ("AIFF", "PCM_16"), ("AU", "ULAW"),
    ("W64", "PCM_16"),
])
def test_the_header_length_survives_a_cut(format_, subtype):
    whole = encoded(format_, subtype)
    assert _pelora.declared_frames(whole) == 4000
    # Cut half way: the header still says 4000, the file holds fewer.
    assert _pelora.declared_frames(whole[:len(whole) // 2]) == 4000


@pytest.mark.parametrize("data", [
    encoded("FLAC", "PCM_16"),  # its length comes from the stream
    b"",
    b"not audio at all" * 100,
])
def test_no_declared_length(data):
    assert _pelora.declared_frames(data) == -1

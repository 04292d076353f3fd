"""Fixtures for the Python module's tests.

scripts/test-python.sh installs the module into build/python-venv and points
PELORA_BUILD_DIR at the release build, whose library and tool are the C++
references the module is held to."""

import ctypes
import os
from pathlib import Path

import numpy
import pytest
import soundfile

ROOT = Path(__file__).resolve().parents[2]
SPEECH = ROOT / "examples" / "speech.wav"


def build_dir() -> Path:
    return Path(os.environ.get("PELORA_BUILD_DIR", ROOT / "build" / "release"))


@pytest.fixture(scope="session")
def speech():
    """The bundled speech: int16 mono at 22,050 Hz, and its rate."""
    samples, rate = soundfile.read(SPEECH, dtype="int16")
    return samples, rate


@pytest.fixture(scope="session")
def block_call():
    """FastConvertor::GetConverted through the C API of the release build."""
    path = build_dir() / "libpelora.so"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the release preset first (scripts/test-python.sh does)")
    lib = ctypes.CDLL(str(path))
    lib.pelora_convert.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double,
                                   ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
    lib.pelora_free.argtypes = [ctypes.c_void_p]

    def convert(samples: numpy.ndarray, ratio: float) -> numpy.ndarray:
        data = numpy.ascontiguousarray(samples, dtype="<i2").tobytes()
        out, length = ctypes.c_void_p(), ctypes.c_size_t()
        assert lib.pelora_convert(data, len(data), ratio, ctypes.byref(out), ctypes.byref(length)) == 0
        result = numpy.frombuffer(ctypes.string_at(out, length.value), dtype="<i2").astype(numpy.int16)
        lib.pelora_free(out)
        return result

    return convert


@pytest.fixture(scope="session")
def pelora_tool() -> Path:
    path = build_dir() / "bin" / "pelora"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the release preset first (scripts/test-python.sh does)")
    return path


def pytest_configure(config):
    # Debian's Dask starts tornado's loop in a way tornado now warns about.
    config.addinivalue_line("filterwarnings", "ignore:make_current is deprecated:DeprecationWarning")

"""The installed package as its users meet it: stubs, signatures, pickling."""

import inspect
import pickle
import subprocess
import sys
from pathlib import Path

import pelora


def test_stubs_match_the_compiled_module(tmp_path):
    # mypy's stubtest compares every name, parameter and default of the .pyi
    # with the module's runtime signatures. pybind11's own metaclass is not
    # something a stub can name.
    allow = tmp_path / "allow.txt"
    allow.write_text("pelora._pelora.Stream\n")
    package = Path(pelora.__file__).parent
    assert (package / "_pelora.pyi").is_file() and (package / "py.typed").is_file()
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "pelora._pelora", "--allowlist", str(allow)],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_tempo_passes_every_parameter_to_the_compiled_one():
    public = inspect.signature(pelora.tempo).parameters
    compiled = inspect.signature(pelora._pelora.tempo).parameters
    assert [(p.name, p.default) for p in public.values()] == [(p.name, p.default) for p in compiled.values()]
    assert list(inspect.signature(pelora.Stream).parameters)[:4] == ["sample_rate", "channels", "ratio", "dtype"]


def test_tempo_pickles_by_name():
    # Dask and multiprocessing send functions by pickling them.
    assert pickle.loads(pickle.dumps(pelora.tempo)) is pelora.tempo


def test_the_version_is_the_librarys_and_the_packages():
    # pelora-augment compares workers' versions with the client's by it.
    import importlib.metadata

    assert pelora.__version__ == importlib.metadata.version("pelora")


def test_dir_shows_pelora_names_only():
    assert dir(pelora) == sorted(pelora.__all__ + ["augment"])
    for name in dir(pelora):
        assert getattr(pelora, name) is not None

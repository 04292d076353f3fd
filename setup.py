"""Builds pelora._pelora with CMake (the PELORA_BUILD_PYTHON option) for pip.

pyproject.toml holds the package's description; this file adds the
extension, built by the same CMake tree as the library, the package layout,
and the version, taken from that tree's project() line.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(pelora VERSION (\S+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DPELORA_BUILD_PYTHON=ON",
                "-DPELORA_BUILD_TESTS=OFF",
                "-DPELORA_BUILD_CLI=OFF",
                "-DPELORA_BUILD_BENCH=OFF",
                "-DPELORA_BUILD_GST=OFF",
                "-DPELORA_BUILD_EXAMPLES=OFF",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-DPELORA_PYTHON_OUTPUT_DIR={target.parent}",
            ],
            check=True,
        )
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "pelora_python", "--parallel", jobs],
            check=True,
        )
        if not target.exists():
            raise RuntimeError(f"CMake did not write {target}")


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["pelora"],
    package_data={"pelora": ["*.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("pelora._pelora")],
    cmdclass={"build_ext": CMakeBuild},
)

#!/usr/bin/env bash
# The Python module's tests: installs the module exactly as the README does
# (a virtual environment of Debian's Python that sees Debian's packages, then
# pip install --no-build-isolation .), checks the README's one-line example,
# and runs tests/python with pytest against the release build's library and
# tool. The Python is PELORA_PYTHON, by default /usr/bin/python3: the Python
# with Debian's numpy, Dask, soundfile and pytest, whatever python3 comes
# first on PATH. Another (pyenv's, conda's) needs those packages itself.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh python3-dev python3-venv python3-pip python3-setuptools pybind11-dev python3-numpy \
  python3-pytest python3-distributed python3-soundfile python3-tqdm python3-mypy python3-torch \
  libsndfile1-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
python=${PELORA_PYTHON:-/usr/bin/python3}
jobs=${PELORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target pelora_cli pelora
venv=$PWD/build/python-venv
rm -rf "$venv"
echo "== pip install into $venv" >&2
"$python" -m venv --system-site-packages "$venv"
(
  . "$venv/bin/activate"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs pip install --quiet --no-build-isolation .
  cd /
  python3 -c "import pelora, numpy; print(pelora.tempo(numpy.zeros(22050, numpy.int16), 22050, 1.5).shape)"
)
echo "== pytest tests/python" >&2
# pytest exits 5 when it collects no test; set -e makes that a failure too.
PELORA_BUILD_DIR="$PWD/build/release" "$venv/bin/python3" -m pytest -p no:cacheprovider -q tests/python "$@"

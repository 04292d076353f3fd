#!/usr/bin/env bash
# The Python module's tests: installs the module with pip exactly as the README
# does, but into build/python-site instead of a virtual environment, and runs
# tests/python with pytest against the release build's library and tool.
# Debian's own Python (/usr/bin/python3) is used explicitly: it is the one with
# Debian's numpy, Dask, soundfile and pytest, whatever python3 comes first on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh python3-dev python3-pip python3-setuptools python3-pybind11 pybind11-dev python3-numpy \
  python3-pytest python3-distributed python3-soundfile python3-tqdm
python=/usr/bin/python3
jobs=${PELORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target pelora_cli pelora_shared
site=build/python-site
rm -rf "$site"
echo "== pip install into $site" >&2
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --target "$site" .
echo "== pytest tests/python" >&2
# pytest exits 5 when it collects no test; set -e makes that a failure too.
PYTHONPATH="$PWD/$site" PELORA_BUILD_DIR="$PWD/build/release" \
  "$python" -m pytest -p no:cacheprovider -q tests/python "$@"

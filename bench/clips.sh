#!/usr/bin/env bash
# Corpora of short clips (speed perturbation of training data): pelora -o DIR
# on one core and all, pelora-augment serial, by default and on a pool, and
# pelora.tempo() on threads, beside sox tempo through xargs -P; see
# bench/clips.py for what each table holds.
# Usage: bench/clips.sh [--files N] [--seconds S] [--small N] [--repeat R] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh sox python3-dev pybind11-dev python3-numpy python3-distributed python3-soundfile python3-tqdm
cmake --preset release -DPELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build --preset release -j "${PELORA_JOBS:-4}" --target pelora_cli pelora_python >/dev/null
export PELORA_TOOL=$PWD/build/release/bin/pelora
export PYTHONPATH=$PWD/build/release/python${PYTHONPATH:+:$PYTHONPATH}
. bench/machine.sh
machine_line
/usr/bin/python3 bench/clips.py "$@"
load_line

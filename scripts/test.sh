#!/usr/bin/env bash
# Builds and runs the whole test suite: a release build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threading tests
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
for preset in release sanitize tsan; do
  echo "== $preset build and tests" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The Python module and pelora-augment (pip install, then pytest).
scripts/test-python.sh
echo "== WebAssembly build, npm package and demo page" >&2
scripts/test-web.sh
# Every example in README.md, CONTRIBUTING.md and docs/, against the builds
# above; first, that the harness fails on broken examples.
echo "== the documentation's examples" >&2
scripts/deps.sh espeak-ng sox man-db
/usr/bin/python3 tests/docs/run_examples.py --self-test
/usr/bin/python3 tests/docs/run_examples.py

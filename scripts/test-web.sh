#!/usr/bin/env bash
# Builds the WebAssembly module and tests it: the kernel tests compiled to
# wasm under Node, the npm package with Node's test runner (exactness against
# the native tool, the stream, npm pack into a fresh project), and the demo
# page in headless Chromium. Prints the gzipped size of the .wasm and glue.
# Needs the native tool (build/release/bin/pelora): it builds it if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh emscripten nodejs chromium
# NodeSource's nodejs carries npm; Debian's has it apart.
command -v npm >/dev/null || scripts/deps.sh npm
jobs=${PELORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ ! -x build/release/bin/pelora ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target pelora_cli
fi
# Debian's emscripten finds Debian's acorn through NODE_PATH (the preset sets it for the build).
export NODE_PATH=/usr/share/nodejs
echo "== wasm build and kernel tests" >&2
cmake --preset wasm >/dev/null
cmake --build --preset wasm -j "$jobs"
ctest --preset wasm -j "$jobs"
wasm_gz=$(gzip -9c web/dist/pelora-core.wasm | wc -c)
glue_gz=$(gzip -9c web/dist/pelora-core.mjs | wc -c)
echo "wasm module: $(wc -c < web/dist/pelora-core.wasm) bytes, glue $(wc -c < web/dist/pelora-core.mjs) bytes;" \
     "gzipped $wasm_gz + $glue_gz = $((wasm_gz + glue_gz)) bytes" >&2
if [ $((wasm_gz + glue_gz)) -ge 102400 ]; then
  echo "the gzipped .wasm and glue pass 100 KB" >&2
  exit 1
fi
echo "== npm package and demo page" >&2
cd web
npm ci --no-audit --no-fund
PELORA_TOOL="$PWD/../build/release/bin/pelora" node --test test/*.test.js

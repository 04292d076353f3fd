#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a fixed
# time from the committed seed corpus, several at once (FUZZ_JOBS, half the
# cores by default). New inputs go to a scratch folder, so the committed
# corpus is left as it is.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_get_converted fuzz_pcm fuzz_stream fuzz_sound_file fuzz_listening fuzz_media_file
  fuzz_c_api fuzz_subtitles fuzz_pipe_input)
cores=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}
scripts/deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$cores" >/dev/null
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run() {
  local t=$1
  mkdir -p "$scratch/$t"
  # Codec libraries print a line for each bad frame: only libFuzzer's summary is kept.
  build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t-" "$scratch/$t" "tests/fuzz/corpus/$t" 2>&1 |
    grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" >"$scratch/$t.log" || true
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== $t for ${seconds}s" >&2
  run "$t" &
done
wait

found=0
for t in "${targets[@]}"; do
  echo "== $t"
  cat "$scratch/$t.log"
  if ls "$scratch/$t"-* >/dev/null 2>&1; then
    mkdir -p build/fuzz-findings && cp "$scratch/$t"-* build/fuzz-findings/
    echo "$t: FOUND a failing input, saved in build/fuzz-findings/" >&2
    found=1
  fi
done
exit "$found"

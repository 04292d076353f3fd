#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a fixed
# time from the committed seed corpus. New inputs go to a scratch folder, so
# the committed corpus is left as it is.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_get_converted fuzz_pcm fuzz_stream fuzz_sound_file fuzz_listening fuzz_media_file fuzz_c_api fuzz_subtitles fuzz_pipe_input)
scripts/deps.sh clang libclang-rt-14-dev
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  echo "== $t for ${seconds}s" >&2
  build/fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t-" "$scratch/$t" "tests/fuzz/corpus/$t" 2>&1 |
    grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  if ls "$scratch/$t"-* >/dev/null 2>&1; then
    mkdir -p build/fuzz-findings && cp "$scratch/$t"-* build/fuzz-findings/
    echo "$t: FOUND a failing input, saved in build/fuzz-findings/" >&2
    exit 1
  fi
done

#!/usr/bin/env bash
# Remakes examples/speech.wav: about eight seconds of synthetic English speech,
# 22,050 Hz mono 16-bit, from espeak-ng (Debian package espeak-ng).
set -euo pipefail
cd "$(dirname "$0")"
espeak-ng -v en -s 160 -w speech.wav \
  "Chapter one. It was a bright, cold day in April, and the clocks were striking thirteen. \
   Pelora changes the speed of recorded speech, while keeping its pitch."

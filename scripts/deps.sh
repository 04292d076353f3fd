#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, if any is missing.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev libsndfile1-dev libcli11-dev libebur128-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

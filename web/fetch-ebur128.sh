#!/usr/bin/env bash
# Puts libebur128's source (the upstream tarball of Debian's package, 1.2.6)
# into DIR, for the wasm build to compile: WebAssembly cannot link the
# system's library. apt-get fetches it from the Debian archive through a
# private list of sources (nothing in /etc/apt changes), apt checks it against
# the signed index, and this script against the checksum below, so every
# machine builds the same bytes. Usage: web/fetch-ebur128.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
version=1.2.6
tarball=libebur128_${version}.orig.tar.gz
sha256=baa7fc293a3d4651e244d8022ad03ab797ca3c2ad8442c43199afe8059faa613
[ -f "$dir/ebur128/ebur128.c" ] && exit 0
command -v apt-get >/dev/null || {
  echo "fetch-ebur128.sh needs apt-get (Debian's archive); elsewhere unpack libebur128 $version into $dir" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  > "$work/sources.list"
apt=(apt-get -qq -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
# As root apt would hand the download to its _apt user, which cannot write here.
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
echo "fetching libebur128 $version's source from Debian's archive" >&2
# Three tries, a few seconds apart, for a mirror's passing failure.
for try in 1 2 3; do
  # The upstream tarball alone: Debian's packaging is not needed to compile it.
  "${apt[@]}" update && (cd "$work" && "${apt[@]}" source --tar-only "libebur128=$version-1" >/dev/null) && break
  [ "$try" -lt 3 ] || { echo "could not fetch libebur128's source from Debian's archive" >&2; exit 1; }
  sleep 5
done
echo "$sha256  $work/$tarball" | sha256sum -c --quiet -
# Unpacked beside DIR and then moved, so an interrupted run leaves no half tree.
rm -rf "$dir.part"
mkdir -p "$dir.part"
tar -xzf "$work/$tarball" -C "$dir.part" --strip-components=1
rm -rf "$dir"
mv "$dir.part" "$dir"

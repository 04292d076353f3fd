#!/usr/bin/env bash
# Installs pelora into a temporary prefix and takes it in the ways other
# programs do: find_package, pkg-config, the C API from C, the C# wrapper under
# Mono; then builds the Debian package, installs it with apt and uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh mono-mcs mono-runtime dpkg-dev file lintian
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DPELORA_BUILD_TESTS=OFF -DPELORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libpelora.so | head -n1)")
echo "== installed into $prefix" >&2

echo "== find_package consumer" >&2
# It sets no C++ standard (the targets ask for C++20) and links a C program
# to the static library.
cmake -S tests/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DPELORA_C_TEST="$PWD/tests/c_api_test.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer"
"$work/consumer/consumer_static"
"$work/consumer/consumer_c"
if ldd "$work/consumer/consumer_static" | grep -q libpelora; then
  echo "pelora::pelora_static brought in the shared library" >&2
  exit 1
fi

echo "== pkg-config consumer" >&2
export PKG_CONFIG_PATH="$libdir/pkgconfig"
g++ -std=c++20 tests/consumer/main.cpp $(pkg-config --cflags --libs pelora) -o "$work/consumer-pc"
"$work/consumer-pc"  # as the README has it: no library path set

echo "== C API from C" >&2
gcc -std=c11 -Wall tests/c_api_test.c $(pkg-config --cflags --libs pelora) -lm -o "$work/c-api"
LD_LIBRARY_PATH="$libdir" "$work/c-api"

echo "== C, statically, with what pkg-config --static gives" >&2
# A copy of the tree with only the static library, which the linker then takes.
cp -a "$prefix" "$work/static-prefix"
rm -f "$work/static-prefix/${libdir#"$prefix"/}"/libpelora.so*
static_pc="$work/static-prefix/${libdir#"$prefix"/}/pkgconfig"
gcc -std=c11 -Wall tests/c_api_test.c $(PKG_CONFIG_PATH="$static_pc" pkg-config --static --cflags --libs pelora) \
  -o "$work/c-api-static"
"$work/c-api-static"
if ldd "$work/c-api-static" | grep -q libpelora; then echo "the static C program needs libpelora.so" >&2; exit 1; fi
if grep -nE '//|\$\{prefix\}/\$\{prefix\}' "$libdir/pkgconfig/pelora.pc"; then echo "pelora.pc has a doubled path" >&2; exit 1; fi

echo "== C# wrapper under Mono" >&2
mcs -target:library -out:"$work/Pelora.dll" dotnet/FastConvertor.cs dotnet/SpeedStream.cs
mcs -r:"$work/Pelora.dll" -out:"$work/test.exe" tests/dotnet/FastConvertorTest.cs tests/dotnet/Checks.cs
mcs -r:"$work/Pelora.dll" -out:"$work/stream-test.exe" tests/dotnet/SpeedStreamTest.cs tests/dotnet/Checks.cs
sox_free_input="$work/in.raw"
tail -c +45 examples/speech.wav >"$sox_free_input"  # the sample's PCM after its 44-byte header
"$prefix/bin/pelora" -q --raw -r 1.7 "$sox_free_input" "$work/expected.raw"
"$prefix/bin/pelora" -q -r 1.5 examples/speech.wav "$work/prefix-out.opus"  # the FFmpeg module, found beside the tool
(cd "$work" && LD_LIBRARY_PATH="$libdir" mono test.exe in.raw expected.raw 1.7)
(cd "$work" && LD_LIBRARY_PATH="$libdir" mono stream-test.exe in.raw expected.raw 1.7)

echo "== Debian package" >&2
cmake -S . -B "$work/deb" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DPELORA_BUILD_TESTS=OFF \
  -DPELORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/deb" -j "$jobs" >/dev/null
(cd "$work/deb" && cpack -G DEB >/dev/null)
debs=("$work"/deb/*.deb)  # libpelora0, libpelora-dev, pelora
for deb in "${debs[@]}"; do dpkg-deb --info "$deb" | grep -E "Package|Version|Depends"; done
if command -v lintian >/dev/null; then
  # Errors fail the check; warnings are listed.
  lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v "privileges" || true
  if lintian "${debs[@]}" 2>/dev/null | grep -q "^E:"; then echo "lintian reports errors" >&2; exit 1; fi
fi
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# The packages leave the machine as they were found: installed headers in
# /usr/include would otherwise be found by every later build on it.
added=()
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed" || added+=("$name")
done
trap '[ ${#added[@]} -eq 0 ] || "${sudo[@]}" apt-get remove -y -qq "${added[@]}" >/dev/null; rm -rf "$work"' EXIT
"${sudo[@]}" apt-get install -y -qq "${debs[@]}" >/dev/null
pelora --version
pelora -r 1.5 examples/speech.wav "$work/deb-out.wav"
pelora -r 1.5 examples/speech.wav "$work/deb-out.m4a"  # through the FFmpeg module
dpkg -L pelora | grep -q 'man1/pelora\.1\.gz$'
if command -v man >/dev/null; then man -w pelora | grep -q '/usr/share/man/man1/pelora\.1\.gz$'; fi
echo "== the packaged pelora.pc: system paths, which pkg-config leaves off" >&2
grep -qx 'prefix=/usr' "$(dpkg -L libpelora-dev | grep '/pelora\.pc$')"
(unset PKG_CONFIG_PATH; [ -z "$(pkg-config --cflags pelora | tr -d ' ')" ] && [ "$(pkg-config --libs pelora | tr -d ' ')" = -lpelora ])
if compgen -G "$work/deb/gstreamer1.0-pelora_*.deb" >/dev/null; then
  echo "== GStreamer element from its package" >&2
  (unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0; gst-inspect-1.0 pelora >"$work/inspect.txt"
   grep -q "Pelora speech speed" "$work/inspect.txt"
   gst-launch-1.0 -q filesrc location=examples/speech.wav ! wavparse ! pelora tempo=1.5 ! wavenc \
     ! filesink location="$work/deb-gst.wav")
  test -s "$work/deb-gst.wav"
fi
echo "== README's pkg-config line against the installed package" >&2
(unset PKG_CONFIG_PATH; g++ -std=c++20 tests/consumer/main.cpp $(pkg-config --cflags --libs pelora) -o "$work/consumer-deb")
"$work/consumer-deb"
echo "install check: all passed" >&2

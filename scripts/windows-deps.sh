#!/usr/bin/env bash
# Builds the libraries of the Windows build for the target, from Debian's own
# sources, into one prefix:
#   Crypto++ and TinyXML from Debian's source packages of the versions the
#   Linux build links (Debian's patches applied), GoogleTest from the
#   googletest package's sources (/usr/src/googletest); with --benchmark also
#   Google Benchmark from Debian's source package (make bench-windows).
#
#   scripts/windows-deps.sh <deps-folder> [--benchmark]
#
# The prefix is <deps-folder>/prefix (include/, lib/, lib/cmake/GTest/, and
# lib/cmake/benchmark/ with --benchmark). Each part is built again only when
# its source version or the cross compiler changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:?deps folder}
with_benchmark=0
[ "${2:-}" = --benchmark ] && with_benchmark=1
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix="$deps/prefix"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
triple=x86_64-w64-mingw32
cxx=$triple-g++-posix

version_of() { dpkg-query -W -f='${Version}' "$1"; }
wanted="crypto++ $(version_of libcrypto++-dev); tinyxml $(version_of libtinyxml-dev); googletest $(version_of googletest); compiler $(version_of g++-mingw-w64-x86-64-posix)"
stamp="$prefix/.versions"
log="$deps/build.log"
run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "windows-deps: failed: $*" >&2; exit 1; }; }

# Google Benchmark, with the project's own toolchain file; its own stamp, so
# that the benchmarks never make the other libraries build again.
build_benchmark() {
  local wanted_benchmark="benchmark $(version_of libbenchmark-dev); compiler $(version_of g++-mingw-w64-x86-64-posix)"
  local benchmark_stamp="$prefix/.benchmark-version"
  if [ -f "$benchmark_stamp" ] && [ "$(cat "$benchmark_stamp")" = "$wanted_benchmark" ]; then
    return 0
  fi
  echo "building Google Benchmark for Windows from Debian's sources ($wanted_benchmark)"
  local started=$(date +%s)
  local source
  source=$("$root/scripts/lib/debian-source.sh" libbenchmark-dev "$deps")
  # The version given as Debian's rules give it: the source has no Git tags to read it from.
  local upstream=$(version_of libbenchmark-dev)
  upstream=${upstream#*:}
  upstream=${upstream%-*}
  rm -rf "$deps/benchmark-build"
  run cmake -S "$source" -B "$deps/benchmark-build" -DGIT_VERSION="$upstream" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTARN_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LIBPFM=OFF -DBENCHMARK_INSTALL_DOCS=OFF -DBUILD_SHARED_LIBS=OFF
  run cmake --build "$deps/benchmark-build" -j "$jobs"
  run cmake --install "$deps/benchmark-build"
  echo "$wanted_benchmark" >"$benchmark_stamp"
  echo "Google Benchmark built in $(( $(date +%s) - started )) s into $prefix"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  [ "$with_benchmark" = 1 ] && build_benchmark
  exit 0
fi

echo "building the Windows libraries from Debian's sources ($wanted)"
started=$(date +%s)
rm -rf "$prefix"
mkdir -p "$prefix/include/cryptopp" "$prefix/lib"
: >"$log"

# Crypto++: its own makefile knows MinGW; only the static library is built.
cryptopp=$("$root/scripts/lib/debian-source.sh" libcrypto++-dev "$deps")
run make -C "$cryptopp" -f GNUmakefile -j "$jobs" static \
  CXX="$cxx" AR=$triple-ar RANLIB=$triple-ranlib \
  CXXFLAGS="-DNDEBUG -O2 -pipe -D_WIN32_WINNT=0x0601"
lib=$(ls "$cryptopp"/libcrypto*.a | head -n 1)
cp "$lib" "$prefix/lib/libcryptopp.a"
cp "$cryptopp"/*.h "$prefix/include/cryptopp/"

# TinyXML: the objects Debian's rules build, with the STL as Debian builds it.
tinyxml=$("$root/scripts/lib/debian-source.sh" libtinyxml-dev "$deps")
objects=()
for unit in tinyxml tinyxmlparser tinyxmlerror; do
  run "$cxx" -O2 -pipe -DTIXML_USE_STL -c "$tinyxml/$unit.cpp" -o "$deps/$unit.o"
  objects+=("$deps/$unit.o")
done
rm -f "$prefix/lib/libtinyxml.a"
run $triple-ar rcs "$prefix/lib/libtinyxml.a" "${objects[@]}"
cp "$tinyxml/tinyxml.h" "$tinyxml/tinystr.h" "$prefix/include/"

# GoogleTest and GoogleMock, with the project's own toolchain file.
rm -rf "$deps/googletest-build"
run cmake -S /usr/src/googletest -B "$deps/googletest-build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTARN_WINDOWS_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR=
run cmake --build "$deps/googletest-build" -j "$jobs"
run cmake --install "$deps/googletest-build"

echo "$wanted" >"$stamp"
echo "Windows libraries built in $(( $(date +%s) - started )) s into $prefix"
[ "$with_benchmark" = 1 ] && build_benchmark
exit 0

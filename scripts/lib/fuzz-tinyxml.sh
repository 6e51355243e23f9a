#!/usr/bin/env bash
# Builds TinyXML for the fuzz build from Debian's own source package (fetched
# by scripts/lib/debian-source.sh, Debian's patches applied) with the fuzzer's
# coverage instrumentation and the address and undefined-behaviour
# sanitizers, so that coverage guides the fuzzer through the parser and the
# sanitizers watch it. The normal build keeps Debian's binary package.
#
#   scripts/lib/fuzz-tinyxml.sh <work-folder>
#
# Builds, as Debian's rules do, tinyxml.cpp, tinystr.cpp, tinyxmlerror.cpp and
# tinyxmlparser.cpp with TIXML_USE_STL, into a static library in
# <work-folder>/tinyxml/, with the headers and a tinyxml.pc describing it.
# Prints on its last line the folder of that tinyxml.pc, to be put first in
# PKG_CONFIG_PATH when the fuzz build is configured. The library is built
# again only when the source version or the flags below change.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=${1:?work folder}
mkdir -p "$work"
work=$(cd "$work" && pwd)

tree=$(scripts/lib/debian-source.sh libtinyxml-dev "$work" | tail -n 1)
version=$(cat "$tree/.debian-source-version")
upstream=${version#*:}
upstream=${upstream%-*}

cxx=${TARN_FUZZ_CXX:-clang++}
flags="-g -O2 -fPIC -DTIXML_USE_STL -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
prefix="$work/tinyxml"
stamp="$prefix/.built"
wanted="$version $($cxx --version | head -n 1) $flags"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "$prefix/lib/pkgconfig"
  exit 0
fi

rm -rf "$prefix"
mkdir -p "$prefix/obj" "$prefix/include" "$prefix/lib/pkgconfig"
for source in tinyxml tinystr tinyxmlerror tinyxmlparser; do
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" $flags -c "$tree/$source.cpp" -o "$prefix/obj/$source.o"
done
ar rcs "$prefix/lib/libtinyxml.a" "$prefix"/obj/*.o
cp "$tree/tinyxml.h" "$tree/tinystr.h" "$prefix/include/"

# Debian's own tinyxml.pc.in, pointed at this build.
sed -e "s|^prefix=.*|prefix=$prefix|" \
    -e 's|^libdir=.*|libdir=${exec_prefix}/lib|' \
    -e "s|\${DEB_VERSION_UPSTREAM}|$upstream|" \
    "$tree/debian/tinyxml.pc.in" >"$prefix/lib/pkgconfig/tinyxml.pc"

echo "$wanted" >"$stamp"
echo "$prefix/lib/pkgconfig"

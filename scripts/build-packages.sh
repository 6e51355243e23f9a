#!/usr/bin/env bash
# Builds the Debian packages into BUILD_DIR/package/ and checks each one
# with lintian: any error or warning fails the build. An overridden tag is
# shown with the reason its override file gives.
#
#   scripts/build-packages.sh [BUILD_DIR [CMAKE_ARGUMENTS...]]
#
# BUILD_DIR is build-package unless given; the CMake arguments go to the
# configure step. TARN_PACKAGE_MAINTAINER="Name <address>" in the
# environment sets the packages' Maintainer (and the changelog's and
# copyright file's contact) instead of the project's default; JOBS is the
# number of build jobs.
#
# The build folder is configured as a distribution's package build is: for
# /usr with the multiarch library folder (lib/x86_64-linux-gnu), with
# Debian's compiler and linker flags (dpkg-buildflags, every hardening
# feature on), no RPATH, and a pkg-config file that names /usr outright.
# With TARN_PACKAGE_BUILD_ONLY=1 it stops after the build, before the
# packages: the ABI check (scripts/abi-check.sh) compares what is packaged.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-package}
shift || true
configure=("$@")
if [ -n "${TARN_PACKAGE_MAINTAINER:-}" ]; then
  configure+=("-DTARN_PACKAGE_MAINTAINER=$TARN_PACKAGE_MAINTAINER")
fi
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DTARN_PKGCONFIG_RELOCATABLE=OFF \
  -DTARN_BUILD_TESTS=OFF -DTARN_TEST_SEAMS=OFF \
  "${configure[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
[ "${TARN_PACKAGE_BUILD_ONLY:-0}" = 1 ] && exit 0

rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB) | grep -v '^CPack: -   Install\|^CPackDeb: - Generating'

status=0
for deb in "$build"/package/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  # Overridden tags are shown (O:, with the reason as N: lines) and do not
  # count; any error (E:) or warning (W:) does. Root is what CI runs as;
  # lintian's remark that it would rather not is not about the package.
  output=$(lintian --fail-on none --show-overrides "$deb" 2>&1) || { echo "$output"; exit 1; }
  output=$(grep -v '^running with root privileges' <<<"$output" || true)
  grep -q '^[EW]: ' <<<"$output" && status=1
  if [ -z "$output" ]; then
    echo "lintian $package: clean"
  else
    echo "lintian $package:"
    while IFS= read -r line; do echo "  $line"; done <<<"$output"
  fi
done
[ "$status" = 0 ] || { echo "build-packages: lintian found errors or warnings" >&2; exit 1; }

#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the benchmarks need
# and the machine lacks. Does nothing when everything is present.
#   TARN_WITH_FUZZ=1       also the fuzzing compiler and runtime
#   TARN_WITH_PACKAGING=1  also what building, checking and installing the
#                          Debian packages takes (make package, make package-test)
#   TARN_WITH_WINDOWS=1    also the cross compiler, Wine and NSIS (make windows,
#                          make test-windows, make package-windows)
#   TARN_WITH_SCALE=1      also strace (make bench-scale)
#   TARN_WITH_ABI=1        also libabigail's tools and what the packaged build
#                          takes (make abi-check, make abi-baseline)
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcrypto++-dev libtinyxml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev
  passwd util-linux mount
  # the transcript tests of the documents' tours (tests/doc_transcript.py)
  # and the ctypes test of the C interface: Debian's own Python
  python3
  # the tests of the tool's watch (in a real terminal) and metrics (read back
  # by the format's Python parser, and served by the node exporter); promtool
  # comes with Debian's prometheus, some 96 MB, so its check runs only where
  # that is installed
  tmux python3-prometheus-client prometheus-node-exporter
)
# make bench-scale: strace counts an idle host's lock polls.
if [ "${TARN_WITH_SCALE:-0}" = 1 ]; then
  packages+=(strace)
fi
if [ "${TARN_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang libclang-rt-dev)
fi
if [ "${TARN_WITH_PACKAGING:-0}" = 1 ]; then
  # dpkg-dev for dpkg-shlibdeps, file and binutils for CPack's look at the
  # binaries, lintian to check the packages, mandoc to check the manual
  # page, man-db to read it once installed.
  packages+=(dpkg-dev file binutils lintian mandoc man-db)
fi
# The Windows build: the cross compiler, Wine to run what it builds, what
# fetching and unpacking Debian's source packages takes, and NSIS for the
# installer (CPack's NSIS generator runs makensis).
if [ "${TARN_WITH_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev xz-utils nsis)
  # The MSVC import library (llvm-dlltool) and the host of the MSVC ABI
  # that proves it (clang for x86_64-pc-windows-msvc, lld-link).
  packages+=(llvm clang lld)
fi
# The ABI check: abidw and abidiff, and dpkg-buildflags for the packaged build.
if [ "${TARN_WITH_ABI:-0}" = 1 ]; then
  packages+=(abigail-tools dpkg-dev binutils)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$package") ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run as root or install them first" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

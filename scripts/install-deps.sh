#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the benchmarks need
# and the machine lacks. Does nothing when everything is present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcrypto++-dev libtinyxml-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev
  passwd util-linux mount
)
if [ "${TARN_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang libclang-rt-dev)
fi
# The Windows build: the cross compiler, Wine to run what it builds, and what
# fetching and unpacking Debian's source packages takes.
if [ "${TARN_WITH_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev xz-utils)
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

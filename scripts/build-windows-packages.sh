#!/usr/bin/env bash
# Builds the Windows packages from a Windows build without the test seams
# (`make package-windows` configures build-windows-package/ so; CPack refuses
# a tree with them): the ZIP and the NSIS installer of one tree
# (cmake/package_windows.cmake), into <windows build folder>/package/, and
# lists them with their sizes.
#   scripts/build-windows-packages.sh <windows build folder>
#
# The binaries are stripped as the packages are made, once for each; strip
# writes the time into a PE file's header, so both are given one time,
# SOURCE_DATE_EPOCH (the last commit's unless set), and the ZIP and the
# installer hold the same bytes, at every build of one commit.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
package="$build/package"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

rm -f "$package"/tarncascade-*-win64.zip "$package"/tarncascade-*-win64.exe
# CPack's lines for each package it makes, without those of each step.
(cd "$build" && cpack) | grep -v '^CPack: -   Install\|^CPack: - Install project\|^CPack: - Run preinstall'
for file in "$package"/tarncascade-*-win64.zip "$package"/tarncascade-*-win64.exe; do
  [ -f "$file" ] || { echo "build-windows-packages: no $(basename "$file") made" >&2; exit 1; }
  printf 'package: %-32s %9s bytes\n' "$(basename "$file")" "$(stat -c %s "$file")"
done

#!/usr/bin/env bash
# The host of the MSVC ABI (tests/msvc_host/host.c: built by clang for
# x86_64-pc-windows-msvc, linked by lld-link against lib/tarncascade.lib,
# no C runtime) run under Wine on a store of its own; then the Linux
# build's admin tool reads the store it leaves.
#   scripts/lib/msvc-host-test.sh <windows build folder> <linux build folder>
# Runs in the Windows build's Wine prefix; the caller ends the Wine server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
windows=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
export TARN_WINEPREFIX=${TARN_WINEPREFIX:-$windows/wine-prefix}
host="$windows/bin/msvc_host.exe"
linux_tool="$linux/tools/tarncascade"
fail() { echo "msvc host: $*" >&2; exit 1; }
[ -f "$host" ] || fail "$host is not built"
[ -x "$linux_tool" ] || fail "$linux_tool is not built"

# Nothing of a C runtime, MinGW's or another: the library and Windows' own DLLs.
imports=$(x86_64-w64-mingw32-objdump -p "$host" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
[ "$imports" = "advapi32.dll kernel32.dll tarncascade.dll " ] || fail "the host imports $imports"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-msvc-host-XXXXXX")
trap 'rm -rf "$work"' EXIT
store="$work/store"
mkdir "$store"

output=$(TARN_CASCADE_FILE_LOCATION="Z:${store//\//\\}" "$root/scripts/lib/wine-run.sh" "$host" | tr -d '\r') \
  || fail "the host failed:
$output"
expected="version: $(sed -n 's/^project(tarncascade VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
user: the account's logon name
create: TARNCASCADE_SUCCESS
checkout: TARNCASCADE_SUCCESS
borrow: TARNCASCADE_SUCCESS
listed: Pro:1 count 1 by this process
list: TARNCASCADE_SUCCESS
candidates: Pro:1;Suite:1;Basic:1
checkin: TARNCASCADE_SUCCESS
destroy: TARNCASCADE_SUCCESS"
[ "$output" = "$expected" ] || fail "the host printed:
$output"

# The store it leaves, as the Linux build reads it: the borrow, and no checkout.
"$linux_tool" --store "$store" verify >/dev/null || fail "the Linux tool does not find the host's store valid"
"$linux_tool" --store "$store" dump >"$work/dump.txt" || fail "the Linux tool cannot read the host's store"
grep -q '<BORROWLICENSE FEATURE="Suite">' "$work/dump.txt" && grep -q '<DATE>1906567200</DATE>' "$work/dump.txt" \
  || fail "the host's borrow is not in the store: $(cat "$work/dump.txt")"
! grep -q '<CHECKOUTLICENSE ' "$work/dump.txt" || fail "the host's checkout is still in the store: $(cat "$work/dump.txt")"
echo "msvc host: ran under Wine with $(wc -c <"$host") bytes and no C runtime; the Linux tool reads the store it left:"
"$linux_tool" --store "$store" show | sed 's/^/  /'

#!/usr/bin/env bash
# A store written by the Windows build opens in the Linux build, and the
# other way round, with the same document text byte for byte: the admin
# tool of each build changes the store in turn and both dump it.
#   scripts/lib/windows-interop.sh <windows build folder> <linux build folder>
# Runs the Windows tool under Wine in the Windows build's prefix; the caller
# ends the Wine server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
windows=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
export TARN_WINEPREFIX=${TARN_WINEPREFIX:-$windows/wine-prefix}
linux_tool="$linux/tools/tarncascade"
windows_tool="$windows/bin/tarncascade.exe"
for tool in "$linux_tool" "$windows_tool"; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "interop: $tool is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-interop-XXXXXX")
trap 'rm -rf "$work"' EXIT
store="$work/store"
mkdir "$store"
# The folder as Wine's drive Z: shows the machine's root.
windows_store="Z:${store//\//\\}"

on_linux() { "$linux_tool" --store "$store" "$@"; }
on_windows() { "$root/scripts/lib/wine-run.sh" "$windows_tool" --store "$windows_store" "$@"; }
fail() { echo "interop: $*" >&2; exit 1; }

# Both dump the store; the texts must be the same bytes.
same_text() {
  on_linux dump >"$work/linux.txt" || fail "the Linux build cannot open the store after: $1"
  on_windows dump >"$work/windows.txt" || fail "the Windows build cannot open the store after: $1"
  cmp -s "$work/linux.txt" "$work/windows.txt" || {
    diff "$work/linux.txt" "$work/windows.txt" >&2 || true
    fail "the two builds read different texts after: $1"
  }
}

feature=$'Pr\xc3\xbcfung'   # a name outside ASCII, as UTF-8
on_linux checkout Pro 1 >/dev/null
on_linux borrow "$feature" --until 2030-06-01T18:00 >/dev/null
same_text "the Linux build wrote it"

on_windows checkout Basic 2 >/dev/null
on_windows borrow Suite --until 2031-01-15 >/dev/null
same_text "the Windows build changed it"
grep -q 'FEATURE="Basic:2"' "$work/linux.txt" || fail "the Linux build does not see the Windows build's checkout"
grep -q "FEATURE=\"$feature\"" "$work/windows.txt" || fail "the Windows build does not see the Linux build's borrow"

on_linux return "$feature" >/dev/null
same_text "the Linux build changed it again"
on_windows verify >/dev/null || fail "the Windows build does not find the store valid"
on_linux verify >/dev/null || fail "the Linux build does not find the store valid"
echo "interop: a store written in turn by the Linux and the Windows build reads the same in both ($(wc -c <"$store/CascadeInfo.cas") bytes)"

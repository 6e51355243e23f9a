#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own Wine prefix:
#   scripts/lib/wine-run.sh program.exe [arguments...]
# The prefix is $TARN_WINEPREFIX, or build-windows/wine-prefix of this tree.
# Wine's debug output is off, its offers to install Mono and Gecko are
# turned down, and its menu builder is off: a Start-menu entry that a
# program (an installer) makes stays in the prefix instead of becoming a
# desktop entry in the home folder. The exit status is the program's.
#   scripts/lib/wine-run.sh --stop    ends the prefix's Wine server
#   scripts/lib/wine-run.sh --serve   starts the prefix's Wine server to stay until
#                                 --stop: else it ends some seconds after its
#                                 last program, and a program that starts just
#                                 then loses its connection ("recvmsg:
#                                 Connection reset by peer") and never runs
#   scripts/lib/wine-run.sh --wait    waits (up to 120 s) until every program of the
#                                 prefix has ended and its server has saved the
#                                 registry and gone; status 1 when it does not
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${TARN_WINEPREFIX:-$root/build-windows/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
server=$(command -v wineserver || true)
[ -n "$server" ] || server=/usr/lib/wine/wineserver

if [ "${1:-}" = --stop ]; then
  [ -d "$WINEPREFIX" ] && "$server" -k 2>/dev/null || true
  exit 0
fi
if [ "${1:-}" = --serve ]; then
  mkdir -p "$WINEPREFIX"
  "$server" -p 2>/dev/null || true
  exit 0
fi
if [ "${1:-}" = --wait ]; then
  [ -d "$WINEPREFIX" ] || exit 0
  timeout 120 "$server" -w 2>/dev/null || exit 1
  exit 0
fi
mkdir -p "$WINEPREFIX"
exec "$wine" "$@"

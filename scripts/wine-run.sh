#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own Wine prefix:
#   scripts/wine-run.sh program.exe [arguments...]
# The prefix is $TARN_WINEPREFIX, or build-windows/wine-prefix of this tree.
# Wine's debug output is off and its offers to install Mono and Gecko are
# turned down. The exit status is the program's.
#   scripts/wine-run.sh --stop    ends the prefix's Wine server
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${TARN_WINEPREFIX:-$root/build-windows/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
server=$(command -v wineserver || true)
[ -n "$server" ] || server=/usr/lib/wine/wineserver

if [ "${1:-}" = --stop ]; then
  [ -d "$WINEPREFIX" ] && "$server" -k 2>/dev/null || true
  exit 0
fi
mkdir -p "$WINEPREFIX"
exec "$wine" "$@"

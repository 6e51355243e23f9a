#!/usr/bin/env bash
# The Windows test suite under Wine, then the exchange of a store between the
# Windows and the Linux build.
#   scripts/test-windows.sh <windows build folder> <linux build folder> [jobs]
# Every case runs as its own process, as on Linux. The Wine prefix lives in
# the Windows build folder; its Wine server is ended afterwards, whatever the
# outcome, so that nothing is left running.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
jobs=${3:-$(nproc 2>/dev/null || echo 2)}
export TARN_WINEPREFIX="$windows/wine-prefix"

stop_wine() { "$root/scripts/wine-run.sh" --stop; }
trap stop_wine EXIT

# The first start of a prefix sets it up (some seconds): once, before the
# cases start in parallel.
"$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true

status=0
(cd "$windows" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
"$root/scripts/windows-interop.sh" "$windows" "$linux" || status=1
exit $status

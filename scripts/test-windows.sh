#!/usr/bin/env bash
# The Windows test suite under Wine, then the exchange of a store between the
# Windows and the Linux build, then the host of the MSVC ABI on the C
# interface (scripts/lib/msvc-host-test.sh).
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

stop_wine() { "$root/scripts/lib/wine-run.sh" --stop; }
trap stop_wine EXIT

# One Wine server for the whole run, ended by stop_wine. The first start of
# a prefix sets it up (some seconds): once, before the cases start in
# parallel.
"$root/scripts/lib/wine-run.sh" --serve
"$root/scripts/lib/wine-run.sh" wineboot --init >/dev/null 2>&1 || true

# The names of the failed cases whose output is nothing but Wine's own
# complaints, or nothing at all: Wine did not start the program (seen rarely
# on a loaded machine, "wine client error:0: recvmsg: Connection reset by
# peer"). A case that ran and failed printed its own report and is never
# among them.
unstarted() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; state = 0 }
    /^Output:$/ { state = 1; next }
    state == 1 && /^-+$/ { state = 2; next }
    state == 2 && /^<end of output>$/ { state = 3; next }
    state == 2 && !/^(wine client error|wine:|$)/ { state = 0; next }
    /^Test Failed\.$/ && state == 3 { print name }
  ' "$windows/Testing/Temporary/LastTest.log"
}

status=0
if ! (cd "$windows" && ctest --output-on-failure -j "$jobs" --timeout 600); then
  failed=$(cut -d: -f2- "$windows/Testing/Temporary/LastTestsFailed.log" | sort)
  silent=$(unstarted | sort)
  if [ -n "$failed" ] && [ "$failed" = "$silent" ]; then
    echo "test-windows: Wine did not start $(wc -l <<<"$failed") case(s); running them once more:"
    sed 's/^/  /' <<<"$failed"
    (cd "$windows" && ctest --output-on-failure --rerun-failed --timeout 600) || status=1
  else
    status=1
  fi
fi
"$root/scripts/lib/windows-interop.sh" "$windows" "$linux" || status=1
"$root/scripts/lib/msvc-host-test.sh" "$windows" "$linux" || status=1
exit $status

#!/usr/bin/env bash
# Runs every benchmark program of a build folder, each in a store folder of
# its own, then prints again the tables of figures that the programs printed,
# under a heading that names the command, the date and the machine: the text
# that goes into docs/BENCHMARKS.md.
#   scripts/run-benchmarks.sh <build folder>           the Linux programs
#   scripts/run-benchmarks.sh <build folder> --wine    the Windows programs
#                                                      (bench/*_bench.exe) under Wine
# Under Wine the programs run in the build folder's own Wine prefix, whose
# server is ended afterwards, whatever the outcome. Extra arguments reach
# every program through BENCH_ARGS. The whole output is kept in
# <build folder>/bench-output.txt and the tables in <build folder>/bench-figures.md.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
wine=0
[ "${2:-}" = --wine ] && wine=1
output="$build/bench-output.txt"
figures="$build/bench-figures.md"
: >"$output"

if [ "$wine" = 1 ]; then
  export TARN_WINEPREFIX="$build/wine-prefix"
  trap '"$root/scripts/wine-run.sh" --stop' EXIT
  "$root/scripts/wine-run.sh" --serve
  "$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
  programs=("$build"/bench/*_bench.exe)
  command="make bench-windows"
  system="Windows programs under $(/usr/lib/wine/wine64 --version 2>/dev/null || echo Wine)"
else
  programs=("$build"/bench/*_bench)
  command="make bench"
  system="Linux $(uname -r)"
fi
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

status=0
for program in "${programs[@]}"; do
  [ -f "$program" ] || continue
  store=$(mktemp -d)
  echo "== $(basename "$program")" | tee -a "$output"
  if [ "$wine" = 1 ]; then
    # The folder as Wine's drive Z: shows the machine's root.
    TARN_CASCADE_FILE_LOCATION="Z:${store//\//\\}\\" "$root/scripts/wine-run.sh" "$program" ${BENCH_ARGS:-} 2>&1 |
      tee -a "$output" || status=1
  else
    TARN_CASCADE_FILE_LOCATION="$store/" "$program" ${BENCH_ARGS:-} 2>&1 | tee -a "$output" || status=1
  fi
  rm -rf "$store"
done

{
  echo "## Figures of \`$command\`, $(date -u +%Y-%m-%d)"
  echo
  echo "$system; $(nproc) cores of $cpu. Each ratio is the median of the pairs' ratios, with its quartiles."
  # Each program's tables follow its line "-- figures --".
  awk '/^-- figures --$/ { keep = 1; next } /^== / { keep = 0 } keep' "$output"
} >"$figures"
echo
cat "$figures"
exit $status

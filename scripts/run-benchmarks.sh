#!/usr/bin/env bash
# Runs every benchmark program of a build folder, each in a store folder of
# its own, then prints again the tables of figures that the programs printed,
# under a heading that names the command, the date and the machine: the text
# that goes into docs/BENCHMARKS.md.
#   scripts/run-benchmarks.sh <build folder>           the Linux programs
#   scripts/run-benchmarks.sh <build folder> --wine    the Windows programs
#                                                      (bin/*_bench.exe) under Wine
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
  suffix=.exe
  folder="$build/bin"
  command="make bench-windows"
  system="Windows programs under $(/usr/lib/wine/wine64 --version 2>/dev/null || echo Wine)"
else
  suffix=
  folder="$build/bench"
  command="make bench"
  system="Linux $(uname -r)"
fi
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

# The store's figures first, then the engine's and the system's; any other program after them.
programs=()
for name in store engine system envelope candidates; do
  [ -f "$folder/${name}_bench$suffix" ] && programs+=("$folder/${name}_bench$suffix")
done
for program in "$folder"/*_bench$suffix; do
  case " ${programs[*]:-} " in *" $program "*) ;; *) [ -f "$program" ] && programs+=("$program") ;; esac
done
[ ${#programs[@]} -gt 0 ] || { echo "run-benchmarks: no benchmark programs in $build" >&2; exit 1; }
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
  # Each program's tables follow its line "-- figures --" (Windows programs end lines with CR LF).
  awk '{ sub(/\r$/, "") } /^-- figures --$/ { keep = 1; next } /^== / { keep = 0 } keep' "$output"
} >"$figures"
echo
cat "$figures"
exit $status

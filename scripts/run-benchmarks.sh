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
# every program through BENCH_ARGS. The store folders are made below
# BENCH_STORE_ROOT (default: TMPDIR, else /tmp); a folder on a memory file
# system (/dev/shm) takes the disk's syncs out of the figures, and with them
# the disk's load by other programs. With BENCH_RUNS=N everything runs N times
# and a last table sets each ratio of the runs side by side. The whole output
# is kept in <build folder>/bench-output.txt, the tables of run N in
# <build folder>/bench-figures-N.md.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
wine=0
[ "${2:-}" = --wine ] && wine=1
output="$build/bench-output.txt"
: >"$output"
rm -f "$build"/bench-figures-*.md

if [ "$wine" = 1 ]; then
  export TARN_WINEPREFIX="$build/wine-prefix"
  trap '"$root/scripts/lib/wine-run.sh" --stop' EXIT
  "$root/scripts/lib/wine-run.sh" --serve
  "$root/scripts/lib/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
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
store_root=${BENCH_STORE_ROOT:-${TMPDIR:-/tmp}}
store_system=$(stat -f -c %T "$store_root" 2>/dev/null || echo unknown)
runs=${BENCH_RUNS:-1}
status=0
for run in $(seq 1 "$runs"); do
  run_output="$build/bench-output-$run.txt"
  : >"$run_output"
  for program in "${programs[@]}"; do
    store=$(mktemp -d -p "$store_root")
    echo "== $(basename "$program") (run $run of $runs)" | tee -a "$run_output"
    if [ "$wine" = 1 ]; then
      # The folder as Wine's drive Z: shows the machine's root.
      TARN_CASCADE_FILE_LOCATION="Z:${store//\//\\}\\" "$root/scripts/lib/wine-run.sh" "$program" ${BENCH_ARGS:-} 2>&1 |
        tee -a "$run_output" || status=1
    else
      TARN_CASCADE_FILE_LOCATION="$store/" "$program" ${BENCH_ARGS:-} 2>&1 | tee -a "$run_output" || status=1
    fi
    rm -rf "$store"
  done
  cat "$run_output" >>"$output"
  {
    echo "## Figures of \`$command\`, $(date -u +%Y-%m-%d), run $run of $runs"
    echo
    echo "$system; $(nproc) cores of $cpu; the stores below $store_root ($store_system)."
    echo "Each ratio is the median of the pairs' ratios, with its quartiles."
    # Each program's tables follow its line "-- figures --" (Windows programs end lines with CR LF).
    awk '{ sub(/\r$/, "") } /^-- figures --$/ { keep = 1; next } /^== / { keep = 0 } keep' "$run_output"
  } >"$build/bench-figures-$run.md"
  rm -f "$run_output"
done

echo
for run in $(seq 1 "$runs"); do cat "$build/bench-figures-$run.md"; echo; done
if [ "$runs" -gt 1 ]; then
  # Every ratio of every run, by table and case, and how far the runs lie
  # from the median of their figures.
  awk -v runs="$runs" '
    FNR == 1 { file++ }
    /^### / { title = substr($0, 5); next }
    /^\| / && !/^\| case / && !/^\|---/ {
      split($0, cell, "|"); gsub(/^ +| +$/, "", cell[2]); gsub(/^ +| +$/, "", cell[3])
      key = title " | " cell[2]
      if (!(key in seen)) { seen[key] = 1; order[n++] = key }
      ratio[key, file] = cell[3]
    }
    END {
      printf "### The %d runs side by side: each ratio, and the farthest run from their median\n\n| table | case |", runs
      for (r = 1; r <= runs; r++) printf " run %d |", r
      printf " farthest from the median |\n|---|---|"
      for (r = 1; r <= runs; r++) printf "---|"
      printf "---|\n"
      for (i = 0; i < n; i++) {
        key = order[i]; m = 0
        for (r = 1; r <= runs; r++) if ((key, r) in ratio) values[m++] = ratio[key, r] + 0
        for (a = 0; a < m; a++) for (b = a + 1; b < m; b++) if (values[b] < values[a]) { t = values[a]; values[a] = values[b]; values[b] = t }
        median = m % 2 ? values[int(m / 2)] : (values[m / 2 - 1] + values[m / 2]) / 2
        far = 0
        for (a = 0; a < m; a++) { d = (values[a] - median) / median; if (d < 0) d = -d; if (d > far) far = d }
        printf "| %s |", key
        for (r = 1; r <= runs; r++) printf " %s |", ((key, r) in ratio) ? ratio[key, r] : "-"
        printf " %.1f%% |\n", 100 * far
      }
    }' $(for run in $(seq 1 "$runs"); do echo "$build/bench-figures-$run.md"; done)
fi
exit $status

#!/usr/bin/env bash
# The scale benchmarks: many processes on one store, as a terminal server
# runs them.
#   scripts/bench-scale.sh [build folder, default build-bench-scale] [seconds per point]
# Builds a Release build with the test seams on (the shorter timer unit that
# stands for real time in the idle-host runs) and without the tests, then
# runs every bench/scale_* program it has, each printing its figures beside
# their floors, with the machine's load (/proc/loadavg) before and after.
# Run as root, the lock's benchmark also runs processes of several accounts,
# which it makes and removes itself. A benchmark, not a test: nothing fails
# on its figures. The whole output is kept in <build folder>/scale-output.txt.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench-scale}
seconds=${2:-${TARN_SCALE_SECONDS:-3}}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON -DTARN_BUILD_TESTS=OFF \
  -DTARN_TEST_SEAMS=ON >/dev/null || exit 1
programs=()
for source in "$root"/bench/scale_*.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .cpp)
  # Sources that serve the programs (probes, one system's calls) are no program of their own.
  case "$name" in scale_probes*|*_posix|*_windows) continue ;; esac
  programs+=("$name")
done
if [ "${#programs[@]}" = 0 ]; then
  echo "bench-scale: no bench/scale_* programs" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${programs[@]}" >/dev/null || exit 1

output="$build/scale-output.txt"
{
  echo "# make bench-scale, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -sr)"
  echo "load before: $(cat /proc/loadavg)"
} | tee "$output"
status=0
for program in "${programs[@]}"; do
  binary="$build/bench/$program"
  if [ ! -x "$binary" ]; then
    echo "bench-scale: $program was not built on this system, skipped" | tee -a "$output"
    continue
  fi
  echo | tee -a "$output"
  echo "## $program" | tee -a "$output"
  # scale_store is a Google Benchmark program, with its own flags and times;
  # the others take the seconds per point.
  case "$program" in
    scale_store) arguments=() ;;
    *) arguments=("$seconds") ;;
  esac
  "$binary" "${arguments[@]}" 2>&1 | tee -a "$output"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
echo "load after: $(cat /proc/loadavg)" | tee -a "$output"
exit $status

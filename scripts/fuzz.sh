#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (address and
# undefined-behaviour sanitizers on, the libraries instrumented for coverage)
# and runs each target, all at once, for TARN_FUZZ_SECONDS (default 60),
# from its seed corpus tests/corpus/<target>/ and a working corpus that
# grows in build-fuzz/corpus/<target>/. TinyXML is built from Debian's source
# package with the same instrumentation and sanitizers (scripts/lib/fuzz-tinyxml.sh)
# and linked into the targets, so that coverage reaches inside the parser. An
# input that crashes a target or breaks one of its properties is kept in
# build-fuzz/crashes/<target>/; once the fault is mended, copy it into
# tests/corpus/<target>/ so that the test suite replays it. Prints
# executions, rate and coverage per target; exits 1 when a target found
# something.
#   TARN_FUZZ_TARGETS   which targets (default: sealed_stream store_file candidates)
#   TARN_FUZZ_MAX_LEN   the longest input tried (default 8192 bytes)
#   TARN_FUZZ_JOBS      worker processes per target (default 1); with more than
#                       one, libFuzzer's fork mode shares one corpus among them,
#                       and a finding does not end the run: every input that
#                       crashed, timed out or ran out of memory is kept
#   TARN_FUZZ_BUILD_JOBS  compile jobs (default: the number of cores)
#   TARN_FUZZ_TINYXML   "instrumented" (default), or "debian" for Debian's
#                       binary library, uninstrumented, in build-fuzz-debian/
#   TARN_FUZZ_TIMER_UNIT_MS  the timer unit of the store_file target in ms (1 to
#                       1000, default 1): the engine's clean-up timer fires every
#                       120 units, so by default every 120 ms instead of once in
#                       120 s; 1000 is the shipped unit. The targets are built
#                       with the test seams (TARN_TEST_SEAMS=ON) for it.
set -euo pipefail
cd "$(dirname "$0")/.."

TARN_WITH_FUZZ=1 scripts/install-deps.sh
seconds=${TARN_FUZZ_SECONDS:-60}
max_len=${TARN_FUZZ_MAX_LEN:-8192}
targets=${TARN_FUZZ_TARGETS:-"sealed_stream store_file candidates"}
jobs=${TARN_FUZZ_JOBS:-1}
build_jobs=${TARN_FUZZ_BUILD_JOBS:-$(nproc)}
export TARN_FUZZ_TIMER_UNIT_MS=${TARN_FUZZ_TIMER_UNIT_MS:-1}
case ${TARN_FUZZ_TINYXML:-instrumented} in
instrumented)
  build=build-fuzz
  pkgconfig=$(scripts/lib/fuzz-tinyxml.sh "$build/deps" | tail -n 1)
  export PKG_CONFIG_PATH="$pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  ;;
debian)
  build=build-fuzz-debian
  ;;
*)
  echo "TARN_FUZZ_TINYXML must be instrumented or debian" >&2
  exit 2
  ;;
esac

# CMake keeps the TinyXML it found in its cache: a cache made with another
# one is made anew.
cache="$build/CMakeCache.txt"
libdir=$(pkg-config --variable=libdir tinyxml)
if [ -f "$cache" ] && ! grep -qxF "TINYXML_LIBDIR:INTERNAL=$libdir" "$cache"; then rm -f "$cache"; fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_FUZZ=ON \
  -DTARN_SANITIZE=address -DTARN_BUILD_TESTS=OFF -DTARN_TEST_SEAMS=ON -DTARN_BUILD_TOOLS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link" >/dev/null
for target in $targets; do
  cmake --build "$build" -j "$build_jobs" --target "${target}_fuzz" >/dev/null
done

pids=()
started="$build/.fuzz-started"
touch "$started"
for target in $targets; do
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  workers=()
  [ "$jobs" -gt 1 ] && workers=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  "$build/fuzz/${target}_fuzz" "${workers[@]}" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "tests/corpus/$target" \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for target in $targets; do
  # A finding is a failed run or an input kept in crashes/ during this run.
  exited=0
  wait "${pids[$i]}" || exited=$?
  found=$(find "$build/crashes/$target" -type f -newer "$started" | wc -l)
  if [ "$exited" -eq 0 ] && [ "$found" -eq 0 ]; then
    result=clean
  else
    result="FOUND SOMETHING, $found input(s) in $build/crashes/$target/ (see $build/$target.log)"
    status=1
  fi
  i=$((i + 1))
  # A target that stopped on a finding has no closing line: no figures then.
  # One process prints its closing figures. Fork mode prints a line
  # "#<executions>: cov: ..." now and then, the last of which counts; its
  # "cov" counts more than edges, so the edges are those the corpus covers,
  # measured by one process reading it without fuzzing.
  if [ "$jobs" -gt 1 ]; then
    runs=$(grep -E '^#[0-9]+: cov: ' "$build/$target.log" | tail -n 1 | sed -n 's/^#\([0-9]*\):.*/\1/p' || true)
    coverage=
    if [ -n "$runs" ]; then
      edges=$("$build/fuzz/${target}_fuzz" -runs=0 -max_len="$max_len" "$build/corpus/$target" "tests/corpus/$target" 2>&1 |
        sed -n 's/^#[0-9]*[[:space:]]*INITED.* cov: \([0-9]*\).*/\1/p' | tail -n 1 || true)
      coverage="${edges:-?} edges, $((runs / seconds)) executions/s"
    fi
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" || true)
    coverage=$(sed -n 's/^#[0-9]*[[:space:]]*DONE.*cov: \([0-9]*\).*exec\/s: \([0-9]*\).*/\1 edges, \2 executions\/s/p' \
      "$build/$target.log" || true)
  fi
  unit=
  [ "$target" = store_file ] && unit=", timer unit ${TARN_FUZZ_TIMER_UNIT_MS} ms"
  echo "fuzz $target: ${runs:-0} executions in ${seconds} s with $jobs worker(s)$unit (${coverage:-no figures}), corpus $(ls "$build/corpus/$target" | wc -l) inputs: $result"
done
exit $status

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (address and
# undefined-behaviour sanitizers on, the libraries instrumented for coverage)
# and runs each target, all at once, for TARN_FUZZ_SECONDS (default 60),
# from its seed corpus tests/corpus/<target>/ and a working corpus that
# grows in build-fuzz/corpus/<target>/. An input that crashes a target or
# breaks one of its properties is kept in build-fuzz/crashes/<target>/; once
# the fault is mended, copy it into tests/corpus/<target>/ so that the test
# suite replays it. Prints executions, rate and coverage per target; exits 1
# when a target found something.
#   TARN_FUZZ_TARGETS   which targets (default: sealed_stream store_file candidates)
#   TARN_FUZZ_MAX_LEN   the longest input tried (default 8192 bytes)
set -euo pipefail
cd "$(dirname "$0")/.."

TARN_WITH_FUZZ=1 scripts/install-deps.sh
seconds=${TARN_FUZZ_SECONDS:-60}
max_len=${TARN_FUZZ_MAX_LEN:-8192}
targets=${TARN_FUZZ_TARGETS:-"sealed_stream store_file candidates"}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_FUZZ=ON \
  -DTARN_SANITIZE=address -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_TOOLS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link" >/dev/null
for target in $targets; do
  cmake --build "$build" -j "$(nproc)" --target "${target}_fuzz" >/dev/null
done

pids=()
for target in $targets; do
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target/" "$build/corpus/$target" "tests/corpus/$target" \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for target in $targets; do
  if wait "${pids[$i]}"; then result=clean; else result="FOUND SOMETHING (see $build/$target.log)"; status=1; fi
  i=$((i + 1))
  # A target that stopped on a finding has no closing line: no figures then.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" || true)
  coverage=$(sed -n 's/^#[0-9]*[[:space:]]*DONE.*cov: \([0-9]*\).*exec\/s: \([0-9]*\).*/\1 edges, \2 executions\/s/p' \
    "$build/$target.log" || true)
  echo "fuzz $target: ${runs:-0} executions in ${seconds} s (${coverage:-no figures}), corpus $(ls "$build/corpus/$target" | wc -l) inputs: $result"
done
exit $status

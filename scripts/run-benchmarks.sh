#!/usr/bin/env bash
# Runs every benchmark program of a build folder, each in a store folder of its own.
set -euo pipefail
build=${1:-build-bench}
status=0
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  store=$(mktemp -d)
  echo "== $(basename "$program")"
  TARN_CASCADE_FILE_LOCATION="$store/" "$program" ${BENCH_ARGS:-} || status=1
  rm -rf "$store"
done
exit $status

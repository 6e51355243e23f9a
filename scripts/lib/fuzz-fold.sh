#!/usr/bin/env bash
# Folds what fuzz runs learned into the committed corpus, minimised: an input
# of build-fuzz/corpus/<target>/ goes into tests/corpus/<target>/learned/ only
# when it covers an edge that the committed corpus (seeds and learned inputs)
# does not. Edges alone, not hit counts (-use_counters=0), keep the committed
# corpus small. Run after scripts/fuzz.sh, which builds the targets.
#
#   scripts/lib/fuzz-fold.sh [target...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-fuzz
targets=${*:-"sealed_stream store_file candidates"}
for target in $targets; do
  base=$(mktemp -d)
  trap 'rm -rf "$base"' EXIT
  find "tests/corpus/$target" -type f -exec cp {} "$base/" \;
  before=$(ls "$base" | sort)
  "$build/fuzz/${target}_fuzz" -merge=1 -use_counters=0 -max_len="${TARN_FUZZ_MAX_LEN:-8192}" \
    "$base" "$build/corpus/$target" >"$build/$target.fold.log" 2>&1
  added=0
  for name in $(comm -13 <(echo "$before") <(ls "$base" | sort)); do
    cp "$base/$name" "tests/corpus/$target/learned/$name"
    added=$((added + 1))
  done
  rm -rf "$base"
  trap - EXIT
  echo "fold $target: $added input(s) added to tests/corpus/$target/learned/," \
    "now $(find "tests/corpus/$target" -type f -exec cat {} + | wc -c) bytes in all"
done

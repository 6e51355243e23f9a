#!/usr/bin/env bash
# The scale benchmark of the store (bench/scale_store.cpp) on this tree and on
# an earlier version of the library, in one session: the earlier version's
# sources (git archive of <ref>) get this tree's scale program and are built
# beside it, both Release with the test seams, and both programs run one
# after the other, each in a store folder of its own. Each figure is a ratio
# to a floor measured in the same program run, so the two runs' ratios can be
# set side by side: the last table gives, per case, this tree's ratio over
# the earlier one's.
#   scripts/lib/scale-before-after.sh <ref> [build folder]   (default build-scale-before-after)
# Extra arguments reach both programs through BENCH_ARGS. The store folders
# are made below BENCH_STORE_ROOT (default: TMPDIR, else /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ref=${1:?usage: scripts/lib/scale-before-after.sh <git ref of the earlier version> [build folder]}
build=${2:-$root/build-scale-before-after}
jobs=${JOBS:-4}
mkdir -p "$build"
build=$(cd "$build" && pwd)

before_source="$build/before-source"
rm -rf "$before_source"
mkdir -p "$before_source"
git -C "$root" archive "$ref" | tar -x -C "$before_source"
cp "$root"/bench/scale_store.cpp "$root"/bench/scale_probes.h "$root"/bench/scale_probes_posix.cpp "$before_source/bench/"
if ! grep -q scale_store "$before_source/bench/CMakeLists.txt"; then
  printf '%s\n' 'if(NOT WIN32)' '  tarn_bench(scale_store tarn_engine)' \
    '  target_sources(scale_store PRIVATE scale_probes_posix.cpp)' 'endif()' >>"$before_source/bench/CMakeLists.txt"
fi

flags=(-DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON -DTARN_BUILD_TESTS=OFF -DTARN_TEST_SEAMS=ON)
for side in before after; do
  source_folder=$root
  [ "$side" = before ] && source_folder=$before_source
  cmake -S "$source_folder" -B "$build/$side" "${flags[@]}" >/dev/null
  cmake --build "$build/$side" -j "$jobs" --target scale_store >/dev/null
done

store_root=${BENCH_STORE_ROOT:-${TMPDIR:-/tmp}}
for side in before after; do
  store=$(mktemp -d -p "$store_root")
  echo "== scale_store, $side ($([ "$side" = before ] && echo "$ref" || echo "this tree"))"
  TARN_CASCADE_FILE_LOCATION="$store/" "$build/$side/bench/scale_store" ${BENCH_ARGS:-} >"$build/$side.txt" 2>&1
  rm -rf "$store"
  awk '/^-- figures --$/ { keep = 1; next } keep' "$build/$side.txt"
  echo
done

echo "### this tree's ratio to its floor over $ref's, per case"
echo
echo "| table | case | $ref | this tree | this tree / $ref |"
echo "|---|---|---|---|---|"
awk '
  FNR == 1 { file++ }
  /^### / { title = substr($0, 5); next }
  /^\| / && / \/ floor/ { next }
  /^\| [0-9]+ account/ && title ~ /against/ {
    split($0, cell, "|"); gsub(/^ +| +$/, "", cell[2]); gsub(/^ +| +$/, "", cell[3])
    key = title " | " cell[2]
    if (!(key in seen)) { seen[key] = 1; order[n++] = key }
    ratio[key, file] = cell[3]
  }
  END {
    for (i = 0; i < n; i++) {
      key = order[i]; b = ratio[key, 1]; a = ratio[key, 2]
      printf "| %s | %s | %s | %s |\n", key, b, a, (b > 0 ? sprintf("%.3f", a / b) : "-")
    }
  }' "$build/before.txt" "$build/after.txt"

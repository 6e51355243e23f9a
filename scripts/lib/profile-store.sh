#!/usr/bin/env bash
# What a store read and a store change cost above their floors, by function:
# callgrind counts the instructions of each side of bench/store_bench.cpp
# (the call and its floor, run alone with --profile), and the table lists the
# functions whose own instructions differ most between the two, per call.
# Instruction counts are repeatable whatever else the machine does.
#   scripts/lib/profile-store.sh [bench build folder] [users] [calls]
# Defaults: build-bench, 1000 users, 5 calls. Needs valgrind.
set -euo pipefail
build=${1:-build-bench}
users=${2:-1000}
calls=${3:-5}
program="$build/bench/store_bench"
[ -x "$program" ] || { echo "profile-store: $program is not built (make bench builds it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Own instructions per function, per call, of one side: "count<TAB>function".
count_side() {
  local side=$1
  mkdir -p "$work/store-$side"
  TARN_CASCADE_FILE_LOCATION="$work/store-$side/" valgrind --tool=callgrind --callgrind-out-file="$work/$side.out" \
    --toggle-collect='*profileCalls*' "$program" --profile "$side" "$users" "$calls" >/dev/null 2>&1
  callgrind_annotate --inclusive=no --threshold=100 "$work/$side.out" 2>/dev/null |
    awk -v calls="$calls" '
      /^ *[0-9,]+ +\(/ && !/PROGRAM TOTALS/ {
        count = $1; gsub(",", "", count)
        line = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", line); sub(/ \[[^]]*\]$/, "", line)
        sub(/^[^:]*:/, "", line)
        printf "%.0f\t%s\n", count / calls, line
      }' >"$work/$side.tsv"
}

compare() {
  local subject=$1 floor=$2
  count_side "$subject"
  count_side "$floor"
  awk -F'\t' -v subject="$subject" -v floor="$floor" -v users="$users" '
    FNR == NR { base[$2] += $1; floorTotal += $1; next }
    { mine[$2] += $1; subjectTotal += $1 }
    END {
      for (f in base) if (!(f in mine)) mine[f] += 0
      printf "\n### %s against %s, %d user%s (instructions per call)\n\n", subject, floor, users, users == 1 ? "" : "s"
      printf "%s: %.0f, %s: %.0f, ratio %.3f\n\n", subject, subjectTotal, floor, floorTotal, subjectTotal / floorTotal
      printf "| function | %s | %s | above the floor | share of the floor |\n|---|---|---|---|---|\n", subject, floor
      n = 0
      for (f in mine) { d = mine[f] - base[f]; if (d < 0) d = -d; if (d * 1000 >= floorTotal) order[n++] = f }
      # A simple sort by the size of the difference, largest first.
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) {
        a = mine[order[i]] - base[order[i]]; b = mine[order[j]] - base[order[j]]
        if ((b < 0 ? -b : b) > (a < 0 ? -a : a)) { t = order[i]; order[i] = order[j]; order[j] = t }
      }
      for (i = 0; i < n && i < 15; i++) {
        f = order[i]; d = mine[f] - base[f]
        printf "| `%s` | %.0f | %.0f | %+.0f | %+.2f%% |\n", f, mine[f], base[f], d, 100 * d / floorTotal
      }
    }' "$work/$floor.tsv" "$work/$subject.tsv"
}

compare read read_floor
compare change change_floor

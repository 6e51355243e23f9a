#!/usr/bin/env bash
# Checks that binaries carry none of the test machinery that the test builds
# compile in (TARN_TEST_SEAMS): they export no entry that a test seam header
# declares, and no stand-in ("...ForTests"), and the only environment
# variable of the project they name is TARN_CASCADE_FILE_LOCATION.
#
#   scripts/lib/check-shipped-binaries.sh FILE...          what ships; exit 1 when a file carries any
#   scripts/lib/check-shipped-binaries.sh --seams FILE...  a test build: every entry the seam
#                                                      headers declare is exported by one of the
#                                                      files, so that the names looked for are
#                                                      the seams' own
#
# The entries are read from the seam headers (platform/*/*_seam.h): every
# TARNUTIL_API function they declare. ELF files are read with nm -D, Windows
# DLLs and programs with x86_64-w64-mingw32-objdump -p (the export table);
# names are demangled with c++filt. The variable names are the strings
# TARN_... of the file, in 8-bit and in UTF-16 form.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
mode=shipped
if [ "${1:-}" = --seams ]; then
  mode=seams
  shift
fi
[ $# -gt 0 ] || { echo "usage: $0 [--seams] FILE..." >&2; exit 2; }

fail() { echo "check-shipped-binaries: $*" >&2; exit 1; }

# The seams' entries: the function names the seam headers export.
mapfile -t entries < <(sed -n 's/^TARNUTIL_API [^(]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' \
  "$source"/platform/*/*_seam.h | sort -u)
[ ${#entries[@]} -gt 0 ] || fail "no entries found in $source/platform/*/*_seam.h"
entry_pattern="::($(IFS='|'; echo "${entries[*]}"))\(|ForTests\("

# The demangled names a file exports, one a line.
exported() {
  local file=$1
  case $(head -c 4 "$file" | od -An -c | tr -d ' ') in
    177ELF) nm -D --defined-only "$file" | awk 'NF >= 3 {print $3}' ;;
    MZ*) x86_64-w64-mingw32-objdump -p "$file" |
           awk '/^\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && /^\t\[/ {print $NF; next} table {table = 0}' ;;
    *) fail "$file is neither an ELF nor a PE file" ;;
  esac | c++filt
}

found_entries=""
status=0
for file in "$@"; do
  [ -f "$file" ] || fail "no file $file"
  names=$(exported "$file")
  count=$(grep -c . <<<"$names" || true)
  test_entries=$(grep -E "$entry_pattern" <<<"$names" || true)
  if [ "$mode" = seams ]; then
    found_entries+="$test_entries"$'\n'
    echo "$(basename "$file"): $count exported names, $(grep -c . <<<"$test_entries" || true) of them test entries"
    continue
  fi
  variables=$( (strings -a "$file"; strings -a -el "$file") | grep -oE 'TARN_[A-Z0-9_]+' | sort -u |
    grep -vx TARN_CASCADE_FILE_LOCATION || true)
  if [ -n "$test_entries" ]; then
    echo "$(basename "$file") exports test entries:" >&2
    sed 's/^/  /' <<<"$test_entries" >&2
    status=1
  fi
  if [ -n "$variables" ]; then
    echo "$(basename "$file") names variables of the tests: $(tr '\n' ' ' <<<"$variables")" >&2
    status=1
  fi
  if [ -z "$test_entries$variables" ]; then
    echo "$(basename "$file"): $count exported names, no test entry; no variable named but TARN_CASCADE_FILE_LOCATION"
  fi
done

if [ "$mode" = seams ]; then
  for entry in "${entries[@]}"; do
    grep -qE "::$entry\(" <<<"$found_entries" || fail "the seam entry $entry is exported by none of the files"
  done
  echo "every seam entry is exported: ${entries[*]}"
fi
exit $status

#!/usr/bin/env bash
# What the shared library exports agrees with what the C header declares and
# with the files that describe the exports to others:
#
#   exports_test.sh linux HEADER LIBRARY.so SYMBOLS_FILE
#     every name the .so exports carries the version TARNCASCADE_1, its C
#     names are the header's functions, and the Debian symbols file lists
#     exactly the names exported (no more, no fewer);
#   exports_test.sh windows HEADER LIBRARY.dll MODULE_DEFINITION IMPORT_LIBRARY
#     the DLL's C names, the module-definition file's and the MSVC import
#     library's are the header's functions.
set -euo pipefail
kind=$1 header=$2 library=$3
fail() { echo "exports test: $*" >&2; exit 1; }

# The functions the header declares, one a line, sorted.
declared=$(grep -o 'TARNCASCADE_CALL tarncascade_[a-z0-9_]*(' "$header" | sed 's/.* //; s/($//' | sort)
[ -n "$declared" ] || fail "$header declares no function"

same() {  # same WHAT LIST: the list is the header's functions
  [ "$2" = "$declared" ] || fail "$1 differ from the header's functions:
$(diff <(echo "$declared") <(echo "$2") || true)"
}

case "$kind" in
linux)
  symbols_file=$4
  exported=$(nm -D --defined-only --with-symbol-versions "$library" | awk '{ print $3 }' | sort)
  unversioned=$(grep -v '@@TARNCASCADE_1$' <<<"$exported" | grep -vx 'TARNCASCADE_1' || true)
  [ -z "$unversioned" ] || fail "$library exports names without the version TARNCASCADE_1:
$unversioned"
  same "the C names that $library exports" "$(sed -n 's/^\(tarncascade_[a-z0-9_]*\)@@TARNCASCADE_1$/\1/p' <<<"$exported")"
  listed=$(sed -n 's/^ \([^ ]*\) .*/\1/p' "$symbols_file" | sed 's/@TARNCASCADE_1$//' | sort)
  names=$(sed 's/@@TARNCASCADE_1$//' <<<"$exported")
  [ "$listed" = "$names" ] || fail "$symbols_file does not list what $library exports (< listed, > exported):
$(diff <(echo "$listed") <(echo "$names") || true)"
  echo "exports test: $(wc -l <<<"$names") names of $library, $(wc -l <<<"$declared") of them the C functions, all versioned and listed"
  ;;
windows)
  definition=$4 import_library=$5
  same "the C names that $library exports" \
    "$(x86_64-w64-mingw32-objdump -p "$library" | sed -n 's/^\t\[ *[0-9]*\] \(tarncascade_[a-z0-9_]*\)$/\1/p' | sort)"
  same "the names of $definition" "$(sed -n 's/^ *\(tarncascade_[a-z0-9_]*\)$/\1/p' "$definition" | sort)"
  same "the names that $import_library imports" \
    "$(llvm-nm "$import_library" 2>/dev/null | sed -n 's/^.* T __imp_\(tarncascade_[a-z0-9_]*\)$/\1/p' | sort)"
  echo "exports test: the $(wc -l <<<"$declared") C functions, exported by $library and imported by $import_library"
  ;;
*) fail "usage: exports_test.sh linux|windows ..." ;;
esac

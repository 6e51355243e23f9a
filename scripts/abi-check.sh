#!/usr/bin/env bash
# The binary interface of the two shared libraries, libtarnutil and
# libtarncascade, against the baseline kept in abi/<soname>.abi:
#
#   scripts/abi-check.sh [--write-baseline] [BUILD_DIR]
#
# The libraries compared are those the Debian packages ship: BUILD_DIR
# (build-package unless given) is built as scripts/build-packages.sh builds
# it, with the test machinery left out. Their ABI is read by libabigail's
# abidw from their debug information, limited to what the installed headers
# declare and the libraries export, without source locations.
#
# The check fails on every change of the public interface but added
# functions and variables (those it reports and accepts), and when no
# baseline exists for a library's soname. A library's private version node
# (its name ends in _PRIVATE: libtarnutil's OS layer, which no installed
# header declares and only the libraries and programs of one build use) is
# left out of that comparison; what it lost and gained is listed apart and
# fails nothing. --write-baseline writes the baselines anew instead, on purpose:
# after a compatible change, or, with a new soname, after an incompatible
# one (README.md, "The binary interface").
set -euo pipefail
cd "$(dirname "$0")/.."
mode=check
if [ "${1:-}" = --write-baseline ]; then
  mode=write
  shift
fi
build=${1:-build-package}

TARN_PACKAGE_BUILD_ONLY=1 scripts/build-packages.sh "$build" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-abi-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component development >/dev/null
headers="$work/prefix/include"

# abidw with the options of every baseline.
read_abi() {
  abidw --headers-dir "$headers" --exported-interfaces-only --drop-private-types \
    --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash --out-file "$2" "$1"
}

# The public interface is compared without the private nodes' names.
private_suppressions="$work/private.suppr"
cat >"$private_suppressions" <<'SUPPRESSIONS'
[suppress_function]
  symbol_version_regexp = _PRIVATE$
[suppress_variable]
  symbol_version_regexp = _PRIVATE$
SUPPRESSIONS

# The names of an ABI file's private nodes, one a line, sorted.
private_names() {
  sed -n "s/.*<elf-symbol name='\([^']*\)' version='[A-Za-z0-9_.]*_PRIVATE'.*/\1/p" "$1" | sort -u
}

# What the private nodes lost and gained between the baseline and now.
report_private() {
  private_names "$1" >"$work/private.before"
  private_names "$2" >"$work/private.after"
  local removed added
  removed=$(comm -23 "$work/private.before" "$work/private.after" | c++filt)
  added=$(comm -13 "$work/private.before" "$work/private.after" | c++filt)
  [ -z "$removed$added" ] && return 0
  echo "abi: $3: the private node changed (not part of the public interface):"
  [ -n "$removed" ] && sed 's/^/  removed: /' <<<"$removed"
  [ -n "$added" ] && sed 's/^/  added: /' <<<"$added"
  return 0
}

status=0
for library in "$build/platform/libtarnutil.so" "$build/engine/libtarncascade.so"; do
  soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
  baseline="abi/$soname.abi"
  if [ "$mode" = write ]; then
    read_abi "$library" "$baseline"
    echo "abi: wrote $baseline ($(wc -c <"$baseline") bytes)"
    continue
  fi
  if [ ! -f "$baseline" ]; then
    echo "abi: $soname has no baseline ($baseline); a new soname gets one by 'make abi-baseline'" >&2
    status=1
    continue
  fi
  read_abi "$library" "$work/$soname.abi"
  report_private "$baseline" "$work/$soname.abi" "$soname"
  result=0
  abidiff --suppressions "$private_suppressions" "$baseline" "$work/$soname.abi" >"$work/report.txt" || result=$?
  if [ "$result" = 0 ]; then
    echo "abi: $soname: the same as $baseline"
    continue
  fi
  # Bit 4 of abidiff's status: an ABI change; 8: an incompatible one; 1 and 2: abidiff's own failure.
  if [ $((result & 3)) != 0 ]; then
    cat "$work/report.txt" >&2
    echo "abi: abidiff failed on $soname (status $result)" >&2
    status=1
  elif [ $((result & 8)) = 0 ] &&
    abidiff --suppressions "$private_suppressions" --no-added-syms "$baseline" "$work/$soname.abi" >/dev/null; then
    sed 's/^/  /' "$work/report.txt"
    echo "abi: $soname: compatible with $baseline, with additions; 'make abi-baseline' records them"
  else
    sed 's/^/  /' "$work/report.txt" >&2
    echo "abi: $soname: the ABI differs from $baseline (status $result); see README.md, \"The binary interface\"" >&2
    status=1
  fi
done
exit $status

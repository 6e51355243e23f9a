#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the host examples
# (C++ and C) against the installed package, each through CMake and through
# pkg-config, runs them, and runs the installed tool.
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# BUILD_DIR is the test suite's own tree, which has the test seams compiled
# in: its install rules are those of `make install`'s tree without them
# (build-release/), which differs only in leaving the seams' sources out, and
# a second build of the whole library here would double the suite's build.
# That what ships has no seam the package tests check on the packages
# (scripts/lib/check-shipped-binaries.sh); here, that no seam header is installed.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

for header in tarncascade/tarncascade.h tarncascade/status_names.h tarncascade/c.h tarnutil/tstr.h; do
  [ -f "$prefix/include/$header" ] || fail "header $header is not installed"
done
if [ -f "$build/tools/tarncascade" ]; then
  man=$(find "$prefix/share/man/man1" -name 'tarncascade.1*' -print -quit 2>/dev/null)
  [ -n "$man" ] || fail "the manual page tarncascade(1) is not installed"
fi
[ ! -e "$prefix/share/doc" ] || fail "the Debian packages' documentation files are installed outside the packages"
seam_headers=$(find "$prefix" -name '*_seam.h')
[ -z "$seam_headers" ] || fail "test seam headers are installed: $seam_headers"
pc=$(find "$prefix" -name tarncascade.pc -print -quit)
[ -n "$pc" ] || fail "tarncascade.pc is not installed"
libdir=$(dirname "$(find "$prefix" -name 'libtarncascade.so*' -print -quit)")
[ -f "$libdir/libtarnutil.so" ] || fail "libtarnutil.so is not installed beside libtarncascade.so"

# Each host prints its three results; the checkout of Pro makes it the first
# candidate. The C host names the statuses by the C interface's constants.
expected_cpp="checkout: CASCADE_SUCCESS
candidates: Pro:1;Basic:1;Suite:1
checkin: CASCADE_SUCCESS"
expected_c=${expected_cpp//CASCADE_SUCCESS/TARNCASCADE_SUCCESS}

# Every host runs with no LD_LIBRARY_PATH: the CMake host has the prefix's
# run path from CMake, the pkg-config host from -rpath, and a host that
# records only libtarncascade (a C host linked with --as-needed) reaches
# libtarnutil through the installed library's own run path.
run_host() {
  local program=$1 store="$work/store-$2" expected=$3
  mkdir "$store"
  local output
  output=$(TARN_CASCADE_FILE_LOCATION="$store/" env -u LD_LIBRARY_PATH "$program" 2>&1) || fail "$2 host failed: $output"
  [ "$output" = "$expected" ] || fail "$2 host printed:
$output"
}

flags=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs tarncascade) || fail "pkg-config does not know tarncascade"
case "$flags" in *"$prefix"*) ;; *) fail "pkg-config flags do not point into the prefix: $flags" ;; esac

for language in cpp c; do
  host_source="$source/docs/examples/host.$language"
  expected_name="expected_$language"
  # Through CMake.
  cmake -S "$source/tests/install_host" -B "$work/cmake-build-$language" \
    -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCE="$host_source" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed \
    >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log" >&2; fail "find_package(tarncascade CONFIG) failed for host.$language"; }
  cmake --build "$work/cmake-build-$language" >"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; fail "the CMake host.$language does not build"; }
  run_host "$work/cmake-build-$language/host" "cmake-$language" "${!expected_name}"

  # Through pkg-config; the .pc file finds its prefix from its own place.
  if [ "$language" = c ]; then
    # shellcheck disable=SC2086
    "${CC:-cc}" -std=c99 -pedantic -Wall -Wextra -Werror "$host_source" -o "$work/host-pkg-config-c" \
      -Wl,--as-needed $flags -Wl,-rpath,"$libdir" \
      || fail "the pkg-config host.c does not build"
  else
    # shellcheck disable=SC2086
    "${CXX:-c++}" -std=c++17 "$host_source" -o "$work/host-pkg-config-cpp" \
      -Wl,--as-needed $flags -Wl,-rpath,"$libdir" \
      || fail "the pkg-config host.cpp does not build"
  fi
  run_host "$work/host-pkg-config-$language" "pkg-config-$language" "${!expected_name}"
done

# The Python host loads the installed library by its path; without its
# neighbour libtarnutil it says in one line what is missing.
if command -v python3 >/dev/null; then
  mkdir "$work/store-python" "$work/alone"
  out=$(env -u LD_LIBRARY_PATH python3 "$source/docs/examples/host.py" --library "$libdir/libtarncascade.so.1" \
    --store "$work/store-python/" 2>&1) || fail "host.py on the installed library failed: $out"
  cp "$libdir/libtarncascade.so.1" "$work/alone/"
  out=$(env -u LD_LIBRARY_PATH python3 "$source/docs/examples/host.py" --library "$work/alone/libtarncascade.so.1" \
    --store "$work/store-python/" 2>&1) && fail "host.py loaded a library whose neighbour is missing: $out"
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "host.py on a library without its neighbour printed more than one line: $out"
  case "$out" in *libtarnutil.so.1*) ;; *) fail "host.py does not name the missing libtarnutil.so.1: $out" ;; esac
fi

# The metrics units, installed with the tool, name it where the tree installs
# it: the prefix the build was configured with (`make install PREFIX=…`
# configures with its prefix).
if [ -x "$prefix/bin/tarncascade" ]; then
  configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  units="$prefix/lib/systemd/system"
  [ -f "$units/tarncascade-metrics.timer" ] || fail "the unit tarncascade-metrics.timer is not installed"
  grep -qx "ExecStart=$configured/bin/tarncascade metrics --output /var/lib/prometheus/node-exporter/tarncascade.prom" \
    "$units/tarncascade-metrics.service" || fail "the service does not run $configured/bin/tarncascade: $(cat "$units/tarncascade-metrics.service")"
fi

# The README's sessions, which run the tool as other accounts too, pass with
# the tool installed in a folder that other accounts cannot enter (the work
# folder has mode 0700, as root's home has): they run a copy it can reach.
if [ -x "$prefix/bin/tarncascade" ] && [ "$(id -u)" = 0 ] && [ -x /usr/bin/python3 ]; then
  [ "$(stat -c %a "$work")" = 700 ] || chmod 700 "$work"
  /usr/bin/python3 "$source/tests/doc_transcript.py" --tool-dir "$prefix/bin" \
    --library "$libdir/libtarncascade.so.1" --library "$libdir/libtarnutil.so.1" "$source/README.md" \
    >"$work/transcript.log" 2>&1 || { cat "$work/transcript.log" >&2; fail "README.md's sessions fail with the tool in a closed folder"; }
fi

# The installed tool runs from the prefix without help from the environment.
if [ -x "$prefix/bin/tarncascade" ]; then
  mkdir "$work/store-tool"
  out=$("$prefix/bin/tarncascade" verify --store "$work/store-tool") && status=0 || status=$?
  [ "$status" = 3 ] || fail "the installed tool's verify gave exit status $status: $out"
  case "$out" in *"absent"*) ;; *) fail "the installed tool printed: $out" ;; esac
fi
echo "install test: passed"

#!/usr/bin/env bash
# The Debian packages installed for real on this machine, used as their
# users use them, then removed and purged, with the machine checked to be
# as it was before.
#
#   scripts/package-test.sh [BUILD_DIR [CMAKE_ARGUMENTS...]]
#
# 1. builds the packages and checks them with lintian (build-packages.sh);
# 2. installs them with apt-get install ./….deb;
# 3. checks dpkg's record, that the packaged binaries carry no test
#    machinery (scripts/lib/check-shipped-binaries.sh: no entry of a test seam
#    exported, no test variable named; no seam header installed), the store
#    folder (mode 0777, and the modes `tarncascade prepare-store --everyone`
#    gives), the dynamic linker's cache (the ldconfig trigger),
#    `tarncascade --help`, `man tarncascade`, and a store shared with a
#    second account;
# 4. builds the host examples, in C++ and in C, against the installed -dev
#    package through CMake (find_package) and through pkg-config, and runs
#    them; checks that dpkg keeps libtarncascade1's symbols file; runs the
#    Python example the -dev package ships, as shipped;
# 5. removes the packages: every file of their `dpkg -L` lists is gone, the
#    users' store is kept; purges them: the store folder is gone too;
# 6. purges any package apt-get installed as a dependency, and compares the
#    machine's list of installed packages with the one taken at the start.
#
# Runs as root (it installs into /usr). It refuses to start when one of the
# packages is installed or the folder /var/lib/tarn exists: the purge would
# remove a store that is not the test's. Whatever step fails, the packages
# are purged again on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
build=${1:-build-package}
[ $# -gt 0 ] && shift

packages=(libtarnutil1 libtarncascade1 libtarncascade-dev tarncascade)
store=/var/lib/tarn/cascade
export DEBIAN_FRONTEND=noninteractive
unset TARN_CASCADE_FILE_LOCATION

say() { echo "package test: $*"; }
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

# The installed packages of the machine, one "name version" a line.
installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Version}\n' | awk '$1 != "not-installed" {print $2, $3}' | sort
}

# Whether dpkg knows the package in any state but not-installed.
known_to_dpkg() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != not-installed ]
}

[ "$(id -u)" = 0 ] || fail "must run as root: it installs into /usr"
for package in "${packages[@]}"; do
  if known_to_dpkg "$package"; then
    fail "$package is installed already; purge it first (apt-get purge $package)"
  fi
done
[ ! -e /var/lib/tarn ] || fail "/var/lib/tarn exists; the test's purge would remove the store there"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-package-test-XXXXXX")
installed_packages >"$work/packages-before.txt"
apt-mark showauto | sort >"$work/auto-before.txt"
passed=0

# On the way out: nothing of the test is left installed, whatever happened.
restore() {
  if [ "$passed" != 1 ]; then
    local leftover=()
    for package in "${packages[@]}"; do
      if known_to_dpkg "$package"; then leftover+=("$package"); fi
    done
    if [ ${#leftover[@]} -gt 0 ]; then
      echo "package test: purging ${leftover[*]} after the failure" >&2
      dpkg --purge "${leftover[@]}" >&2 || true
    fi
    # What a faulty package left behind: the test made all of it (it
    # refuses to start when any of it is there).
    cat "$work"/files-*.txt 2>/dev/null | while IFS= read -r path; do rm -f "$path"; done
    sort -r "$work/new-folders.txt" 2>/dev/null | while IFS= read -r folder; do rmdir "$folder" 2>/dev/null || true; done
    rm -rf /var/lib/tarn
    local added
    added=$(comm -13 "$work/packages-before.txt" <(installed_packages) | cut -d' ' -f1 | tr '\n' ' ')
    if [ -n "${added// /}" ]; then
      echo "package test: purging what the test installed besides: $added" >&2
      # shellcheck disable=SC2086
      apt-get purge -y -qq $added >&2 || true
    fi
  fi
  rm -rf "$work"
}
trap restore EXIT

# ---- 1. build and lintian
scripts/build-packages.sh "$build" "$@"
debs=()
for package in "${packages[@]}"; do
  found=("$build"/package/"${package}"_*.deb)
  [ -f "${found[0]}" ] || fail "no package $package in $build/package/"
  debs+=("$(realpath "${found[0]}")")
done
say "packages (file size, installed size):"
for deb in "${debs[@]}"; do
  printf 'package test:   %-44s %7s bytes  %5s KiB installed\n' "$(basename "$deb")" \
    "$(stat -c %s "$deb")" "$(dpkg-deb -f "$deb" Installed-Size)"
done

# What each package will put in place: its files must not be there yet, and
# the folders that are not there yet must be gone again after the purge.
: >"$work/new-folders.txt"
for deb in "${debs[@]}"; do
  while IFS= read -r entry; do
    path=${entry#.}
    path=${path%/}
    [ -n "$path" ] || continue
    # On a merged /usr, /bin, /sbin and /lib* are links into /usr: dpkg,
    # which takes them for folders of the package, would remove them with it.
    case $path in /bin | /bin/* | /sbin | /sbin/* | /lib | /lib/* | /lib32* | /lib64* | /libx32*)
      [ -L "${path%%/*}/$(cut -d/ -f2 <<<"$path")" ] && fail "$(basename "$deb") puts $path below a link of the merged /usr" ;;
    esac
    if [[ $entry == */ ]]; then
      [ -d "$path" ] || echo "$path" >>"$work/new-folders.txt"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      fail "$path is on the machine already; the package would replace it"
    fi
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
done

# ---- 2. install
apt-get install -y --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
added_by_install=$(comm -13 "$work/packages-before.txt" <(installed_packages) | cut -d' ' -f1 | tr '\n' ' ')
say "apt-get installed: ${added_by_install% }"

# ---- 3. dpkg's record, the store folder, the linker's cache, the tool and its manual page
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${Status}' "$package")
  [ "$state" = "install ok installed" ] || fail "$package is '$state' after the install"
  dpkg -L "$package" | grep -v '^/\.$' | sort >"$work/list-$package.txt"
  expected=$(dpkg-deb --fsys-tarfile "$(printf '%s\n' "${debs[@]}" | grep "/${package}_")" | tar -t |
    sed 's|^\.||; s|/$||' | grep -v '^$' | sort)
  [ "$expected" = "$(cat "$work/list-$package.txt")" ] || fail "dpkg -L $package does not list what the package holds"
  # The files and links of the list; its folders are checked after the purge.
  while IFS= read -r path; do
    if [ -L "$path" ] || [ ! -d "$path" ]; then echo "$path"; fi
  done <"$work/list-$package.txt" >"$work/files-$package.txt"
done
say "dpkg -L lists saved: $(cat "$work"/files-*.txt | wc -l) files and links in ${#packages[@]} packages"

# What ships carries none of the test machinery.
binaries=()
while IFS= read -r path; do
  if [ -f "$path" ] && [ ! -L "$path" ] && [ "$(head -c 4 "$path" | od -An -c | tr -d ' ')" = 177ELF ]; then
    binaries+=("$path")
  fi
done < <(cat "$work"/files-*.txt)
[ ${#binaries[@]} -ge 3 ] || fail "the packages hold ${#binaries[@]} ELF files, not the two libraries and the tool"
"$source/scripts/lib/check-shipped-binaries.sh" "${binaries[@]}" >"$work/seams.txt" 2>&1 ||
  { cat "$work/seams.txt" >&2; fail "a packaged binary carries test machinery"; }
if grep -E '_seam\.h$' "$work"/files-*.txt; then fail "a test seam header is packaged"; fi
say "no test machinery in the packaged binaries:"
while IFS= read -r line; do say "  $line"; done <"$work/seams.txt"

[ -d "$store" ] || fail "$store was not created"
mode=$(stat -c %a "$store")
[ "$mode" = 777 ] || fail "$store has mode $mode, not 777"
cache=$(ldconfig -p)
for library in libtarnutil.so.1 libtarncascade.so.1; do
  grep -q "^[[:space:]]*$library " <<<"$cache" || fail "the dynamic linker's cache does not know $library"
done
say "store folder $store created with mode $mode; ldconfig's cache knows both libraries"
# The package's folders have the modes that prepare-store --everyone gives.
mkdir -m 0755 "$work/everyone"
tarncascade prepare-store --everyone --store "$work/everyone/tarn/cascade" >"$work/everyone.log" 2>&1 ||
  { cat "$work/everyone.log" >&2; fail "tarncascade prepare-store --everyone failed"; }
for pair in "/var/lib/tarn $work/everyone/tarn" "$store $work/everyone/tarn/cascade"; do
  read -r packaged prepared <<<"$pair"
  [ "$(stat -c %a "$packaged")" = "$(stat -c %a "$prepared")" ] ||
    fail "$packaged has mode $(stat -c %a "$packaged"), prepare-store --everyone gives $(stat -c %a "$prepared")"
done
say "/var/lib/tarn ($(stat -c %a /var/lib/tarn)) and $store ($mode) have the modes prepare-store --everyone gives"

help=$(tarncascade --help) || fail "tarncascade --help failed"
[ "$(head -n 1 <<<"$help")" = "usage: tarncascade COMMAND [OPTIONS] [OPERANDS]" ] || fail "tarncascade --help printed: $help"
grep -q "own location: $store/" <<<"$help" || fail "tarncascade --help does not name $store/"
page=$(man -w tarncascade) || fail "man finds no page tarncascade"
[ "$page" = /usr/share/man/man1/tarncascade.1.gz ] || fail "man finds the page at $page"
manual=$(MANWIDTH=80 man tarncascade 2>"$work/man.err") || fail "man tarncascade failed: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man tarncascade warned: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -q "^$heading" <<<"$manual" || fail "man tarncascade has no $heading section"
done
say "tarncascade --help and man tarncascade ($page) work"

# The metrics units name the packaged tool and are enabled by nobody but an operator.
for unit in tarncascade-metrics.service tarncascade-metrics.timer; do
  [ -f "/usr/lib/systemd/system/$unit" ] || fail "the package has no /usr/lib/systemd/system/$unit"
  [ -z "$(find /etc/systemd -name "$unit" 2>/dev/null)" ] || fail "installing the package enabled $unit"
done
grep -qx 'ExecStart=/usr/bin/tarncascade metrics --output /var/lib/prometheus/node-exporter/tarncascade.prom' \
  /usr/lib/systemd/system/tarncascade-metrics.service || fail "the service does not run /usr/bin/tarncascade metrics"
say "the metrics units are in /usr/lib/systemd/system, naming /usr/bin/tarncascade, not enabled"

# ---- 4. host programs against the installed -dev package, on the default store
expected="checkout: CASCADE_SUCCESS
candidates: Pro:1;Basic:1;Suite:1
checkin: CASCADE_SUCCESS"
cmake -S "$source/tests/install_host" -B "$work/cmake-host" -DHOST_SOURCE="$source/docs/examples/host.cpp" \
  >"$work/cmake-host.log" 2>&1 || { cat "$work/cmake-host.log" >&2; fail "find_package(tarncascade) failed"; }
package_dir=$(sed -n 's/^tarncascade_DIR:PATH=//p' "$work/cmake-host/CMakeCache.txt")
cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1 || { cat "$work/cmake-host.log" >&2; fail "the CMake host does not build"; }
output=$("$work/cmake-host/host") || fail "the CMake host failed: $output"
[ "$output" = "$expected" ] || fail "the CMake host printed: $output"
say "host built with CMake (tarncascade_DIR=$package_dir) and run"

flags=$(pkg-config --cflags --libs tarncascade) || fail "pkg-config does not know tarncascade"
flags=${flags% }
# shellcheck disable=SC2086
"${CXX:-c++}" -std=c++17 "$source/docs/examples/host.cpp" -o "$work/host-pkg-config" $flags || fail "the pkg-config host does not build"
output=$("$work/host-pkg-config") || fail "the pkg-config host failed: $output"
[ "$output" = "$expected" ] || fail "the pkg-config host printed: $output"
say "host built with pkg-config (flags: $flags) and run"

# The C interface: the host in C through CMake and through pkg-config, on
# the installed header and library; dpkg keeps the library's symbols file.
expected_c=${expected//CASCADE_SUCCESS/TARNCASCADE_SUCCESS}
cmake -S "$source/tests/install_host" -B "$work/cmake-host-c" -DHOST_SOURCE="$source/docs/examples/host.c" \
  >"$work/cmake-host-c.log" 2>&1 || { cat "$work/cmake-host-c.log" >&2; fail "find_package(tarncascade) failed for the C host"; }
cmake --build "$work/cmake-host-c" >>"$work/cmake-host-c.log" 2>&1 || { cat "$work/cmake-host-c.log" >&2; fail "the CMake C host does not build"; }
output=$("$work/cmake-host-c/host") || fail "the CMake C host failed: $output"
[ "$output" = "$expected_c" ] || fail "the CMake C host printed: $output"
# shellcheck disable=SC2086
"${CC:-cc}" -std=c99 -pedantic -Wall -Wextra -Werror "$source/docs/examples/host.c" -o "$work/host-pkg-config-c" $flags \
  || fail "the pkg-config C host does not build"
output=$("$work/host-pkg-config-c") || fail "the pkg-config C host failed: $output"
[ "$output" = "$expected_c" ] || fail "the pkg-config C host printed: $output"
symbols=$(dpkg-query --control-path libtarncascade1 symbols) || fail "dpkg keeps no symbols file of libtarncascade1"
cmp -s "$symbols" "$source/cmake/debian/libtarncascade1.symbols" || fail "the installed symbols file $symbols is not the tree's"
say "C host built with CMake and with pkg-config and run; dpkg keeps the symbols file ($(grep -c '^ ' "$symbols") symbols)"

# The Python host of the -dev package's examples, run as shipped on the installed library.
example=/usr/share/doc/libtarncascade-dev/examples/host.py
dpkg -L libtarncascade-dev | grep -qxF "$example" || fail "libtarncascade-dev does not ship $example"
output=$(python3 "$example") || fail "the Python example failed: $output"
grep -qxF "candidates: Pro:1;Basic:1;Suite:1" <<<"$output" || fail "the Python example printed: $output"
say "the Python example $example runs on the installed library ($(wc -l <<<"$output") steps)"

# The folder serves every account: another one records a borrow in root's store file.
[ -f "$store/CascadeInfo.cas" ] || fail "the hosts left no store file in $store"
runuser -u nobody -- tarncascade borrow Shared --until 2040-06-01 >"$work/nobody.log" 2>&1 ||
  { cat "$work/nobody.log" >&2; fail "account nobody cannot borrow in $store"; }
shown=$(tarncascade show --user nobody)
grep -Eq "^ +nobody +Shared +2040-06-01 00:00:00 [+-][0-9]{2}:[0-9]{2} +no$" <<<"$shown" || fail "tarncascade show printed: $shown"
tarncascade is-checked-out Pro 1 >/dev/null && answer=0 || answer=$?
[ "$answer" = 1 ] || fail "tarncascade is-checked-out of a checked-in feature gave exit status $answer"
say "account nobody borrowed Shared until 2040-06-01 in the store root made; is-checked-out answers 1 for no"

# ---- 5. remove, then purge
apt-get remove -y "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
gone=0
for package in "${packages[@]}"; do
  while IFS= read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path of $package is still there after the removal"; fi
    gone=$((gone + 1))
  done <"$work/files-$package.txt"
done
[ -f "$store/CascadeInfo.cas" ] || fail "the removal took the users' store $store/CascadeInfo.cas"
if grep -q 'libtarn' <<<"$(ldconfig -p)"; then fail "the dynamic linker's cache still knows the libraries"; fi
say "removed: $gone files and links gone, the store $store/CascadeInfo.cas kept"

# A package without maintainer scripts is gone with its removal; the others
# wait in dpkg's record, as config-files, for the purge.
waiting=()
for package in "${packages[@]}"; do
  if known_to_dpkg "$package"; then waiting+=("$package"); fi
done
say "after the removal dpkg keeps, for the purge: ${waiting[*]:-nothing}"
if [ ${#waiting[@]} -gt 0 ]; then
  apt-get purge -y "${waiting[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
fi
for package in "${packages[@]}"; do
  if known_to_dpkg "$package"; then fail "dpkg still knows $package after the purge"; fi
done
[ ! -e /var/lib/tarn ] || fail "/var/lib/tarn is still there after the purge"
while IFS= read -r folder; do
  [ ! -e "$folder" ] || fail "the folder $folder is still there after the purge"
done <"$work/new-folders.txt"
say "purged: the store folder and the $(wc -l <"$work/new-folders.txt") folders the packages made are gone"

# ---- 6. the machine as it was
added=$(comm -13 "$work/packages-before.txt" <(installed_packages) | cut -d' ' -f1 | tr '\n' ' ')
if [ -n "${added// /}" ]; then
  # shellcheck disable=SC2086
  apt-get purge -y $added >"$work/purge-added.log" 2>&1 || { cat "$work/purge-added.log" >&2; fail "cannot purge $added"; }
  say "purged what apt-get installed besides: ${added% }"
fi
diff -u "$work/packages-before.txt" <(installed_packages) >"$work/packages.diff" ||
  { cat "$work/packages.diff" >&2; fail "the installed packages differ from those before the test"; }
diff -u "$work/auto-before.txt" <(apt-mark showauto | sort) >"$work/auto.diff" ||
  { cat "$work/auto.diff" >&2; fail "apt's automatically-installed marks differ from those before the test"; }
say "installed packages as before the test ($(wc -l <"$work/packages-before.txt") packages, same versions and marks)"
passed=1
say "passed"

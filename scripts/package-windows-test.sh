#!/usr/bin/env bash
# The Windows packages installed for real under Wine, used as their users
# use them, and uninstalled, in a Wine prefix made afresh for the test.
#
#   scripts/package-windows-test.sh <windows build folder>
#
# Needs the packages of `make package-windows` in <build>/package/ (the
# tree build-windows-package/, built without the test seams). Works in
# <build>/package-test/ (removed first, and again when the test passes):
#  1. a fresh Wine prefix; its drive C: and registry are listed;
#  2. the installer where the store folder cannot be made (a file stands in
#     its place): it installs, reports it by exit status 2, and uninstalls;
#  3. the installer, silently (/S) into a folder given by /D (a folder
#     below the build, through Wine's drive Z:, which is /), with
#     TARN_CASCADE_FILE_LOCATION pointing elsewhere, which the installer
#     must ignore: the tree it installs, the machine's store folder
#     C:\ProgramData\tarn\cascade\ and what Wine shows of its access list,
#     the registry keys and the Start-menu entry; that the installed DLLs and
#     tool carry no test machinery (scripts/lib/check-shipped-binaries.sh: no
#     entry of a test seam exported, no test variable named; no seam header);
#  4. tarncascade.exe --help and prepare-store from the installed bin\;
#  5. docs/examples/host.cpp built against the installed tree with the
#     MinGW toolchain, through find_package(tarncascade) (CMake project
#     tests/install_host, toolchain cmake/mingw-w64-x86_64.cmake,
#     CMAKE_PREFIX_PATH the installed folder) and through the installed
#     tarncascade.pc, and run under Wine with the installed bin\ on its PATH
#     only, on the machine's store; docs/examples/host.c through the .pc
#     file, and the host of the MSVC ABI linked against the installed
#     lib\tarncascade.lib;
#     then the installer again over the installation, as a new version's
#     runs: the same tree, the store file untouched;
#  6. the ZIP: the same tree as the installer's, byte for byte; against the
#     unpacked ZIP alone, with the command lines of the ZIP's README.txt run
#     exactly as written there, its folder T once relative and once a full
#     path: the examples copied out of it, a C++ host, a C host (with either
#     import library), a pkg-config host and a CMake host configured without
#     this tree's toolchain file, each run under Wine with README.txt's
#     WINEPATH line, and without it exiting with status 53, silent;
#  7. the uninstaller, silently: every file, folder, registry key and
#     Start-menu entry it installed is gone, the store folder and its file
#     stay, and drive C: is as before but for them.
# The prefix's Wine server is ended on the way out, whatever happened.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work="$build/package-test"
prefix="$work/prefix"
export TARN_WINEPREFIX="$prefix"
unset TARN_CASCADE_FILE_LOCATION
start=$SECONDS

say() { echo "package-windows test: $*"; }
fail() { echo "package-windows test: FAILED: $*" >&2; exit 1; }
wine() { "$source/scripts/lib/wine-run.sh" "$@"; }
# The Windows form of a path of this machine: Wine's drive Z: is /.
windows_path() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
# Waits until the prefix's programs have ended and the registry is saved.
wine_settle() { wine --wait || fail "the Wine server of $prefix did not end within 120 s"; }
# Every entry below a folder, one a line, relative, folders ending in /.
tree_list() { (cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \) | LC_ALL=C sort); }
# Drive C: of the prefix, without the accounts' temporary folders (see 7.).
drive_list() { tree_list "$prefix/drive_c" | grep -v '^users/[^/]*/Temp/.' || true; }
# Registry lines that name the product (the server must have saved them).
registry_lines() { cat "$prefix/system.reg" "$prefix/user.reg" | grep -i 'tarncascade' || true; }

installers=("$build"/package/tarncascade-*-win64.exe)
zips=("$build"/package/tarncascade-*-win64.zip)
if [ ! -f "${installers[0]}" ] || [ ! -f "${zips[0]}" ]; then fail "no packages in $build/package/; run make package-windows"; fi
installer=${installers[0]}
zip=${zips[0]}
store_folder="$prefix/drive_c/ProgramData/tarn/cascade"
store_folder_windows='C:\ProgramData\tarn\cascade\'

passed=0
finish() {
  wine --stop
  if [ "$passed" = 1 ]; then rm -rf "$work"; else echo "package-windows test: its files are kept in $work" >&2; fi
}
trap finish EXIT

# ---- 1. a fresh prefix, and what it holds before any installation
wine --stop
rm -rf "$work"
mkdir -p "$work"
wine wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot --init failed"; }
wine_settle
drive_list >"$work/drive-before.txt"
tree_list "$prefix/drive_c" | grep '^users/[^/]*/Temp/.' >"$work/temp-before.txt" || true
[ -z "$(registry_lines)" ] || fail "the fresh prefix's registry names tarncascade already"
[ ! -e "$store_folder" ] || fail "the fresh prefix has a store folder already"
say "fresh Wine prefix made ($(wc -l <"$work/drive-before.txt") entries on drive C:) in $((SECONDS - start)) s"

# The check of a folder's access list for Everyone (tests/windows_package/folder_access.cpp).
folder_access="$work/folder_access.exe"
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -static "$source/tests/windows_package/folder_access.cpp" \
  -o "$folder_access" -ladvapi32 || fail "folder_access.exe does not build"

# ---- 2. the store folder cannot be made: the installation says so by its exit status
blocked="$work/blocked"
mkdir -p "$(dirname "$store_folder")"
printf 'not a folder' >"$store_folder"
status=0
wine "$installer" /S "/D=$(windows_path "$blocked")" >"$work/install-blocked.log" 2>&1 || status=$?
[ "$status" = 2 ] || fail "the installer gave exit status $status, not 2, where the store folder cannot be made"
[ -f "$blocked/bin/tarncascade.exe" ] || fail "the installer where the store folder cannot be made installed no tool"
[ "$(cat "$store_folder")" = "not a folder" ] || fail "the installer changed the file that stood in the store folder's place"
wine "$(windows_path "$blocked")\\Uninstall.exe" /S >"$work/uninstall-blocked.log" 2>&1 || fail "its uninstaller failed"
wine_settle
[ ! -e "$blocked" ] || fail "the uninstaller left $blocked: $(tree_list "$blocked" | tr '\n' ' ')"
rm -f "$store_folder"
rmdir "$(dirname "$store_folder")"
say "where a file stands in the store folder's place the installer leaves it, installs, and exits with status 2"

# ---- 3. the installation, silently, into a folder of its own
installed="$work/installed"
installed_windows=$(windows_path "$installed")
elsewhere="$work/elsewhere"
status=0
TARN_CASCADE_FILE_LOCATION="$(windows_path "$elsewhere")" wine "$installer" /S "/D=$installed_windows" \
  >"$work/install.log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  cat "$work/install.log" >&2
  # Exit status 2 is the installed tool's prepare-store failing: it is run again, to show why.
  if [ "$status" = 2 ]; then wine "$installed_windows\\bin\\tarncascade.exe" prepare-store >&2 || true; fi
  fail "the silent installation failed with exit status $status"
fi
wine_settle
tree_list "$installed" >"$work/installed.txt"
for file in bin/tarnutil.dll bin/tarncascade.dll bin/tarncascade.exe lib/libtarnutil.dll.a lib/libtarncascade.dll.a \
  lib/tarncascade.lib include/tarncascade/c.h include/tarncascade/tarncascade.h include/tarnutil/tstr.h lib/cmake/tarncascade/tarncascadeConfig.cmake \
  lib/cmake/tarncascade/tarncascadeTargets.cmake lib/pkgconfig/tarncascade.pc README.txt LICENSE.txt examples/host.py Uninstall.exe; do
  grep -qxF "$file" "$work/installed.txt" || fail "the installation has no $file"
done
if grep -E '^share/|\.1(\.gz)?$|^lib/[^/]*\.so' "$work/installed.txt"; then fail "the installation holds files of the POSIX install"; fi
"$source/scripts/lib/check-shipped-binaries.sh" "$installed"/bin/*.dll "$installed"/bin/*.exe >"$work/seams.txt" 2>&1 ||
  { cat "$work/seams.txt" >&2; fail "an installed binary carries test machinery"; }
if grep -E '_seam\.h$' "$work/installed.txt"; then fail "a test seam header is installed"; fi
say "installed into $installed_windows: $(grep -vc '/$' "$work/installed.txt") files (sizes in bytes):"
(cd "$installed" && find . -mindepth 1 -printf '%P %s %y\n') | LC_ALL=C sort | while read -r entry size kind; do
  if [ "$kind" = d ]; then size=''; entry="$entry/"; fi
  printf 'package-windows test:   %-60s %9s\n' "$entry" "$size"
done
say "no test machinery in the installed binaries:"
while IFS= read -r line; do say "  $line"; done <"$work/seams.txt"

[ -d "$store_folder" ] || fail "the installation made no store folder $store_folder_windows"
[ ! -e "$elsewhere" ] || fail "the installation made the store folder TARN_CASCADE_FILE_LOCATION named, not the machine's"
[ -z "$(tree_list "$store_folder")" ] || fail "the installation put files into the store folder"
# Wine keeps no access list of its own for files: it turns the one set into
# Unix mode bits and reads them back, so what it shows is whether every
# account may list the folder and create, replace and delete files in it; a
# folder made without the grant (the installation folder) shows that it may not.
access=$(wine "$folder_access" "$store_folder_windows") || fail "the store folder is not open to every account: $access"
control=0
wine "$folder_access" "$installed_windows" >"$work/access-control.txt" || control=$?
[ "$control" = 1 ] || fail "folder_access does not tell a folder without the grant (status $control): $(cat "$work/access-control.txt")"
say "store folder $store_folder_windows made by the installer: ${access//$'\n'/; }"
control_text=$(cat "$work/access-control.txt")
say "  (the installation folder, made without the grant: ${control_text//$'\n'/; })"

new_entries=$(LC_ALL=C comm -13 "$work/drive-before.txt" <(drive_list))
grep -qF 'ProgramData/Microsoft/Windows/Start Menu/Programs/tarncascade/Uninstall.lnk' <<<"$new_entries" ||
  fail "the installation made no Start-menu entry; new on drive C: $new_entries"
registry=$(registry_lines)
grep -qF '[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tarncascade]' <<<"$registry" ||
  fail "the installation wrote no uninstall entry into the registry"
say "Start-menu entry and registry keys written: $(grep -c '^\[' <<<"$registry") keys name tarncascade"

# ---- 4. the tool from the installed bin\
tool="$installed_windows\\bin\\tarncascade.exe"
help=$(wine "$tool" --help 2>"$work/help.err") || fail "tarncascade.exe --help failed: $(cat "$work/help.err")"
[ "$(head -n 1 <<<"$help" | tr -d '\r')" = "usage: tarncascade COMMAND [OPTIONS] [OPERANDS]" ] || fail "tarncascade.exe --help printed: $help"
grep -qF "own location: $store_folder_windows" <<<"$help" || fail "tarncascade.exe --help names no $store_folder_windows"
again=$(wine "$tool" prepare-store) || fail "tarncascade.exe prepare-store failed: $again"
grep -qF "the store folder $store_folder_windows is there already" <<<"$again" || fail "prepare-store printed: $again"
say "tarncascade.exe --help and prepare-store run from the installed bin\\"

# ---- 5. host programs against the installed tree, on the machine's store
expected="checkout: CASCADE_SUCCESS
candidates: Pro:1;Basic:1;Suite:1
checkin: CASCADE_SUCCESS"
run_host() {  # run_host PROGRAM HOW [EXPECTED OUTPUT]
  local program=$1 how=$2 output
  output=$(WINEPATH="$installed_windows\\bin" wine "$program" 2>"$work/host.err" | tr -d '\r') ||
    fail "the $how host failed: $output $(cat "$work/host.err")"
  [ "$output" = "${3:-$expected}" ] || fail "the $how host printed: $output"
}
# The host links its own runtime statically, as the DLLs do theirs; the
# DLLs it needs come from the installed bin\ only.
cmake -S "$source/tests/install_host" -B "$work/host-cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$installed" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static -DHOST_SOURCE="$source/docs/examples/host.cpp" \
  >"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log" >&2; fail "find_package(tarncascade) in the installed tree failed"; }
package_dir=$(sed -n 's/^tarncascade_DIR:PATH=//p' "$work/host-cmake/CMakeCache.txt")
[ "$package_dir" = "$installed/lib/cmake/tarncascade" ] || fail "find_package found tarncascade in $package_dir"
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log" >&2; fail "the CMake host does not build"; }
host="$work/host-cmake/host.exe"
if x86_64-w64-mingw32-objdump -p "$host" | grep -q 'DLL Name: lib'; then fail "the host needs the compiler's runtime DLLs"; fi
run_host "$host" CMake
status=0
wine "$host" >/dev/null 2>&1 || status=$?
[ "$status" != 0 ] || fail "the host ran without the installed bin\\ on its PATH: it found the DLLs elsewhere"
say "host built with CMake (tarncascade_DIR=${package_dir#"$work/"}) and run with the installed bin\\ on its PATH (without it: status $status)"

export PKG_CONFIG_LIBDIR="$installed/lib/pkgconfig" PKG_CONFIG_PATH=''
cflags=$(pkg-config --cflags tarncascade) || fail "pkg-config does not know the installed tarncascade.pc"
libs=$(pkg-config --libs tarncascade)
# The libraries through their import libraries (-Bdynamic: -l finds
# lib<name>.dll.a), the compiler's runtime statically, as the CMake host has it.
# shellcheck disable=SC2086
x86_64-w64-mingw32-g++-posix -std=c++17 -static $cflags "$source/docs/examples/host.cpp" -o "$work/host-pkg-config.exe" \
  -Wl,-Bdynamic $libs -Wl,-Bstatic || fail "the pkg-config host does not build"
run_host "$work/host-pkg-config.exe" pkg-config
flags="$cflags $libs"
say "host built with the installed tarncascade.pc (${flags//"$work/"/}) and run"

# The C interface: the host in C with the MinGW toolchain through the
# installed tarncascade.pc; the host of the MSVC ABI built against the
# installed header and lib\tarncascade.lib (scripts/lib/build-msvc-host.sh) and
# run on the installed DLLs.
# shellcheck disable=SC2086
x86_64-w64-mingw32-gcc-posix -std=c99 -pedantic -Wall -Wextra -Werror -static $cflags "$source/docs/examples/host.c" \
  -o "$work/host-c.exe" -Wl,-Bdynamic $libs -Wl,-Bstatic || fail "the C host does not build"
run_host "$work/host-c.exe" C "${expected//CASCADE_SUCCESS/TARNCASCADE_SUCCESS}"
"$source/scripts/lib/build-msvc-host.sh" "$installed/include" "$installed/lib/tarncascade.lib" "$work/msvc_host.exe" \
  || fail "the host of the MSVC ABI does not build against the installed lib\\tarncascade.lib"
msvc_output=$(WINEPATH="$installed_windows\\bin" wine "$work/msvc_host.exe" 2>"$work/host.err" | tr -d '\r') ||
  fail "the MSVC-ABI host failed on the installed DLLs: $msvc_output $(cat "$work/host.err")"
grep -qx 'candidates: Pro:1;Suite:1;Basic:1' <<<"$msvc_output" || fail "the MSVC-ABI host printed: $msvc_output"
say "C host built with the installed tarncascade.pc and run; the MSVC-ABI host linked against the installed lib\\tarncascade.lib ($(stat -c %s "$installed/lib/tarncascade.lib") bytes) and run"

[ -f "$store_folder/CascadeInfo.cas" ] || fail "the hosts left no store file in $store_folder_windows"
verify=$(wine "$tool" verify | tr -d '\r' | tr '\n' ' ' | tr -s ' ' | sed 's/ $//') || fail "tarncascade.exe verify of the hosts' store: $verify"
say "the hosts' store: $verify"

# ---- the installation again, as of a new version: it first runs the
# installed uninstaller (in place, silently), then installs the tree anew;
# the users' store is untouched
cp "$store_folder/CascadeInfo.cas" "$work/store-before-reinstall"
wine "$installer" /S "/D=$installed_windows" >"$work/reinstall.log" 2>&1 ||
  { cat "$work/reinstall.log" >&2; fail "the installation over an installed one failed"; }
wine_settle
diff -u "$work/installed.txt" <(tree_list "$installed") >"$work/reinstall.diff" ||
  { cat "$work/reinstall.diff" >&2; fail "the installation over an installed one gave another tree"; }
cmp -s "$work/store-before-reinstall" "$store_folder/CascadeInfo.cas" || fail "the installation over an installed one changed the store file"
grep -qF '[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tarncascade]' <<<"$(registry_lines)" ||
  fail "the installation over an installed one left no uninstall entry"
say "installed again over the installation: the same tree, the uninstall entry, the store file as it was"

# ---- 6. the ZIP holds the same tree
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip") || fail "cmake -E tar cannot unpack $zip"
top=$(basename "$zip" .zip)
[ "$(ls "$work/zip")" = "$top" ] || fail "the ZIP holds more than the folder $top: $(ls "$work/zip" | tr '\n' ' ')"
grep -vxF Uninstall.exe "$work/installed.txt" >"$work/installed-files.txt"
tree_list "$work/zip/$top" >"$work/zip.txt"
diff -u "$work/installed-files.txt" "$work/zip.txt" >"$work/zip.diff" ||
  { cat "$work/zip.diff" >&2; fail "the ZIP's tree differs from the installed one"; }
while IFS= read -r entry; do
  case $entry in */) continue ;; esac
  cmp -s "$installed/$entry" "$work/zip/$top/$entry" || fail "$entry differs between the ZIP and the installation"
done <"$work/zip.txt"
say "$(basename "$zip") holds the installed tree but the uninstaller, byte for byte ($(grep -vc '/$' "$work/zip.txt") files)"

# The ZIP on its own: hosts built against it alone with the command lines of
# the ZIP's README.txt exactly as they are written there, T once relative
# to the folder they run in and once a full path, and run under Wine with
# README.txt's WINEPATH line, on a store of their own (the MSVC-ABI host
# above left a borrow in the machine's, which orders the candidates
# otherwise).
export TARN_CASCADE_FILE_LOCATION="$(windows_path "$work/zip-store")\\"
readme="$work/zip/$top/README.txt"
# README.txt's commands, one a line: its lines indented by four spaces,
# a line that ends in a backslash joined to the next.
readme_commands() {
  tr -d '\r' <"$readme" | sed -n 's/^    //p' | sed -e ':join' -e '/\\$/{N;s/\\\n *//;b join' -e '}'
}
# The one command of README.txt that holds TEXT.
readme_command() {
  local found
  found=$(readme_commands | grep -F -- "$1") || fail "README.txt has no command with '$1'"
  [ "$(wc -l <<<"$found")" = 1 ] || fail "README.txt has more than one command with '$1': $found"
  printf '%s\n' "$found"
}
copy_line=$(readme_command 'cp $T/examples/host.cpp')
cpp_line=$(readme_command 'libtarnutil.dll.a -o host.exe')
c_dll_a_line=$(readme_command 'host.c $T/lib/libtarncascade.dll.a')
c_lib_line=$(readme_command 'host.c $T/lib/tarncascade.lib')
pkg_config_line=$(readme_command 'pkg-config --cflags --libs tarncascade')
cmake_line=$(readme_command 'cmake -S . -B build -DCMAKE_SYSTEM_NAME=Windows')
run_line=$(readme_command 'WINEPATH=')
zip_host() {  # zip_host HOW [EXPECTED OUTPUT]: runs ./host.exe as README.txt does, then removes it
  local output status=0
  x86_64-w64-mingw32-objdump -p host.exe | grep -q 'DLL Name: lib' && fail "the $1 host needs the compiler's runtime DLLs"
  output=$(export WINEPREFIX="$prefix"; eval "$run_line" 2>"$work/host.err" | tr -d '\r') ||
    fail "the $1 host against the ZIP (T=$T) failed: $output $(cat "$work/host.err")"
  [ "$output" = "${2:-$expected}" ] || fail "the $1 host against the ZIP (T=$T) printed: $output"
  # Without the ZIP's bin on its path, the program does not start, and says
  # nothing of why under WINEDEBUG=-all (wine-run.sh sets it).
  output=$(wine host.exe 2>&1) || status=$?
  [ "$status" = 53 ] || fail "the $1 host without WINEPATH exited with status $status, not 53"
  [ -z "$output" ] || fail "the $1 host without WINEPATH printed: $output"
  rm -f host.exe
}
c_expected="${expected//CASCADE_SUCCESS/TARNCASCADE_SUCCESS}"
for form in relative absolute; do
  (
    mkdir "$work/zip-$form"
    cd "$work/zip-$form"
    if [ "$form" = relative ]; then T=../zip/$top; else T=$work/zip/$top; fi
    eval "$copy_line" || fail "README.txt's copy of the examples failed (T=$T)"
    eval "$cpp_line" || fail "the C++ host does not build against the ZIP (T=$T)"
    zip_host C++
    eval "$c_dll_a_line" || fail "the C host does not build against the ZIP's libtarncascade.dll.a (T=$T)"
    zip_host "C (libtarncascade.dll.a)" "$c_expected"
    eval "$c_lib_line" || fail "the C host does not build against the ZIP's tarncascade.lib (T=$T)"
    zip_host "C (tarncascade.lib)" "$c_expected"
    eval "$pkg_config_line" || fail "the pkg-config host does not build against the ZIP (T=$T)"
    zip_host pkg-config

    # CMake without this tree's toolchain file, in the host's project
    # folder: a host project as the documents describe it.
    mkdir host
    mv host.cpp host/
    cat >host/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(host LANGUAGES CXX)
find_package(tarncascade 1 CONFIG REQUIRED)
add_executable(host host.cpp)
target_compile_features(host PRIVATE cxx_std_17)
target_link_libraries(host PRIVATE tarncascade::tarncascade)
CMAKE
    cd host
    if [ "$form" = relative ]; then T=../../zip/$top; fi
    eval "$cmake_line" >"$work/zip-cmake.log" 2>&1 ||
      { cat "$work/zip-cmake.log" >&2; fail "find_package(tarncascade) against the ZIP without a toolchain file failed (T=$T)"; }
    found=$(sed -n 's/^tarncascade_DIR:PATH=//p' build/CMakeCache.txt)
    [ "$found" = "$work/zip/$top/lib/cmake/tarncascade" ] || fail "find_package found tarncascade in $found, not in the ZIP"
    cmake --build build >>"$work/zip-cmake.log" 2>&1 || { cat "$work/zip-cmake.log" >&2; fail "the CMake host does not build against the ZIP"; }
    cp build/host.exe host.exe
    zip_host CMake
  ) || exit 1
  rm -rf "$work/zip-$form"
done
unset TARN_CASCADE_FILE_LOCATION
say "against the unpacked ZIP alone: the C++ host, the C host with either import library, the pkg-config host"
say "  and the CMake host without a toolchain file, built and run with README.txt's lines, T relative and full"
say "  (without it each exits with status 53 and prints nothing)"

# ---- 7. the uninstallation: everything it installed goes, the store stays
# Run as the list of installed programs runs it (UninstallString, /S): it
# copies itself to the account's temporary folder, starts the copy and ends;
# the copy removes the installation, itself included. Waiting for the
# prefix's programs to end waits for the copy.
wine "$installed_windows\\Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log" >&2; fail "the uninstaller failed"; }
wine_settle
[ ! -e "$installed" ] || fail "the uninstaller left in $installed: $(tree_list "$installed" | tr '\n' ' ')"
[ -f "$store_folder/CascadeInfo.cas" ] || fail "the uninstaller took the users' store file"
remaining=$(registry_lines)
[ -z "$remaining" ] || fail "the registry still names tarncascade after the uninstallation: $remaining"
# Drive C: as before the installation, but for the store folder and its file.
printf '%s\n' ProgramData/tarn/ ProgramData/tarn/cascade/ ProgramData/tarn/cascade/CascadeInfo.cas >"$work/kept.txt"
diff -u <(LC_ALL=C sort "$work/drive-before.txt" "$work/kept.txt") <(drive_list) >"$work/drive.diff" ||
  { cat "$work/drive.diff" >&2; fail "drive C: after the uninstallation is not as before but for the store"; }
# What the uninstallation leaves in the account's temporary folder is the
# uninstaller's copy, ~nsu<N>.tmp\Un.exe, which it asks Windows to delete at
# the next restart (PendingFileRenameOperations); nothing else.
left=$(LC_ALL=C comm -13 "$work/temp-before.txt" <(tree_list "$prefix/drive_c" | grep '^users/[^/]*/Temp/.' || true))
unexpected=$(grep -Ev '^users/[^/]*/Temp/~nsu[0-9]*\.tmp/(Un\.exe)?$' <<<"$left" || true)
[ -z "$unexpected" ] || fail "the uninstallation left in the temporary folder: $unexpected"
say "uninstalled: the installation folder, its registry keys and Start-menu entry are gone, drive C: is as before"
say "  but for the store folder and file, kept (in the temporary folder: ${left//$'\n'/ })"

passed=1
say "passed in $((SECONDS - start)) s"

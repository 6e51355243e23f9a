#!/usr/bin/env bash
# Builds the host of the MSVC ABI, tests/msvc_host/host.c: Debian's clang
# compiles it for x86_64-pc-windows-msvc, and lld-link links it against the
# MSVC import library of tarncascade.dll and import libraries of the two
# Windows DLLs it calls (made by llvm-dlltool from their module-definition
# files beside host.c), with no C runtime at all.
#   scripts/lib/build-msvc-host.sh INCLUDE_FOLDER TARNCASCADE_LIB OUTPUT_EXE
# The Windows build runs it on the tree's header and lib/tarncascade.lib;
# the Windows package test on what the package installed.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
include=$1 import_library=$2 output=$3
host="$source/tests/msvc_host"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarncascade-msvc-host-build-XXXXXX")
trap 'rm -rf "$work"' EXIT

clang --target=x86_64-pc-windows-msvc -std=c99 -O2 -Wall -Wextra -Werror -ffreestanding -fno-builtin \
  -fno-stack-protector -I"$include" -c "$host/host.c" -o "$work/host.obj"
for dll in kernel32 advapi32; do
  llvm-dlltool -m i386:x86-64 -d "$host/$dll.def" -l "$work/$dll.lib"
done
lld-link /nologo /nodefaultlib /entry:host_entry /subsystem:console "/out:$output" \
  "$work/host.obj" "$import_library" "$work/kernel32.lib" "$work/advapi32.lib"

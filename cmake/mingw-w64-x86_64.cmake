# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# variant, so that std::thread and std::mutex work). Programs the build runs
# (test discovery, CTest) run under Wine through scripts/lib/wine-run.sh.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTARN_WINDOWS_DEPS=<prefix of the target's Crypto++, TinyXML and GoogleTest>
#
# scripts/windows-deps.sh builds that prefix from Debian's own sources. A
# host project built against an installed Windows tree (the ZIP unpacked, or
# what the installer installed) needs no file of this source tree: the
# command lines, with CMake and without, are in docs/WINDOWS.md ("Building
# against the ZIP") and in the package's README.txt. This file also serves
# such a host, with the installed tree on CMAKE_PREFIX_PATH, which it takes
# as one of the target's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TARN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${TARN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# try_compile projects read this file again: hand the setting on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_WINDOWS_DEPS)

# Libraries, headers and CMake packages only from the target's own folders:
# the cross compiler's, the prefix of the target's libraries, and the
# prefixes given on CMAKE_PREFIX_PATH (a host project built against an
# installed Windows tree names it there); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE} ${TARN_WINDOWS_DEPS} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's pkg-config files describe its own libraries, not the target's.
set(ENV{PKG_CONFIG_LIBDIR} "${TARN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run.sh)

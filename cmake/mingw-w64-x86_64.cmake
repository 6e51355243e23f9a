# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads
# variant, so that std::thread and std::mutex work). Programs the build runs
# (test discovery, CTest) run under Wine through scripts/wine-run.sh.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTARN_WINDOWS_DEPS=<prefix of the target's Crypto++, TinyXML and GoogleTest>
#
# scripts/windows-deps.sh builds that prefix from Debian's own sources.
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

# Libraries, headers and CMake packages only from the target's own folders;
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE} ${TARN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's pkg-config files describe its own libraries, not the target's.
set(ENV{PKG_CONFIG_LIBDIR} "${TARN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)

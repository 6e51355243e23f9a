# Crypto++ and TinyXML as two targets, tarn::cryptopp and tarn::tinyxml.
#
# Through pkg-config where it knows them (Debian's packages on Linux, or a
# build of one's own that puts its .pc file first on PKG_CONFIG_PATH);
# otherwise by their headers and libraries under the search prefixes
# (CMAKE_PREFIX_PATH, or the toolchain's root path in a cross build, as for
# Windows, where pkg-config does not describe the target's libraries).
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(CRYPTOPP QUIET IMPORTED_TARGET libcrypto++)
  pkg_check_modules(TINYXML QUIET IMPORTED_TARGET tinyxml)
endif()

# tarn_find_library(<target> <header> <library names...>)
function(tarn_find_library target header)
  string(MAKE_C_IDENTIFIER "${target}" _id)
  find_path(${_id}_INCLUDE_DIR ${header})
  find_library(${_id}_LIBRARY NAMES ${ARGN})
  if(NOT ${_id}_INCLUDE_DIR OR NOT ${_id}_LIBRARY)
    message(FATAL_ERROR "${target}: found neither through pkg-config nor as ${header} and a library named ${ARGN}")
  endif()
  add_library(${target} UNKNOWN IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${${_id}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${_id}_INCLUDE_DIR}")
endfunction()

if(TARGET PkgConfig::CRYPTOPP)
  add_library(tarn::cryptopp ALIAS PkgConfig::CRYPTOPP)
else()
  tarn_find_library(tarn_cryptopp cryptopp/cryptlib.h cryptopp crypto++ cryptlib)
  add_library(tarn::cryptopp ALIAS tarn_cryptopp)
endif()

if(TARGET PkgConfig::TINYXML)
  add_library(tarn::tinyxml ALIAS PkgConfig::TINYXML)
else()
  tarn_find_library(tarn_tinyxml tinyxml.h tinyxml)
  # Debian's TinyXML is built with the standard library's strings and streams.
  set_property(TARGET tarn_tinyxml PROPERTY INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
  add_library(tarn::tinyxml ALIAS tarn_tinyxml)
endif()

find_package(Threads REQUIRED)

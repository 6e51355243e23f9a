# The Debian packages, split as Debian splits a C++ library:
#   libtarnutil1          the utility library      (install component libtarnutil)
#   libtarncascade1       the cascade library      (libtarncascade), which also
#                         prepares the store's default folder
#   libtarncascade-dev    headers, .so links, CMake package, .pc file (development)
#   tarncascade           the admin tool and its manual page (tool)
# Built by `make package` in a build folder of its own, configured for /usr
# with the multiarch library folder (scripts/build-packages.sh).

# The packages' contact: the Debian packages' Maintainer, and the Windows
# installer's Contact (cmake/package_windows.cmake).
set(TARN_PACKAGE_MAINTAINER "tarncascade maintainers <packages@tarncascade.example.org>"
  CACHE STRING "The contact of the packages (the Debian Maintainer), as \"Name <address>\"")

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(TARN_DEBIAN_RELEASE 1 CACHE STRING "The Debian revision of the packages (the part after the version's '-')")
set(TARN_DEBIAN_VERSION "${PROJECT_VERSION}-${TARN_DEBIAN_RELEASE}")

set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libtarnutil libtarncascade development tool)
set(CPACK_PACKAGE_NAME "tarncascade")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${TARN_DEBIAN_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SOURCE "tarncascade")
set(CPACK_PACKAGE_CONTACT "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")

# Stripped binaries, without debug symbols: the -dbgsym packages that CPack
# can make list files by their build-folder paths in md5sums and have no
# copyright file or changelog, so lintian rejects them.
set(CPACK_STRIP_FILES ON)

# Dependencies: on Crypto++, TinyXML and the C++ runtime as dpkg-shlibdeps
# finds them; on each other at exactly the same version, the libraries
# being built and tested together.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/platform;${CMAKE_BINARY_DIR}/engine")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_LIBTARNCASCADE_DEPENDS libtarnutil)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS libtarncascade libtarnutil)
set(CPACK_COMPONENT_TOOL_DEPENDS libtarncascade libtarnutil)
# The shlibs files: a program linked against a library needs that version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBTARNUTIL_PACKAGE_NAME "libtarnutil1")
set(CPACK_DEBIAN_LIBTARNUTIL_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIBTARNUTIL_DESCRIPTION
"utility library of the tarncascade licence store
Text, paths, timers, a machine-wide named mutex, exit-time clean-up and file
locations, with the operating-system layer beneath them, as the tarncascade
library uses them.
.
This package holds the shared library libtarnutil.")

set(CPACK_DEBIAN_LIBTARNCASCADE_PACKAGE_NAME "libtarncascade1")
set(CPACK_DEBIAN_LIBTARNCASCADE_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIBTARNCASCADE_DESCRIPTION
"shared per-user record of licence checkouts and borrows
Keeps, for every user of one machine, the licence checkouts and borrows in
one sealed store file shared by all processes, and orders cascade
candidates by what the user already holds.
.
This package holds the shared library libtarncascade and prepares the
store's default folder, /var/lib/tarn/cascade, open to every account.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libtarncascade-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files of the tarncascade licence store
Keeps, for every user of one machine, the licence checkouts and borrows in
one sealed store file shared by all processes, and orders cascade
candidates by what the user already holds.
.
This package holds the headers, the links to build against libtarncascade
and libtarnutil, the CMake package (find_package(tarncascade)) and the
pkg-config file tarncascade.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "tarncascade")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"admin tool of the tarncascade licence store
Shows, checks and changes the shared record of licence checkouts and
borrows that the tarncascade library keeps for every user of the machine:
the state of the store file, each user's entries as tables or JSON, and
the library's operations for the calling account.")

# Each package's own documentation folder, the copyright file and the
# changelog in Debian's forms, and its lintian overrides, each with its
# reason. They are installed only by the packages (EXCLUDE_FROM_ALL keeps
# them out of `cmake --install`). A new version of the project or of the
# packages gets a new entry at the top of debian/changelog.in.
set(TARN_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${TARN_DEBIAN_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${TARN_DEBIAN_DIR}/changelog.Debian @ONLY)
find_program(TARN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${TARN_DEBIAN_DIR}/changelog.Debian.gz
  COMMAND ${TARN_GZIP} -9 -n -c ${TARN_DEBIAN_DIR}/changelog.Debian > ${TARN_DEBIAN_DIR}/changelog.Debian.gz
  DEPENDS ${TARN_DEBIAN_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(tarncascade_debian_changelog ALL DEPENDS ${TARN_DEBIAN_DIR}/changelog.Debian.gz)
foreach(_tarn_component libtarnutil libtarncascade development tool)
  string(TOUPPER ${_tarn_component} _tarn_upper)
  set(TARN_DEBIAN_PACKAGE ${CPACK_DEBIAN_${_tarn_upper}_PACKAGE_NAME})
  install(FILES ${TARN_DEBIAN_DIR}/copyright ${TARN_DEBIAN_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARN_DEBIAN_PACKAGE}
    COMPONENT ${_tarn_component}
    EXCLUDE_FROM_ALL)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides.in
    ${TARN_DEBIAN_DIR}/overrides/${TARN_DEBIAN_PACKAGE} @ONLY)
  install(FILES ${TARN_DEBIAN_DIR}/overrides/${TARN_DEBIAN_PACKAGE}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${_tarn_component}
    EXCLUDE_FROM_ALL)
endforeach()
unset(_tarn_component)
unset(_tarn_upper)
unset(TARN_DEBIAN_PACKAGE)
# The -dev package's example: the Python host to copy from.
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/host.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples
  COMPONENT development
  EXCLUDE_FROM_ALL)

# The runtime packages: ldconfig runs through dpkg's trigger. CPack writes a
# postinst and a postrm that call ldconfig into every package with a library
# in /usr/lib unless the package brings scripts of its own; the cascade
# library has its own (the store folder), and the utility library's, which
# needs none, are taken out of its package after CPack made it
# (debian/drop_ldconfig_scripts.cmake).
set(TARN_DEBIAN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_LIBTARNUTIL_PACKAGE_CONTROL_EXTRA "${TARN_DEBIAN_SOURCE_DIR}/triggers")
set(CPACK_DEBIAN_LIBTARNCASCADE_PACKAGE_CONTROL_EXTRA
  "${TARN_DEBIAN_SOURCE_DIR}/triggers;${TARN_DEBIAN_SOURCE_DIR}/postinst;${TARN_DEBIAN_SOURCE_DIR}/postrm")
list(APPEND CPACK_POST_BUILD_SCRIPTS ${TARN_DEBIAN_SOURCE_DIR}/drop_ldconfig_scripts.cmake)

# The cascade library's symbols file: every name it exports (the C
# interface's and the C++ interface's, all of version TARNCASCADE_1) with the
# release that brought it, so that a package built against the library
# depends on the release it needs. Checked against the built library by the
# test c_api_exports_test.
configure_file(${TARN_DEBIAN_SOURCE_DIR}/libtarncascade1.symbols ${TARN_DEBIAN_DIR}/libtarncascade1/symbols COPYONLY)
list(APPEND CPACK_DEBIAN_LIBTARNCASCADE_PACKAGE_CONTROL_EXTRA ${TARN_DEBIAN_DIR}/libtarncascade1/symbols)
# The utility library's, by version node: the public interface (TARNUTIL_1)
# and the OS layer that only this source's own packages use
# (TARNUTIL_PRIVATE, abi/libtarnutil.map), which they take at exactly their
# own release through their dependencies.
configure_file(${TARN_DEBIAN_SOURCE_DIR}/libtarnutil1.symbols ${TARN_DEBIAN_DIR}/libtarnutil1/symbols COPYONLY)
list(APPEND CPACK_DEBIAN_LIBTARNUTIL_PACKAGE_CONTROL_EXTRA ${TARN_DEBIAN_DIR}/libtarnutil1/symbols)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What ships carries no test seam: CPack refuses a tree built with them.
if(TARN_TEST_SEAMS)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/refuse_test_seams.cmake)
endif()

include(CPack)

# Installing: the two libraries, the public headers, the admin tool and its
# manual page, a CMake package (find_package(tarncascade CONFIG) gives
# tarncascade::tarncascade, which brings tarncascade::tarnutil along) and the
# pkg-config file tarncascade.pc. The CMake package finds the prefix from its
# own place, and so does tarncascade.pc unless TARN_PKGCONFIG_RELOCATABLE is
# off, so `cmake --install --prefix` and packages work alike.
#
# Each file belongs to one install component, as the packages split them:
#   libtarnutil, libtarncascade  the shared libraries (the runtime packages)
#   development                  headers, .so links, CMake package, .pc file
#   tool                         the admin tool and its manual page
include(CMakePackageConfigHelpers)

option(TARN_PKGCONFIG_RELOCATABLE
  "tarncascade.pc finds the prefix from its own place; off: the install prefix, written out" ON)

# An installed libtarncascade finds libtarnutil beside itself wherever the
# tree is installed ($ORIGIN), also for a host that records only
# libtarncascade (a C host linked with --as-needed calls nothing of
# tarnutil). The Debian packages, in a folder the loader searches anyway,
# build with CMAKE_SKIP_INSTALL_RPATH and carry none.
if(NOT WIN32 AND NOT APPLE)
  set_target_properties(tarncascade PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
foreach(_tarn_library tarnutil tarncascade)
  install(TARGETS ${_tarn_library}
    EXPORT tarncascadeTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${_tarn_library} NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib${_tarn_library}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
unset(_tarn_library)
install(DIRECTORY include/tarncascade DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The hosts to copy from (docs/examples/host.c, host.cpp and host.py), in
# examples\ of the Windows tree, where its README.txt builds them; the Debian
# -dev package has the Python host among its documentation
# (cmake/package.cmake).
if(WIN32)
  install(FILES docs/examples/host.c docs/examples/host.cpp docs/examples/host.py
    DESTINATION examples COMPONENT development)
endif()
install(FILES
  platform/tarnutil/tarnutil_export.h platform/tarnutil/tstr.h platform/tarnutil/tpath.h
  platform/tarnutil/file_location.h platform/tarnutil/ttimer.h platform/tarnutil/tarn_mutex.h
  platform/tarnutil/cleanup.h platform/tarnutil/singleton.h platform/tarnutil/tarnutil.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnutil COMPONENT development)

if(TARGET tarncascade_tool)
  install(TARGETS tarncascade_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # The manual page (none on Windows, where --help is the tool's
  # description), compressed as man finds it on Debian and elsewhere: gzip
  # -n leaves out name and time stamp, so the file is the same at every build.
  set(TARN_MANUAL_PAGE ${PROJECT_SOURCE_DIR}/tools/tarncascade/tarncascade.1)
  find_program(TARN_GZIP gzip)
  if(NOT WIN32 AND TARN_GZIP)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/install/tarncascade.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/install
      COMMAND ${TARN_GZIP} -9 -n -c ${TARN_MANUAL_PAGE} > ${CMAKE_BINARY_DIR}/install/tarncascade.1.gz
      DEPENDS ${TARN_MANUAL_PAGE}
      VERBATIM)
    add_custom_target(tarncascade_manual_page ALL DEPENDS ${CMAKE_BINARY_DIR}/install/tarncascade.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/install/tarncascade.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  elseif(NOT WIN32)
    install(FILES ${TARN_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# The systemd units that write the metrics for the node exporter every
# minute, naming the tool where this tree installs it (the prefix given at
# configure time: `make install PREFIX=…` configures with it). Installed
# with the tool, by the Debian package and `make install` alike, and
# enabled by nobody but an operator (`systemctl enable --now
# tarncascade-metrics.timer`): no package script starts them.
if(TARGET tarncascade_tool AND NOT WIN32)
  set(TARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the prefix or absolute")
  set(TARN_TOOL_INSTALLED_PATH "${CMAKE_INSTALL_FULL_BINDIR}/tarncascade")
  foreach(_tarn_unit tarncascade-metrics.service tarncascade-metrics.timer)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/systemd/${_tarn_unit}.in ${CMAKE_BINARY_DIR}/install/${_tarn_unit} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/install/${_tarn_unit} DESTINATION ${TARN_SYSTEMD_UNIT_DIR} COMPONENT tool)
  endforeach()
  unset(_tarn_unit)
endif()

set(TARN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarncascade)
install(EXPORT tarncascadeTargets
  NAMESPACE tarncascade::
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarncascadeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/tarncascadeConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfig.cmake
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR}
  COMPONENT development)

# pkg-config: the prefix is reached from the .pc file's folder (${pcfiledir}),
# or written out, as a distribution's package has it (pkg-config then leaves
# out the system's own folders, -I/usr/include and the like).
set(TARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARN_PKGCONFIG_RELOCATABLE AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _tarn_up "/prefix/${TARN_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _tarn_up "${_tarn_up}")
  set(TARN_PC_PREFIX "\${pcfiledir}/${_tarn_up}")
  unset(_tarn_up)
else()
  set(TARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(_tarn_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_tarn_dir}}")
    set(TARN_PC_${_tarn_dir} "${CMAKE_INSTALL_${_tarn_dir}}")
  else()
    set(TARN_PC_${_tarn_dir} "\${prefix}/${CMAKE_INSTALL_${_tarn_dir}}")
  endif()
endforeach()
unset(_tarn_dir)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarncascade.pc.in ${CMAKE_BINARY_DIR}/install/tarncascade.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/tarncascade.pc DESTINATION ${TARN_PKGCONFIG_DIR} COMPONENT development)

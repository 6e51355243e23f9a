# Installing: the two libraries, the public headers, the admin tool, a CMake
# package (find_package(tarncascade CONFIG) gives tarncascade::tarncascade,
# which brings tarncascade::tarnutil along) and the pkg-config file
# tarncascade.pc. Both descriptions are relocatable: they find the prefix
# from their own place, so `cmake --install --prefix` and packages work alike.
include(CMakePackageConfigHelpers)

install(TARGETS tarnutil tarncascade
  EXPORT tarncascadeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/tarncascade DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  platform/tarnutil/tarnutil_export.h platform/tarnutil/tstr.h platform/tarnutil/tpath.h
  platform/tarnutil/file_location.h platform/tarnutil/ttimer.h platform/tarnutil/tarn_mutex.h
  platform/tarnutil/cleanup.h platform/tarnutil/singleton.h platform/tarnutil/tarnutil.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnutil)

if(TARGET tarncascade_tool)
  install(TARGETS tarncascade_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(TARN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarncascade)
install(EXPORT tarncascadeTargets
  NAMESPACE tarncascade::
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarncascadeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfig.cmake
  INSTALL_DESTINATION ${TARN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/tarncascadeConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfig.cmake
  ${CMAKE_BINARY_DIR}/install/tarncascadeConfigVersion.cmake
  DESTINATION ${TARN_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is reached from the .pc file's folder (${pcfiledir}).
set(TARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TARN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TARN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _tarn_up "/prefix/${TARN_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _tarn_up "${_tarn_up}")
  set(TARN_PC_PREFIX "\${pcfiledir}/${_tarn_up}")
  set(TARN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TARN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  unset(_tarn_up)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarncascade.pc.in ${CMAKE_BINARY_DIR}/install/tarncascade.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/tarncascade.pc DESTINATION ${TARN_PKGCONFIG_DIR})

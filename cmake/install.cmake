# Installing the two libraries and the public headers.
install(TARGETS tarnutil tarncascade
  EXPORT tarncascadeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/tarncascade DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  platform/tarnutil/tarnutil_export.h platform/tarnutil/tstr.h platform/tarnutil/tpath.h
  platform/tarnutil/file_location.h platform/tarnutil/ttimer.h platform/tarnutil/tarn_mutex.h
  platform/tarnutil/cleanup.h platform/tarnutil/singleton.h platform/tarnutil/tarnutil.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnutil)

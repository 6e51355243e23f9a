# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CPack
# writes a postinst and a postrm that call ldconfig into every package that
# holds a library in /usr/lib and brings no scripts of its own; the
# runtime packages have dpkg's ldconfig trigger instead (debian/triggers),
# and lintian rejects both at once. The utility library's package needs no
# script at all, so its two are taken out again here: the package is
# unpacked, the two scripts removed, and it is built anew with the
# compression and ownership CPack gives its packages.
find_program(TARN_DPKG_DEB dpkg-deb REQUIRED)
foreach(_tarn_package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_tarn_name "${_tarn_package}" NAME)
  if(NOT _tarn_name MATCHES "^libtarnutil1_.*\\.deb$")
    continue()
  endif()
  set(_tarn_tree "${CPACK_TOPLEVEL_DIRECTORY}/libtarnutil1-without-scripts")
  file(REMOVE_RECURSE "${_tarn_tree}")
  execute_process(COMMAND ${TARN_DPKG_DEB} --raw-extract "${_tarn_package}" "${_tarn_tree}"
    RESULT_VARIABLE _tarn_result)
  if(NOT _tarn_result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${_tarn_package}")
  endif()
  file(REMOVE "${_tarn_tree}/DEBIAN/postinst" "${_tarn_tree}/DEBIAN/postrm")
  execute_process(COMMAND ${TARN_DPKG_DEB} --root-owner-group -Zgzip --build "${_tarn_tree}" "${_tarn_package}"
    RESULT_VARIABLE _tarn_result OUTPUT_QUIET)
  if(NOT _tarn_result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot build ${_tarn_package} again")
  endif()
  file(REMOVE_RECURSE "${_tarn_tree}")
endforeach()

# A Debian package of what `cmake --install` puts in place: the two
# libraries, the headers, the CMake package, the pkg-config file and the
# admin tool. Built by `make package` (cpack -G DEB in the build folder).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarncascade")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Shared per-user record of licence checkouts and borrows, with an admin tool")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps, for every user of one machine, the licence checkouts and borrows in\none sealed store file shared by all processes, and orders cascade\ncandidates by what the user already holds. Includes the tarncascade tool\nto show, verify and act on the store.")
set(CPACK_PACKAGE_CONTACT "tarncascade maintainers <tarncascade@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES OFF)
# The dependencies on Crypto++, TinyXML and the C++ runtime, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/platform")

# Creates the store's default folder, open to every account (see the script).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The Windows packages: one tree, as a ZIP and as an NSIS installer, laid out
# as Windows C++ users expect it:
#   bin/                     tarnutil.dll, tarncascade.dll, tarncascade.exe
#   lib/                     the import libraries libtarnutil.dll.a, libtarncascade.dll.a
#   lib/cmake/tarncascade/   the CMake package (find_package(tarncascade))
#   lib/pkgconfig/           tarncascade.pc
#   include/                 the headers
#   README.txt, LICENSE.txt
# Every install component goes into both packages (the manual page is not
# installed on Windows, nor are the Debian packages' files). Built from the
# Windows build without the test seams by `make package-windows`
# (build-windows-package/), into build-windows-package/package/.
#
# The installer goes to "Program Files\tarncascade" unless /D says otherwise,
# runs without questions with /S, and makes the machine's store folder by
# running the installed tool's prepare-store: the library's own function
# makes the folder, so that its access list is defined in one place
# (platform/os/os_windows.cpp). The uninstaller removes the files, registry
# keys and Start-menu entries it made and keeps the store folder and file.
if(NOT WIN32)
  return()
endif()

# The texts beside the tree, with Windows' line ends.
set(TARN_WINDOWS_TEXT_DIR ${CMAKE_BINARY_DIR}/windows)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in ${TARN_WINDOWS_TEXT_DIR}/README.txt
  @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/LICENSE.txt.in ${TARN_WINDOWS_TEXT_DIR}/LICENSE.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${TARN_WINDOWS_TEXT_DIR}/README.txt ${TARN_WINDOWS_TEXT_DIR}/LICENSE.txt
  DESTINATION . COMPONENT documentation)

set(CPACK_GENERATOR "ZIP;NSIS")
# The values below reach the NSIS script as written here (no second round
# of CMake escapes).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "tarncascade")
set(CPACK_PACKAGE_VENDOR "tarncascade")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shared per-user record of licence checkouts and borrows, with cascade candidates")
set(CPACK_PACKAGE_FILE_NAME "tarncascade-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_RESOURCE_FILE_LICENSE "${TARN_WINDOWS_TEXT_DIR}/LICENSE.txt")
set(CPACK_RESOURCE_FILE_README "${TARN_WINDOWS_TEXT_DIR}/README.txt")
# One tree, not a choice of components: the tool needs both libraries, and
# a host needs the development files with them.
set(CPACK_MONOLITHIC_INSTALL ON)
# The DLLs and the tool without their debug information (a tenth of the size).
set(CPACK_STRIP_FILES ON)

# The installer: a 64-bit one (NSIS's amd64-unicode target), since the tree
# is 64-bit; it installs into the 64-bit Program Files and writes the
# registry's 64-bit view.
set(CPACK_PACKAGE_INSTALL_DIRECTORY "tarncascade")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "tarncascade")
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS "-XTarget\\ amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "tarncascade")
set(CPACK_NSIS_DISPLAY_NAME "tarncascade ${PROJECT_VERSION}")
set(CPACK_NSIS_CONTACT "${TARN_PACKAGE_MAINTAINER}")
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# A new version first runs the uninstaller of the one installed (silently
# under /S), so that no file of the old tree stays behind; the store stays.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

# After the files: the machine's store folder, made by the installed tool
# through the library. TARN_CASCADE_FILE_LOCATION is cleared in the
# installer's own process first, so that the folder made is the machine's,
# wherever the environment of whoever started the installer points. The
# tool's output goes to the installer's details. A folder that cannot be
# made is reported, and a silent installation then ends with exit status 2.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  System::Call 'kernel32::SetEnvironmentVariableW(w "TARN_CASCADE_FILE_LOCATION", p 0)'
  nsExec::ExecToLog '"$INSTDIR\bin\tarncascade.exe" prepare-store'
  Pop $0
  StrCmp $0 "0" tarn_store_folder_made
    DetailPrint "tarncascade prepare-store failed ($0): the store folder was not made."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The machine's store folder could not be made (tarncascade prepare-store: $0)." /SD IDOK
    SetErrorLevel 2
  tarn_store_folder_made:
]=])
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  DetailPrint "The store folder and its file stay: they belong to the machine's users."
]=])
# CPack's uninstaller removes the key Software\tarncascade\tarncascade that
# its installer writes, but not the vendor's key above it. These commands
# run after that removal (the name says icons; they are the last place of
# the uninstaller's script that follows it); the key goes only when empty.
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  DeleteRegKey /ifempty SHCTX "Software\tarncascade"
]=])
# The entry in the list of installed programs shows the uninstaller's icon.
set(CPACK_NSIS_INSTALLED_ICON_NAME "Uninstall.exe")

# What ships carries no test seam: CPack refuses a tree built with them.
if(TARN_TEST_SEAMS)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/refuse_test_seams.cmake)
endif()

include(CPack)

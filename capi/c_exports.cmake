# Writes the module-definition file of the DLL's C functions: the names of
# the linker's export list (LINKER_EXPORTS, written by --output-def) that
# belong to the C interface, by name only.
#   cmake -DLINKER_EXPORTS=… -DC_EXPORTS=… -DLIBRARY=tarncascade.dll -P c_exports.cmake
file(STRINGS ${LINKER_EXPORTS} lines)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+(tarncascade_[A-Za-z0-9_]+)([ \t@]|$)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${LINKER_EXPORTS} lists no function of the C interface")
endif()
list(SORT names)
set(text "LIBRARY ${LIBRARY}\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND text "    ${name}\n")
endforeach()
file(WRITE ${C_EXPORTS} "${text}")

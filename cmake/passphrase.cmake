# The one passphrase with which every process seals and opens the store file.
# It must be the same for every build that shares a store, so it is a cache
# setting of the build and nowhere else. The generated header holds it masked,
# so the plain value stands in no source file and no binary.
set(CASCADE_PASSPHRASE "Tq7!vN2@xR9#kL4$mZ8%bW3^hJ6&yF1*dS5(gC0)pV+eU=aX-iO_nE.sK,rT?uB:"
    CACHE STRING "Store passphrase: exactly 64 printable ASCII characters, the same for every process sharing a store")
mark_as_advanced(CASCADE_PASSPHRASE)

string(LENGTH "${CASCADE_PASSPHRASE}" _tarn_pass_length)
if(NOT _tarn_pass_length EQUAL 64)
  message(FATAL_ERROR "CASCADE_PASSPHRASE must be exactly 64 printable ASCII characters (the value given has ${_tarn_pass_length} characters)")
endif()
if(NOT CASCADE_PASSPHRASE MATCHES "^[ -~]+$")
  message(FATAL_ERROR "CASCADE_PASSPHRASE must hold printable ASCII characters only (0x20 to 0x7E)")
endif()

string(HEX "${CASCADE_PASSPHRASE}" _tarn_pass_hex)
set(_tarn_masked "")
foreach(_tarn_index RANGE 0 63)
  math(EXPR _tarn_offset "${_tarn_index} * 2")
  string(SUBSTRING "${_tarn_pass_hex}" ${_tarn_offset} 2 _tarn_byte)
  math(EXPR _tarn_value "(0x${_tarn_byte} ^ ((${_tarn_index} * 131 + 77) % 256)) & 255")
  string(APPEND _tarn_masked "${_tarn_value},")
endforeach()

set(TARN_PASSPHRASE_MASKED "${_tarn_masked}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cascade_passphrase.h.in
               ${CMAKE_BINARY_DIR}/generated/cascade_passphrase.h @ONLY)
unset(_tarn_masked)
unset(_tarn_pass_hex)

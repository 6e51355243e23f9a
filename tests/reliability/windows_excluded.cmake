# What the Windows test suite leaves out of the reliability programs, and
# why (the same form as tests/windows_excluded.cmake, whose lists these extend).
list(APPEND TARN_WINDOWS_EXCLUDED_PROGRAMS
  security_test "other accounts against a shared folder, POSIX modes and the umask, symbolic and hard links planted by another account"
)
list(APPEND TARN_WINDOWS_EXCLUDED_CASES
)

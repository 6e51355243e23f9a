# What the Windows test suite leaves out of the reliability programs, and
# why (the same form as tests/windows_excluded.cmake, whose lists these extend).
list(APPEND TARN_WINDOWS_EXCLUDED_PROGRAMS
  security_test "other accounts against a shared folder, POSIX modes and the umask, symbolic and hard links planted by another account"
)
list(APPEND TARN_WINDOWS_EXCLUDED_CASES
  Crash.ASaveRemovesALinkLeftUnderAnEndedWritersName "no symbolic link can be made under Wine (its CreateSymbolicLinkW reports success and makes nothing), real Windows needs the privilege or developer mode"
  WriteFault.AFileSizeLimitIsReportedNotASignal "a process file-size limit (setrlimit RLIMIT_FSIZE) and SIGXFSZ are POSIX, Windows has no per-process file-size limit"
  WriteFault.AFullFileSystemIsReportedAndLosesNothing "mounts a small tmpfs as root, the disk-full path is covered on every system by the injected NO_SPACE write fault"
  WriteFault.AFolderTheAccountMayNotWriteFailsTheSave "a folder made unwritable by its POSIX mode, or the account nobody, the injected ACCESS_DENIED create fault covers the path"
)

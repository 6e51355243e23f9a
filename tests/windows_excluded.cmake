# What the Windows test suite leaves out, and why. Under Wine only one
# account exists and there is no POSIX file system underneath the programs,
# so what needs those is tried on Linux only; docs/WINDOWS.md says what that
# leaves untested on Windows.
#
# Whole programs: name, reason.
set(TARN_WINDOWS_EXCLUDED_PROGRAMS
)
# Single cases: GoogleTest filter pattern, reason.
set(TARN_WINDOWS_EXCLUDED_CASES
)

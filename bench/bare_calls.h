// The system's own calls that a store read and a store change make, called
// directly, without the library: the Win32 calls on Windows (under Wine,
// Wine's implementation of them), the POSIX calls on Linux. Each aborts the
// program when a call fails: a benchmark measures nothing then.
// bare_calls_windows.cpp and bare_calls_posix.cpp implement them; like the
// library's OS layer, they are the only files of bench/ that include a
// system header.
#pragma once

#include <string>

namespace tarn {
namespace bench {
namespace bare {

// Opens the file `path`, takes its size, reads it whole into `bytes` and closes it.
void readWhole(const std::string& path, std::string& bytes);

// Creates the new file `temp`, writes `bytes` into it and syncs it; with
// `grant` gives every account read, write and delete access as the library
// does (Windows: a security descriptor passed to CreateFileW; POSIX:
// fchmod); closes it, renames it over `target` and syncs the
// folder where the system has such a sync (POSIX).
void writeReplace(const std::string& temp, const std::string& target, const std::string& bytes, bool grant);

// The number of entries in `folder`, listed as the library lists it.
std::size_t listFolder(const std::string& folder);

// Asks the system for the machine's shared program-data folder, as the
// library does for its default store folder (Windows: SHGetKnownFolderPath);
// false where the system has no such call.
bool askKnownFolder();

// Opens the machine-wide mutex `name` (Windows: a named kernel mutex; POSIX:
// a lock file in `folder` under flock), takes it, releases it and closes it.
void mutexCycle(const std::string& folder, const std::string& name);

} // namespace bare
} // namespace bench
} // namespace tarn

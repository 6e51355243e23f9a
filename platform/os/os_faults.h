// What the two OS files share beside os.h: the hooks of the fault seam and
// of the recorder of file operations, and the unique part of temporary file
// names. Portable C++ only; internal to the utility library.
//
// The seam itself (os_seam.h, os_faults.cpp) is compiled in only by the
// build option TARN_TEST_SEAMS, which the test builds turn on. Without it the
// hooks below are inline constants, so the file operations of a shipped
// library consult nothing.
#pragma once

#include "os.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {
namespace os {

// The steps of writing a file for an atomic replacement, the read of a
// whole file (readWholeFile, once the file is open: a missing file still
// reports NOT_FOUND), and the access list that makeFolderChain gives the
// store folder it made (Windows; a fault there leaves the folder unmade), as
// the seam names them. FAULT_UNNAMED_FILE is not a failure that is reported:
// for that many createTempFile calls the file system is taken to have no
// unnamed files (POSIX), so that they name and lock the file under the
// folder's flock instead.
enum FaultStep {
    FAULT_CREATE = 0,
    FAULT_WRITE,
    FAULT_SYNC,
    FAULT_RENAME,
    FAULT_SYNC_FOLDER,
    FAULT_READ,
    FAULT_FOLDER_ACCESS,
    FAULT_UNNAMED_FILE,
    FAULT_STEP_COUNT
};

// The operations that change the file system, as the seam's recorder names
// them (os_seam.h); the last two only the test programs' recorder of system
// calls gives.
enum FileOperationKind {
    FILE_CREATED = 0,        // a new file at `path`, empty, with `mode`
    FILE_WRITTEN,            // `data` appended to the file at `path`
    FILE_SYNCED,             // the file's data and attributes made durable
    MODE_CHANGED,            // the file's or folder's mode (Windows: the grant to every account) set to `mode`
    ENTRY_RENAMED,           // the entry `path` renamed to `target`, replacing what was there
    ENTRY_RENAMED_THROUGH,   // the same, written through: on the disk once the call returned (Windows)
    ENTRY_REMOVED,           // the entry `path` (a file or a link) removed
    FOLDER_MADE,             // a new folder at `path`, with `mode`
    FOLDER_SYNCED,           // the folder's entries and attributes made durable
    FILE_DATA_SYNCED,        // the file's data made durable, not its attributes (fdatasync)
    ENTRY_LINKED             // the file at `path` also named `target`
};

namespace detail {

#if defined(TARN_TEST_SEAMS)
// True (with the error to report) when a fault is switched on for the step;
// consumes one count.
bool takeFault(FaultStep step, Error& error);
// The next name suffix a test queued for createTempFile; false when none is queued.
bool takeQueuedSuffix(std::string& suffix);
// The recorder's hooks, called by the OS files after an operation succeeded;
// they do nothing unless a test records.
void recordOperation(FileOperationKind kind, const std::string& path, const std::string& target = std::string());
void recordWrite(const std::string& path, const void* data, std::size_t length);
void recordMode(FileOperationKind kind, const std::string& path, int mode);
#else
inline bool takeFault(FaultStep, Error&) { return false; }
inline bool takeQueuedSuffix(std::string&) { return false; }
inline void recordOperation(FileOperationKind, const std::string&, const std::string& = std::string()) {}
inline void recordWrite(const std::string&, const void*, std::size_t) {}
inline void recordMode(FileOperationKind, const std::string&, int) {}
#endif

// A name part that is unique with high probability: the process id in
// decimal, "-", and 12 letters and digits mixed from the id, a process-wide
// counter and the clock value, so that names do not follow one another.
std::string uniqueSuffix(unsigned long processId, std::uint64_t clockValue);

} // namespace detail
} // namespace os
} // namespace tarn

// What the two OS files share beside os.h: the hooks of the fault seam and
// the unique part of temporary file names. Portable C++ only; internal to the
// utility library.
//
// The seam itself (os_seam.h, os_faults.cpp) is compiled in only by the
// build option TARN_TEST_SEAMS, which the test builds turn on. Without it the
// hooks below are inline constants, so the file operations of a shipped
// library consult nothing.
#pragma once

#include "os.h"

#include <cstdint>
#include <string>

namespace tarn {
namespace os {

// The steps of writing a file for an atomic replacement, the read of a
// whole file (readWholeFile, once the file is open: a missing file still
// reports NOT_FOUND), and the access list that makeFolderChain gives the
// store folder it made (Windows; a fault there leaves the folder unmade), as
// the seam names them.
enum FaultStep {
    FAULT_CREATE = 0,
    FAULT_WRITE,
    FAULT_SYNC,
    FAULT_RENAME,
    FAULT_SYNC_FOLDER,
    FAULT_READ,
    FAULT_FOLDER_ACCESS,
    FAULT_STEP_COUNT
};

namespace detail {

#if defined(TARN_TEST_SEAMS)
// True (with the error to report) when a fault is switched on for the step;
// consumes one count.
bool takeFault(FaultStep step, Error& error);
// The next name suffix a test queued for createTempFile; false when none is queued.
bool takeQueuedSuffix(std::string& suffix);
#else
inline bool takeFault(FaultStep, Error&) { return false; }
inline bool takeQueuedSuffix(std::string&) { return false; }
#endif

// A name part that is unique with high probability: the process id in
// decimal, "-", and 12 letters and digits mixed from the id, a process-wide
// counter and the clock value, so that names do not follow one another.
std::string uniqueSuffix(unsigned long processId, std::uint64_t clockValue);

} // namespace detail
} // namespace os
} // namespace tarn

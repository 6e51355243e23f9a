// The OS layer's test seam: switches that make the steps of a file's atomic
// replacement fail as the OS would, names queued for the next temporary
// files, and the recorder of the operations that change the file system.
// Compiled in only by the build option TARN_TEST_SEAMS (the test builds); the
// shipped library has none of it, and this header refuses to be included
// without it.
#pragma once

#if !defined(TARN_TEST_SEAMS)
#error "os_seam.h is the test seam: it exists only in a build configured with TARN_TEST_SEAMS=ON"
#endif

#include "os_faults.h"

#include <string>
#include <vector>

namespace tarn {
namespace os {

// Makes the next `count` calls of that step fail with `error` (INJECTED when
// OK is given), as a real OS failure would: no data of a failed write reaches
// the file. count 0 switches the step's fault off.
TARNUTIL_API void injectFault(FaultStep step, int count, Error error = INJECTED);
// Switches every fault off and drops the names queued by queueTempFileSuffixes.
TARNUTIL_API void clearFaults();

// Makes the next createTempFile attempts, in any thread, try the names prefix +
// suffix in this order before unique ones, so that a test can plant a file or
// a link at the name that will be tried.
TARNUTIL_API void queueTempFileSuffixes(const std::vector<std::string>& suffixes);

// The recorder of the operations that change the file system, so that a test
// can work out every state a disk may be left in by a power cut at any point
// of a save or a delete. Only operations that succeeded are recorded, each
// once it has returned, in the order in which they returned (every thread's);
// their kinds are FileOperationKind's (os_faults.h).
struct FileOperation {
    FileOperationKind kind = FILE_CREATED;
    std::string path;
    std::string target;
    std::string data;
    int mode = 0;   // POSIX mode bits; Windows: 0600 for a file only its owner may use, 0666 once granted to every account
};

// Starts recording, in every thread, with an empty record.
TARNUTIL_API void startRecording();
// The operations recorded since the start or the last call; recording goes on.
TARNUTIL_API std::vector<FileOperation> takeRecordedOperations();
// Stops recording and returns what was recorded since the last take.
TARNUTIL_API std::vector<FileOperation> stopRecording();

} // namespace os
} // namespace tarn

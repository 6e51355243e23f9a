// The OS layer's test seam: switches that make the steps of a file's atomic
// replacement fail as the OS would, and names queued for the next temporary
// files. Compiled in only by the build option TARN_TEST_SEAMS (the test
// builds); the shipped library has none of it, and this header refuses to be
// included without it.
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

} // namespace os
} // namespace tarn

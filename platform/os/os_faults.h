// What the two OS files share beside os.h: the fault seam's state, the
// recorder of file operations and the unique part of temporary file names.
// Portable C++ only; internal to the utility library.
#pragma once

#include "os.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {
namespace os {
namespace detail {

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
// A name part that is unique with high probability: the process id in
// decimal, "-", and 12 letters and digits mixed from the id, a process-wide
// counter and the clock value, so that names do not follow one another.
std::string uniqueSuffix(unsigned long processId, std::uint64_t clockValue);

} // namespace detail
} // namespace os
} // namespace tarn

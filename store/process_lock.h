// The in-process lock of the library. It serialises, within one process, every
// exported store function and every engine operation with the clean-up timer.
// It is always taken before the named mutex "CascadeMutex", never after, and
// is recursive so that an engine operation may run others inside it.
#pragma once

#include <mutex>

namespace tarn {

std::recursive_mutex& processLock();

} // namespace tarn

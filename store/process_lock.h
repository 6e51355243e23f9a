// The in-process lock of the library. It serialises, within one process, every
// exported store function and every engine operation with the clean-up timer.
//
// The library's one lock order: the named mutex "CascadeMutex" first, then
// this lock, then anything finer (the utility library's own locks). A host
// holds "CascadeMutex" around store calls, which take this lock inside; the
// engine takes "CascadeMutex" and then this lock. Nothing waits for
// "CascadeMutex" while holding this lock.
//
// It is recursive, so that an engine operation may run others inside it, and
// it survives a fork: the forking thread takes it before the fork (so no other
// thread holds it then, in the middle of a change), and the child gets it
// afresh, unlocked, whatever the parent held.
#pragma once

#include <mutex>

namespace tarn {

std::recursive_mutex& processLock();

} // namespace tarn

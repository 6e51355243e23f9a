#include "process_lock.h"

#include "store_cache.h"

#include <os/os.h>

#include <new>

namespace tarn {

namespace {

std::recursive_mutex* gLock = nullptr;

void lockForFork() { gLock->lock(); }
void unlockAfterFork() { gLock->unlock(); }

// A recursive mutex cannot be unlocked in the child: it belongs to the
// parent's thread, which the child does not have (the child's thread has
// another id). The child gets a new, unlocked one in its place.
void renewInChild()
{
    new (gLock) std::recursive_mutex();
    // The cache belongs to the process that filled it; nothing else was
    // between the parent's prepare and this (it holds the process lock).
    StoreCache::instance().forgetInChild();
}

} // namespace

std::recursive_mutex& processLock()
{
    static std::recursive_mutex* lock = [] {
        // Never destroyed: the clean-up timer may still run while statics are torn down at exit.
        gLock = new std::recursive_mutex();
        // Outer: the utility library's locks are taken under this one.
        os::atFork(lockForFork, unlockAfterFork, renewInChild, true);
        return gLock;
    }();
    return *lock;
}

namespace {
// Made when the library is loaded, before any of its operations runs, so
// that no fork can fall between the lock's first use and its registration.
const bool gMadeAtLoad = (processLock(), true);
} // namespace

} // namespace tarn

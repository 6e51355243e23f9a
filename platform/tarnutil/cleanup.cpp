// The exit-time clean-up: a registry run by one std::atexit hook, last
// registration first. The timers are stopped before the first clean-up, so
// that no timer callback runs on an object a clean-up has deleted.
#include "cleanup.h"

#include "timer_service.h"
#include "../os/os.h"
#include "../os/process_wide.h"

#include <cstdlib>
#include <mutex>
#include <vector>

CTarnUtilCleanup::~CTarnUtilCleanup() {}

namespace {

struct Registration {
    CTarnUtilCleanup* object;
    void* arg;
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> entries;
    bool hookInstalled = false;
};

// Never destroyed: it is used while the process exits.
Registry& registry() { return tarn::os::ProcessWide<Registry>::get(); }

void runCleanups()
{
    tarn::quiesceTimersForExit();
    Registry& all = registry();
    // One at a time, outside the lock: a clean-up may register another, which
    // then runs too, before the older ones.
    for (;;) {
        Registration next;
        {
            // After the OS ended the other threads (Windows), one of them may
            // have died holding the lock; it would never be released.
            std::unique_lock<std::mutex> guard(all.mutex, std::defer_lock);
            if (tarn::os::otherThreadsEndedForExit()) {
                if (!guard.try_lock()) return;
            } else {
                guard.lock();
            }
            if (all.entries.empty()) {
                // A registration made later in the exit installs the hook again.
                all.hookInstalled = false;
                return;
            }
            next = all.entries.back();
            all.entries.pop_back();
        }
        try {
            next.object->cleanup(next.arg);
        } catch (...) {
            // The other clean-ups still run.
        }
    }
}

} // namespace

void CTarnUtilObjectManager::at_exit(CTarnUtilCleanup* object, void* arg)
{
    if (object == nullptr) return;
    Registry& all = registry();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.entries.push_back(Registration{object, arg});
    if (!all.hookInstalled && std::atexit(runCleanups) == 0) all.hookInstalled = true;
}

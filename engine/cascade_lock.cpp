#include "cascade_lock.h"

#include "process_lock.h"

#include <atomic>
#include <chrono>

#if defined(TARN_TEST_SEAMS)
#include <tarnutil/timer_seam.h>
#endif

namespace tarn {
namespace engine {

const char* const CASCADE_MUTEX_NAME = "CascadeMutex";

namespace {

// How long one turn of a wait that can be given up lasts: fifty timer units
// (shorter in the test builds), at most a second, so a second in the shipped
// library. Within a turn the waiter keeps its place in the mutex's queue, and
// a turn much longer than the wait that aligned clean-up timers cause keeps
// the clean-up's wait in order with the others, without a second attempt;
// giving up waits at most one turn.
int turnMs()
{
#if defined(TARN_TEST_SEAMS)
    const long long turn = 50LL * tarn::seam::timerUnitMs();
    return turn < 1000 ? static_cast<int>(turn) : 1000;
#else
    return 1000;
#endif
}

const int kLockWaitBoundMs = 60 * 1000;

#if defined(TARN_TEST_SEAMS)
std::atomic<int> gLockWaitBoundMs{0};
#endif

// The engine's locks held by this thread, counted over the nested operations.
thread_local int tEngineLockDepth = 0;

#if defined(TARN_TEST_SEAMS)
const int kKeptWaits = 4096;
std::atomic<long long> gWaitsUs[kKeptWaits];
std::atomic<unsigned> gWaitCount{0};

void noteWait(std::chrono::steady_clock::time_point start)
{
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    gWaitsUs[gWaitCount++ % kKeptWaits].store(us);
}
#endif

} // namespace

int lockWaitBoundMs()
{
#if defined(TARN_TEST_SEAMS)
    const int bound = gLockWaitBoundMs.load();
    if (bound > 0) return bound;
#endif
    return kLockWaitBoundMs;
}

#if defined(TARN_TEST_SEAMS)
void setLockWaitBoundMs(int milliseconds) { gLockWaitBoundMs.store(milliseconds > 0 ? milliseconds : 0); }
#endif

bool CascadeLock::openMachineWide()
{
    if (!mMutex.open(mName)) return false;
    // A mutex of this logon session only keeps out no process of another
    // (a service, another user's desktop): it is no lock for the store.
    return mMutex.isMachineWide();
}

CascadeLock::CascadeLock(const TStr& name) : mName(name)
{
    // A lock that could not be had is not held (failed()), and the
    // destructor then only closes the mutex.
    if (openMachineWide()) mMutex.lock(lockWaitBoundMs());
}

CascadeLock::CascadeLock(const TStr& name, const std::function<bool()>& giveUp) : mName(name)
{
#if defined(TARN_TEST_SEAMS)
    const auto start = std::chrono::steady_clock::now();
#endif
    if (!openMachineWide()) return;
    const int turn = turnMs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitBoundMs());
    while (!mMutex.lock(turn)) {
        if (giveUp()) {
            mAbandoned = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
    }
#if defined(TARN_TEST_SEAMS)
    noteWait(start);
#endif
}

#if defined(TARN_TEST_SEAMS)
std::vector<long long> givableWaitsUs()
{
    const unsigned count = gWaitCount.load();
    std::vector<long long> waits;
    for (unsigned i = 0; i < count && i < static_cast<unsigned>(kKeptWaits); ++i) waits.push_back(gWaitsUs[i].load());
    return waits;
}
#endif

EngineLock::EngineLock() : mOutermost(tEngineLockDepth == 0)
{
    if (mOutermost) {
        mCascade.emplace(CASCADE_MUTEX_NAME);
        keepOrFail();
        if (!mTaken) return;
    }
    takeProcessLock();
}

EngineLock::EngineLock(const std::function<bool()>& giveUp) : mOutermost(tEngineLockDepth == 0)
{
    if (mOutermost) {
        mCascade.emplace(CASCADE_MUTEX_NAME, giveUp);
        keepOrFail();
        if (!mTaken) return;
    }
    takeProcessLock();
}

void EngineLock::keepOrFail()
{
    if (!mCascade->failed()) return;
    mCascade.reset();
    mTaken = false;
}

void EngineLock::takeProcessLock()
{
    if (mOutermost) mInProcess = std::unique_lock<std::recursive_mutex>(processLock());
    ++tEngineLockDepth;
}

EngineLock::~EngineLock()
{
    if (!mTaken) return;
    --tEngineLockDepth;
    // Members go in reverse order: the process lock first, then "CascadeMutex".
}

} // namespace engine
} // namespace tarn

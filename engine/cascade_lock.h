// CascadeLock: the scoped holder of the machine-wide mutex that serialises the
// engine's table operations across processes; EngineLock: the engine's two
// locks, taken in the library's one order.
#pragma once

#include <tarnutil/tarn_mutex.h>
#include <tarnutil/tstr.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tarn {
namespace engine {

// The one mutex name the engine uses.
extern const char* const CASCADE_MUTEX_NAME;  // "CascadeMutex"

class CascadeLock {
public:
    // Opens the named mutex and waits for it without limit. When the mutex
    // cannot be opened no lock is taken and the caller proceeds without it.
    explicit CascadeLock(const TStr& name);
    // The same, but waits in turns of fifty timer units (at most a second) and
    // gives up once giveUp() returns true, asked after every turn in which
    // the mutex could not be had.
    CascadeLock(const TStr& name, const std::function<bool()>& giveUp);
    // The mutex, held or not, is released and closed with the object.

    // True when the wait was given up: the mutex is not held, and the caller
    // must not go on as if it were.
    bool abandoned() const { return mAbandoned; }

private:
    CascadeLock(const CascadeLock&) = delete;
    CascadeLock& operator=(const CascadeLock&) = delete;

    TStr mName;
    TarnMutex mMutex;
    bool mAbandoned = false;
};

#if defined(TARN_TEST_SEAMS)
// Test seam: the waits for "CascadeMutex" that could be given up (the
// clean-up timer's), each from the start of the wait until the mutex was held
// or the wait given up, in microseconds: the last 4096 of this process, in
// no particular order.
#define TARN_HAS_CLEANUP_WAIT_SEAM 1
std::vector<long long> givableWaitsUs();
#endif

// "CascadeMutex", then the process lock (tarn::processLock()): the order in
// which a host holds them around store calls, and the only order in which
// the library takes them. A thread takes them once: an operation that runs
// inside another of the same thread (the clean-up inside IsCheckedOut, the
// updates inside the clean-up) finds them held and takes nothing, so that
// "CascadeMutex" is never asked for twice by one thread (on POSIX a second
// holder in one thread would wait for the first for ever).
class EngineLock {
public:
    EngineLock();
    // Waits for "CascadeMutex" as CascadeLock(name, giveUp) does; when the
    // wait is given up, taken() is false and neither lock is held.
    explicit EngineLock(const std::function<bool()>& giveUp);
    ~EngineLock();

    bool taken() const { return mTaken; }
    // Releases "CascadeMutex" before the process lock, which stays until the
    // end of the scope. Nothing after it in this thread may take the engine's
    // locks again before the scope ends.
    void releaseCascadeMutex() { mCascade.reset(); }

private:
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    void takeProcessLock();

    bool mOutermost;
    bool mTaken = true;
    std::optional<CascadeLock> mCascade;
    std::unique_lock<std::recursive_mutex> mInProcess;
};

} // namespace engine
} // namespace tarn

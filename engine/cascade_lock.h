// CascadeLock: the scoped holder of the machine-wide mutex that serialises the
// engine's table operations across processes; EngineLock: the engine's two
// locks, taken in the library's one order.
#pragma once

#include <tarncascade/status.h>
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

// How long a host's operation waits for "CascadeMutex" before it fails with
// CASCADE_LOCK_FAILED, writing nothing: a minute, far beyond every hold the
// library makes (one load and save of the largest store) and the holds a
// host makes around store calls.
int lockWaitBoundMs();

class CascadeLock {
public:
    // Opens the named mutex and waits for it up to lockWaitBoundMs(). The
    // lock is not had (failed()) when the mutex cannot be opened, when it
    // excludes only this logon session's processes (Windows, where the
    // machine-wide name is taken by another object), or when the wait ends.
    explicit CascadeLock(const TStr& name);
    // The same, but waits in turns of fifty timer units (at most a second) and
    // gives up once giveUp() returns true, asked after every turn in which
    // the mutex could not be had.
    CascadeLock(const TStr& name, const std::function<bool()>& giveUp);
    // The mutex, held or not, is released and closed with the object.

    // True when the wait was given up: the mutex is not held, and the caller
    // must not go on as if it were.
    bool abandoned() const { return mAbandoned; }
    // True when the mutex is not held for any reason: the caller writes
    // nothing and reports CASCADE_LOCK_FAILED (or, when abandoned, nothing).
    bool failed() const { return !mMutex.isHeld(); }

private:
    CascadeLock(const CascadeLock&) = delete;
    CascadeLock& operator=(const CascadeLock&) = delete;

    // Opens the mutex when it excludes every process of the machine.
    bool openMachineWide();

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
// Test seam: makes lockWaitBoundMs() `milliseconds` for the waits that start
// from now on, in every thread; anything but a positive value restores the minute.
#define TARN_HAS_LOCK_BOUND_SEAM 1
void setLockWaitBoundMs(int milliseconds);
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
    // Waits for "CascadeMutex" as CascadeLock(name, giveUp) does.
    explicit EngineLock(const std::function<bool()>& giveUp);
    ~EngineLock();

    // False when "CascadeMutex" could not be had (see CascadeLock): neither
    // lock is held, and the operation returns status() writing nothing.
    bool taken() const { return mTaken; }
    // CASCADE_LOCK_FAILED when not taken, else CASCADE_SUCCESS.
    tarnCASCADESTATUS status() const { return mTaken ? CASCADE_SUCCESS : CASCADE_LOCK_FAILED; }
    // Releases "CascadeMutex" before the process lock, which stays until the
    // end of the scope. Nothing after it in this thread may take the engine's
    // locks again before the scope ends.
    void releaseCascadeMutex() { mCascade.reset(); }

private:
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    void takeProcessLock();
    // Keeps the outermost "CascadeMutex" if it is held, else fails the lock.
    void keepOrFail();

    bool mOutermost;
    bool mTaken = true;
    std::optional<CascadeLock> mCascade;
    std::unique_lock<std::recursive_mutex> mInProcess;
};

} // namespace engine
} // namespace tarn

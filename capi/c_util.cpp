// The C interface's cascade engine: a handle owns one CTarnCascadeUtil, and
// each function checks the handle and the arguments, then calls the member of
// the same operation. A handle's timer is the C interface's own: it is
// registered with the timer service directly, so that a registration that
// fails is seen and reported, and so that its removal can wait for a run of
// the callback that the handle's lifetime covers.
#include <tarncascade/c.h>

#include "c_support.h"
#include "expiry.h"

#include <tarncascade/cascade_util.h>
#include <os/os.h>
#include <tarnutil/ttimer.h>
#if defined(TARN_TEST_SEAMS)
#include <tarnutil/timer_seam.h>
#endif

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

// Gives C programs the cascade engine through an opaque handle. A handle comes from the create
// call, which records its address in the registry, and ends with the destroy call, which removes
// it there before the object is deleted. In between, a call looks the address up, checks its
// arguments, copies text into TStr and hands it to the engine; results come back as a status and
// through output arguments, which are reset before the checks. An expiry takes another path: it
// reaches the engine through a value kept for the calling thread. The lookup does not keep the
// object alive, so a host must let calls on a handle return before it destroys that handle.
static_assert(TARNCASCADE_CASCADING_TIMEOUT == CTarnCascadeUtil::CASCADING_TIMEOUT &&
                  TARNCASCADE_CLEANUP_TIMEOUT == CTarnCascadeUtil::CLEANUP_TIMEOUT &&
                  TARNCASCADE_MAX_USERNAME_LENGTH == CTarnCascadeUtil::MAX_USERNAME_LENGTH &&
                  TARNCASCADE_MAX_NUMBER_OF_CASCADING_GROUPS == CTarnCascadeUtil::MAX_NUMBER_OF_CASCADING_GROUPS,
              "the C constants are the engine's");
// tarncascade_util_generate_candidates compares the host's int with the C constants and then casts
// it straight to RequestType, which is right only while both sets have equal values.
static_assert(static_cast<int>(TARNCASCADE_REQUEST_CANDIDATES) == REQUEST_CANDIDATES &&
                  static_cast<int>(TARNCASCADE_REQUEST_HELD_CANDIDATES) == REQUEST_HELD_CANDIDATES,
              "the C requests are the engine's");

// The object behind tarncascade_util, and what keeps it alive. It is
// deleted when its last reference goes: the registry holds one while the
// handle is live, every call that uses the handle one until it returns, and
// every run of its timer callback one. So tarncascade_util_destroy makes the
// handle invalid at once, and a call still inside (a remove_timer waiting
// for the callback that destroys the handle, say) finishes on a whole object.
struct tarncascade_util {
    CTarnCascadeUtil engine;
    std::atomic<long> references{1};
    std::atomic<bool> destroyed{false};

    // The timer: its id (0: none) and the host's callback, set together
    // and cleared together under timerLock; the runs of the callback in
    // progress, whose end runEnded signals; the process they belong to.
    std::mutex timerLock;
    std::condition_variable runEnded;
    int timerId = 0;
    tarncascade_timer_callback timerCallback = nullptr;
    void* timerArg = nullptr;
    int runs = 0;
    unsigned long timerProcess = tarn::os::currentProcessId();
};

namespace {

using tarn::capi::guarded;
using tarn::capi::isText;

// The handle whose timer callback this thread is running, if any.
thread_local const tarncascade_util* tRunningCallbackOf = nullptr;

void retain(const void* handle)
{
    static_cast<tarncascade_util*>(const_cast<void*>(handle))->references.fetch_add(1, std::memory_order_relaxed);
}

void release(tarncascade_util* util) noexcept
{
    if (util->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete util;
}

// A call's use of a handle: holds a reference to it from the check on, so
// that the object outlives the call whatever another thread destroys.
class HandleUse {
public:
    explicit HandleUse(const tarncascade_util* util)
        : mUtil(tarn::capi::retainLiveHandle(util, tarn::capi::UTIL_HANDLE, retain) ? const_cast<tarncascade_util*>(util)
                                                                                      : nullptr)
    {
    }
    ~HandleUse()
    {
        if (mUtil) release(mUtil);
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    // False when the handle was not live: the call gives TARNCASCADE_INVALID_HANDLE.
    explicit operator bool() const { return mUtil != nullptr; }
    tarncascade_util* operator->() const { return mUtil; }
    tarncascade_util* get() const { return mUtil; }

private:
    tarncascade_util* mUtil;
};

// A child made by fork inherits the handle but neither its timer nor the
// runs of its callback in progress (the child starts without timers): it
// starts without both. The caller holds timerLock.
void forgetTimerOfParent(tarncascade_util* util)
{
    const unsigned long self = tarn::os::currentProcessId();
    if (util->timerProcess == self) return;
    util->timerProcess = self;
    util->timerId = 0;
    util->timerCallback = nullptr;
    util->timerArg = nullptr;
    util->runs = 0;
    // The parent's waiters on it do not exist here; made anew, as the timer
    // service makes its own in a child.
    new (&util->runEnded) std::condition_variable();
}

// The timer callback of every handle's timer (arg is the handle): calls the
// host's callback unless the timer is being removed. The run holds a
// reference, so the handle lives until the run ends, also when the callback
// destroys it; a remover that is not this run waits for the run's end.
int runHostTimer(void* arg)
{
    tarncascade_util* util = static_cast<tarncascade_util*>(arg);
    // Alive here: whoever would drop the last reference first removes this
    // timer, which waits for a run that has begun (or is this run itself).
    retain(util);
    tarncascade_timer_callback callback;
    void* hostArg;
    {
        std::lock_guard<std::mutex> hold(util->timerLock);
        callback = util->timerCallback;
        hostArg = util->timerArg;
        if (callback) ++util->runs;
    }
    if (callback) {
        const tarncascade_util* const outer = tRunningCallbackOf;
        tRunningCallbackOf = util;
        try {
            callback(hostArg);
        } catch (...) {
            // A host's C++ callback must not throw; if it does, the run ends here.
        }
        tRunningCallbackOf = outer;
        {
            std::lock_guard<std::mutex> hold(util->timerLock);
            --util->runs;
        }
        util->runEnded.notify_all();
    }
    release(util);
    return 0;
}

// Removes the handle's timer, if any, and waits until no run of its
// callback is in progress, unless called from such a run. TTimer::remove is
// called without timerLock: it waits for a run that has begun, and the run
// takes timerLock.
void stopTimer(tarncascade_util* util)
{
    int id;
    {
        std::lock_guard<std::mutex> hold(util->timerLock);
        forgetTimerOfParent(util);
        id = util->timerId;
        util->timerId = 0;
        util->timerCallback = nullptr;
        util->timerArg = nullptr;
    }
    if (id != 0) TTimer::remove(id);
    if (tRunningCallbackOf == util) return;
    std::unique_lock<std::mutex> hold(util->timerLock);
    util->runEnded.wait(hold, [util] { return util->runs == 0; });
}

// The engine's form of a C expiry: no structure for TARNCASCADE_NOW, and the
// count itself handed over through GivenExpiry otherwise.
template <class Update>
tarnCASCADESTATUS withExpiry(int64_t expiry, Update update)
{
    if (expiry == TARNCASCADE_NOW) return update();
    // The given value holds only while this object exists, so update must run before the scope
    // ends. The engine is then passed a null expiry and takes the count from here: for 1000 it
    // stores the text "1000" instead of the current time.
    tarn::engine::GivenExpiry given(expiry);
    return update();
}

// A checkout or a check-in of feature ":" version.
tarncascade_status updateCheckout(tarncascade_util* handle, RequestType type, const char* feature, const char* version)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature) || !isText(version)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] { return util->engine.UpdateCheckoutsTable(type, TStr(feature), TStr(version)); });
}

} // namespace

extern "C" {

tarncascade_status TARNCASCADE_CALL tarncascade_util_create(tarncascade_util** util)
{
    if (!util) return TARNCASCADE_INVALID_ARGUMENT;
    *util = nullptr;
    return guarded([&] {
        // Owns the object until it is registered: if registerHandle throws, the object is freed
        // and the host's pointer stays null.
        std::unique_ptr<tarncascade_util> made(new tarncascade_util());
        tarn::capi::registerHandle(made.get(), tarn::capi::UTIL_HANDLE);
        *util = made.release();
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_destroy(tarncascade_util* util)
{
    return guarded([&] {
        if (!util || !tarn::capi::unregisterHandle(util, tarn::capi::UTIL_HANDLE)) return TARNCASCADE_INVALID_HANDLE;
        // The registry's reference is this call's now; calls still inside
        // hold theirs, and the last one out deletes the object.
        util->destroyed.store(true);
        stopTimer(util);
        release(util);
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_get_timeout(const tarncascade_util* handle, int* timeout)
{
    if (timeout) *timeout = 0;
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!timeout) return TARNCASCADE_INVALID_ARGUMENT;
    *timeout = util->engine.getTimeout();
    return TARNCASCADE_SUCCESS;
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_set_timeout(tarncascade_util* handle, int timeout)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    util->engine.setTimeout(timeout);
    return TARNCASCADE_SUCCESS;
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_add_timer(tarncascade_util* handle,
                                                               tarncascade_timer_callback callback, void* arg)
{
    const HandleUse util(handle);
#if defined(TARN_TEST_SEAMS)
    tarn::seam::timerAddPause(tarn::seam::TIMER_ADD_HANDLE_CHECKED);
#endif
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!callback) return TARNCASCADE_INVALID_ARGUMENT;
    const tarncascade_status status = guarded([&] {
        std::lock_guard<std::mutex> hold(util->timerLock);
        // A destroy that came after the handle's check has stopped the
        // timers already, or waits for timerLock to stop them: in the first
        // case nothing may be registered any more, in the second the timer
        // registered here is removed by it.
        if (util->destroyed.load()) return TARNCASCADE_INVALID_HANDLE;
        forgetTimerOfParent(util.get());
        if (util->timerId != 0) return TARNCASCADE_SUCCESS;
        const int period = util->engine.getTimeout();
        // The timer service registers nothing for a period below one unit.
        if (period < 1) return TARNCASCADE_INVALID_ARGUMENT;
        // Registered under timerLock: a run that starts at once waits for
        // the callback to be in place. The timer thread never holds what
        // TTimer::add waits for while it runs a callback.
        const int id = TTimer::add(period, runHostTimer, util.get(), true);
        if (id == 0) return TARNCASCADE_INTERNAL_ERROR;
        util->timerId = id;
        util->timerCallback = callback;
        util->timerArg = arg;
        return TARNCASCADE_SUCCESS;
    });
#if defined(TARN_TEST_SEAMS)
    tarn::seam::timerAddPause(tarn::seam::TIMER_ADD_REGISTERED);
#endif
    return status;
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_remove_timer(tarncascade_util* handle)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] {
        stopTimer(util.get());
        // Checked again after the wait: the callback, or another thread,
        // may have destroyed the handle meanwhile.
        return util->destroyed.load() ? TARNCASCADE_INVALID_HANDLE : TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_checkout(tarncascade_util* util, const char* feature,
                                                              const char* version)
{
    return updateCheckout(util, REQUEST_CHECKOUT, feature, version);
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_checkin(tarncascade_util* util, const char* feature,
                                                             const char* version)
{
    return updateCheckout(util, REQUEST_CHECKIN, feature, version);
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_checkouts(tarncascade_util* handle)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] { return util->engine.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, TStr(), TStr()); });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_borrow(tarncascade_util* handle, const char* feature,
                                                            int64_t expiry)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        return withExpiry(expiry, [&] { return util->engine.UpdateBorrowedTable(REQUEST_BORROW, TStr(feature), nullptr); });
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_return(tarncascade_util* handle, const char* feature)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] { return util->engine.UpdateBorrowedTable(REQUEST_RETURN, TStr(feature), nullptr); });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_borrowed(tarncascade_util* handle, int64_t before)
{
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] {
        return withExpiry(before, [&] { return util->engine.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, TStr(), nullptr); });
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_is_checked_out(tarncascade_util* handle, const char* feature,
                                                                    const char* version, int* is_checked_out)
{
    if (is_checked_out) *is_checked_out = 0;
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature) || !isText(version) || !is_checked_out) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        bool held = false;
        const tarnCASCADESTATUS status = util->engine.IsCheckedOut(TStr(feature), held, TStr(version));
        *is_checked_out = held ? 1 : 0;
        return status;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_generate_candidates(tarncascade_util* handle, int request,
                                                                         const char* feature, const char* version,
                                                                         const char* group, char* candidates,
                                                                         size_t size, size_t* length)
{
    if (length) *length = 0;
    if (size > 0 && candidates) candidates[0] = '\0';
    const HandleUse util(handle);
    if (!util) return TARNCASCADE_INVALID_HANDLE;
    if ((request != TARNCASCADE_REQUEST_CANDIDATES && request != TARNCASCADE_REQUEST_HELD_CANDIDATES) ||
        !isText(feature) || !isText(version) || !isText(group) || !tarn::capi::isBuffer(candidates, size))
        return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        TStr result;
        const tarnCASCADESTATUS status = util->engine.GenerateCandidates(static_cast<RequestType>(request), TStr(feature),
                                                                   TStr(version), TStr(group), result);
        return tarn::capi::deliverText(status, result, candidates, size, length);
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_user_name(char* name, size_t size, size_t* length)
{
    if (length) *length = 0;
    if (!tarn::capi::isBuffer(name, size)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        TStr user;
        const tarnCASCADESTATUS status = CTarnCascadeUtil::userName(user);
        return tarn::capi::deliverText(status, user, name, size, length);
    });
}

} // extern "C"

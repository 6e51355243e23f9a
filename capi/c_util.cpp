// The C interface's cascade engine: a handle owns one CTarnCascadeUtil, and
// each function checks the handle and the arguments, then calls the member of
// the same operation.
#include <tarncascade/c.h>

#include "c_support.h"
#include "expiry.h"

#include <tarncascade/cascade_util.h>

#include <memory>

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

// The object behind tarncascade_util. The timer's callback and argument
// are set only while no timer is registered, and read by the timer thread
// only while one is.
struct tarncascade_util {
    CTarnCascadeUtil engine;
    // Doubles as the sign that a timer is registered: non-null makes a second add return at once,
    // and null lets the next add go ahead.
    tarncascade_timer_callback timerCallback = nullptr;
    void* timerArg = nullptr;
};

namespace {

using tarn::capi::guarded;
using tarn::capi::isText;

// Compares the address with the registry without reading the object, so null, an already destroyed
// handle or a handle of the other kind gives false.
bool isLive(const tarncascade_util* util) { return tarn::capi::isLiveHandle(util, tarn::capi::UTIL_HANDLE); }

// The engine's timer callback for every handle's timer: reads the host's
// callback before calling it, so that a callback which destroys its own
// handle leaves nothing to read afterwards.
int runHostTimer(void* arg)
{
    const tarncascade_util* util = static_cast<const tarncascade_util*>(arg);
    const tarncascade_timer_callback callback = util->timerCallback;
    void* const hostArg = util->timerArg;
    // The host's callback may be C++ and throw; the exception stops here and the engine's timer
    // receives 0.
    try {
        return callback(hostArg);
    } catch (...) {
        return 0;
    }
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
tarncascade_status updateCheckout(tarncascade_util* util, RequestType type, const char* feature, const char* version)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    // Empty strings pass; null and malformed UTF-8 do not.
    if (!isText(feature) || !isText(version)) return TARNCASCADE_INVALID_ARGUMENT;
    // The TStr copies are made inside the guard, so that an exception thrown while making them
    // also becomes a status.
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
        // Unregistering comes first, so of two destroy calls on one handle only one goes on to
        // delete it; the other gets TARNCASCADE_INVALID_HANDLE, as do later calls on the handle.
        if (!util || !tarn::capi::unregisterHandle(util, tarn::capi::UTIL_HANDLE)) return TARNCASCADE_INVALID_HANDLE;
        // The C++ destructor leaves the object's own timer running; a C host
        // would have no way left to stop it.
        util->engine.removeTimer();
        delete util;
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_get_timeout(const tarncascade_util* util, int* timeout)
{
    // Cleared before the handle is checked, so a failed call leaves 0 rather than an unset value.
    if (timeout) *timeout = 0;
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if (!timeout) return TARNCASCADE_INVALID_ARGUMENT;
    *timeout = util->engine.getTimeout();
    return TARNCASCADE_SUCCESS;
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_set_timeout(tarncascade_util* util, int timeout)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    // No range check here: the period is tested when tarncascade_util_add_timer reads it back.
    util->engine.setTimeout(timeout);
    return TARNCASCADE_SUCCESS;
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_add_timer(tarncascade_util* util,
                                                               tarncascade_timer_callback callback, void* arg)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if (!callback) return TARNCASCADE_INVALID_ARGUMENT;
    // The first callback and argument stay in force and the new ones are ignored; to change them,
    // the host removes the timer first.
    if (util->timerCallback) return TARNCASCADE_SUCCESS;
    // The engine registers nothing for a period below one unit.
    if (util->engine.getTimeout() < 1) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // Both fields are set before the engine starts the timer, because the timer thread may
        // read them as soon as it runs.
        util->timerCallback = callback;
        util->timerArg = arg;
        try {
            util->engine.addTimer(runHostTimer, util);
        } catch (...) {
            // Without this reset the handle would look as if it had a timer, and later adds would
            // report success without registering one.
            util->timerCallback = nullptr;
            util->timerArg = nullptr;
            throw;
        }
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_remove_timer(tarncascade_util* util)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] {
        // The engine's timer goes before the fields are cleared; the other way round, runHostTimer
        // could find a null callback.
        util->engine.removeTimer();
        util->timerCallback = nullptr;
        util->timerArg = nullptr;
        return TARNCASCADE_SUCCESS;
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

tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_checkouts(tarncascade_util* util)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] { return util->engine.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, TStr(), TStr()); });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_borrow(tarncascade_util* util, const char* feature,
                                                            int64_t expiry)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        return withExpiry(expiry, [&] { return util->engine.UpdateBorrowedTable(REQUEST_BORROW, TStr(feature), nullptr); });
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_return(tarncascade_util* util, const char* feature)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // The null expiry plays no part in a return, so no GivenExpiry is set up.
        return util->engine.UpdateBorrowedTable(REQUEST_RETURN, TStr(feature), nullptr);
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_borrowed(tarncascade_util* util, int64_t before)
{
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    return guarded([&] {
        // The limit itself is kept: with before at 1000, a borrow stored as "999" goes and one
        // stored as "1000" stays.
        return withExpiry(before, [&] { return util->engine.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, TStr(), nullptr); });
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_is_checked_out(tarncascade_util* util, const char* feature,
                                                                    const char* version, int* is_checked_out)
{
    if (is_checked_out) *is_checked_out = 0;
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if (!isText(feature) || !isText(version) || !is_checked_out) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // The engine reports through a bool reference, the C interface through an int. An empty
        // version matches by feature name alone: with "Pro:1" held, feature "Pro" gives 1 for
        // version "" and 0 for version "2".
        bool held = false;
        const tarnCASCADESTATUS status = util->engine.IsCheckedOut(TStr(feature), held, TStr(version));
        *is_checked_out = held ? 1 : 0;
        return status;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_util_generate_candidates(tarncascade_util* util, int request,
                                                                         const char* feature, const char* version,
                                                                         const char* group, char* candidates,
                                                                         size_t size, size_t* length)
{
    if (length) *length = 0;
    // Runs before isBuffer has judged the pair, hence its own test for a null buffer with a size
    // above 0.
    if (size > 0 && candidates) candidates[0] = '\0';
    if (!isLive(util)) return TARNCASCADE_INVALID_HANDLE;
    if ((request != TARNCASCADE_REQUEST_CANDIDATES && request != TARNCASCADE_REQUEST_HELD_CANDIDATES) ||
        !isText(feature) || !isText(version) || !isText(group) || !tarn::capi::isBuffer(candidates, size))
        return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // Starts empty because the engine appends to the text it is given.
        TStr result;
        const tarnCASCADESTATUS status = util->engine.GenerateCandidates(static_cast<RequestType>(request), TStr(feature),
                                                                   TStr(version), TStr(group), result);
        // The length excludes the terminator. A result of "Pro:1;Basic:1;Suite:1" has 21
        // characters and needs a size of 22; with 21 the host gets an empty text, length 21 and
        // TARNCASCADE_BUFFER_TOO_SMALL. A null buffer with size 0 therefore asks for the length.
        return tarn::capi::deliverText(status, result, candidates, size, length);
    });
}

} // extern "C"

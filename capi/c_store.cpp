// The C interface's statuses, version, store folder, store functions and
// store lock: each checks its arguments, calls the C++ function of the same
// operation and hands its results back by the C interface's rules.
#include <tarncascade/c.h>

#include "c_support.h"
#include "cascade_lock.h"

#include <tarncascade/status_names.h>
#include <tarncascade/store_api.h>
#include <tarnutil/file_location.h>
#include <tarnutil/tarn_mutex.h>

#include <map>
#include <memory>
#include <string>

using tarn::capi::guarded;
using tarn::capi::isText;

namespace {
// Both arguments are taken as int, so constants declared in two separate headers compare by number
// alone, whatever types they have there.
constexpr bool same(int a, int b) { return a == b; }
} // namespace

static_assert(same(TARNCASCADE_SUCCESS, CASCADE_SUCCESS) &&
              same(TARNCASCADE_FILE_UNAVAILABLE, CASCADE_FILE_UNAVAILABLE) &&
              same(TARNCASCADE_ELEMENT_MISSING, CASCADE_ELEMENT_MISSING) &&
              same(TARNCASCADE_PARSE_ERROR, CASCADE_PARSE_ERROR) &&
              same(TARNCASCADE_WRITE_ERROR, CASCADE_WRITE_ERROR) &&
              same(TARNCASCADE_OPEN_ERROR, CASCADE_OPEN_ERROR) &&
              same(TARNCASCADE_NO_ROOT, CASCADE_NO_ROOT) &&
              same(TARNCASCADE_USER_NOT_FOUND, CASCADE_USER_NOT_FOUND) &&
              same(TARNCASCADE_NO_BORROW_LIST, CASCADE_NO_BORROW_LIST) &&
              same(TARNCASCADE_BORROW_NOT_FOUND, CASCADE_BORROW_NOT_FOUND) &&
              same(TARNCASCADE_BORROW_NOT_REMOVED, CASCADE_BORROW_NOT_REMOVED) &&
              same(TARNCASCADE_NO_CHECKOUT_LIST, CASCADE_NO_CHECKOUT_LIST) &&
              same(TARNCASCADE_CHECKOUT_NOT_FOUND, CASCADE_CHECKOUT_NOT_FOUND) &&
              same(TARNCASCADE_CHECKOUT_NOT_REMOVED, CASCADE_CHECKOUT_NOT_REMOVED) &&
              same(TARNCASCADE_NOT_BORROWED, CASCADE_NOT_BORROWED) &&
              same(TARNCASCADE_LOCK_FAILED, CASCADE_LOCK_FAILED),
              "the C statuses carry the numbers of tarnCASCADESTATUS");

// The holder behind tarncascade_store_lock.
struct tarncascade_store_lock {
    // Held from a successful acquire until tarncascade_store_lock_release, which releases it
    // before deleting the holder.
    TarnMutex mutex;
};

namespace {

// The statuses of the store and the engine; a number that is none of them
// is never cast to tarnCASCADESTATUS.
bool isEngineStatus(int status)
{
    switch (status) {
    case CASCADE_SUCCESS:
    case CASCADE_FILE_UNAVAILABLE:
    case CASCADE_ELEMENT_MISSING:
    case CASCADE_PARSE_ERROR:
    case CASCADE_WRITE_ERROR:
    case CASCADE_OPEN_ERROR:
    case CASCADE_NO_ROOT:
    case CASCADE_USER_NOT_FOUND:
    case CASCADE_NO_BORROW_LIST:
    case CASCADE_BORROW_NOT_FOUND:
    case CASCADE_BORROW_NOT_REMOVED:
    case CASCADE_NO_CHECKOUT_LIST:
    case CASCADE_CHECKOUT_NOT_FOUND:
    case CASCADE_CHECKOUT_NOT_REMOVED:
    case CASCADE_NOT_BORROWED:
    case CASCADE_LOCK_FAILED:
        return true;
    }
    return false;
}

// Both members point at string literals, so a caller may keep the pointers for the life of the
// process.
struct InterfaceStatus {
    const char* name;
    const char* meaning;
};

// The C interface's own statuses; null for any other number.
const InterfaceStatus* interfaceStatus(int status)
{
    // These are static because the function returns their addresses, which must outlive the call.
    static const InterfaceStatus invalidArgument = {
        "TARNCASCADE_INVALID_ARGUMENT", "an argument is a null pointer, text that is not UTF-8, or a value out of range"};
    static const InterfaceStatus bufferTooSmall = {
        "TARNCASCADE_BUFFER_TOO_SMALL", "the result does not fit the buffer; the length reported is the result's"};
    static const InterfaceStatus invalidHandle = {
        "TARNCASCADE_INVALID_HANDLE", "the handle is null, was not made by the library, or has been destroyed"};
    static const InterfaceStatus lockFailed = {"TARNCASCADE_LOCK_FAILED",
                                               "the named mutex \"CascadeMutex\" could not be opened or taken"};
    static const InterfaceStatus internalError = {
        "TARNCASCADE_INTERNAL_ERROR", "memory ran out or the library failed inside; the call may not have run"};
    switch (status) {
    case TARNCASCADE_INVALID_ARGUMENT: return &invalidArgument;
    case TARNCASCADE_BUFFER_TOO_SMALL: return &bufferTooSmall;
    case TARNCASCADE_INVALID_HANDLE: return &invalidHandle;
    case TARNCASCADE_LOCK_FAILED: return &lockFailed;
    case TARNCASCADE_INTERNAL_ERROR: return &internalError;
    }
    return nullptr;
}

// The C constant's name of a store or engine status: the C++ name with the
// interface's prefix. Made at the first call and kept for the process (never
// destroyed: a host thread may still ask while statics are torn down at exit).
const char* engineStatusName(int status)
{
    // The lambda runs once, even when several threads make the first call together, since
    // initialising a local static is synchronised. If it throws, the static stays unset and the
    // next call tries again.
    static const std::map<int, std::string>* names = [] {
        auto* made = new std::map<int, std::string>();
        // The loop counts on CASCADE_SUCCESS being the lowest number and CASCADE_NOT_BORROWED the
        // highest. A status outside that span would pass isEngineStatus yet be absent from the
        // map.
        for (int each = CASCADE_SUCCESS; each <= CASCADE_NOT_BORROWED; ++each) {
            // Numbers in the gaps are skipped before the cast. For the rest the prefix turns
            // CASCADE_SUCCESS into TARNCASCADE_SUCCESS.
            if (isEngineStatus(each))
                (*made)[each] = std::string("TARN") + tarncascadeStatusName(static_cast<tarnCASCADESTATUS>(each));
        }
        return made;
    }();
    // at() throws for a number not in the map, so callers check isEngineStatus first. The returned
    // pointer stays valid because the map does not change once it is made.
    return names->at(status).c_str();
}

// 1 is no status of the store or the engine, and a value of the enumeration.
const tarnCASCADESTATUS NO_ENGINE_STATUS = static_cast<tarnCASCADESTATUS>(1);

// The reference count as the C++ functions take it: decimal text.
TStr countText(int count) { return TStr::number(count, 10); }

} // namespace

extern "C" {

// Looks among the interface's own statuses first, then among the engine's; any other number, 1 for
// instance, gives TARNCASCADE_UNKNOWN_STATUS. The result is not the caller's to free.
const char* TARNCASCADE_CALL tarncascade_status_name(tarncascade_status status)
{
    if (const InterfaceStatus* own = interfaceStatus(status)) return own->name;
    if (!isEngineStatus(status)) return "TARNCASCADE_UNKNOWN_STATUS";
    // Building the table on first use allocates and can throw, and an exception must not pass into
    // a C caller; the fixed text is returned instead.
    try {
        return engineStatusName(status);
    } catch (...) {
        return "TARNCASCADE_UNKNOWN_STATUS";
    }
}

const char* TARNCASCADE_CALL tarncascade_status_meaning(tarncascade_status status)
{
    if (const InterfaceStatus* own = interfaceStatus(status)) return own->meaning;
    // An unknown number is swapped for NO_ENGINE_STATUS before the call, so the C++ function gives
    // its own wording for it and no arbitrary int is cast to the enumeration.
    if (!isEngineStatus(status)) return tarncascadeStatusMeaning(NO_ENGINE_STATUS);
    return tarncascadeStatusMeaning(static_cast<tarnCASCADESTATUS>(status));
}

const char* TARNCASCADE_CALL tarncascade_version(void) { return TARN_VERSION_TEXT; }

int TARNCASCADE_CALL tarncascade_version_number(void)
{
    // Minor and patch take two decimal digits each: 2.3.4 gives 20304. Comparing two numbers
    // orders the versions correctly as long as both parts stay below 100.
    return TARN_VERSION_MAJOR * 10000 + TARN_VERSION_MINOR * 100 + TARN_VERSION_PATCH;
}

tarncascade_status TARNCASCADE_CALL tarncascade_set_store_folder(const char* folder)
{
    if (!isText(folder)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // This is a process-wide setting rather than one tied to a handle;
        // tarncascade_get_store_folder reads back the same location.
        TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(folder));
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_get_store_folder(char* folder, size_t size, size_t* length)
{
    // Cleared before any check, so a rejected call leaves a defined length. The pointer is
    // optional, here and in the other functions that deliver text.
    if (length) *length = 0;
    if (!tarn::capi::isBuffer(folder, size)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        const TStr location = TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr());
        return tarn::capi::deliverText(TARNCASCADE_SUCCESS, location, folder, size, length);
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_set_checkout_info(const char* user, const char* feature,
                                                                  const char* process_ids, int ref_count)
{
    if (!isText(user) || !isText(feature) || !isText(process_ids)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // The C interface puts the user first, but this C++ function takes the feature first. Both
        // are TStr, so the compiler would accept them swapped.
        return tarncascadeSetCheckoutInfo(TStr(feature), TStr(user), TStr(process_ids), countText(ref_count));
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_get_checkout_info(const char* user, const char* feature,
                                                                  char* process_ids, size_t size, size_t* length,
                                                                  int* ref_count)
{
    // The outputs are reset before the arguments are checked, so a refused call does not leave old
    // values behind. Unlike length, ref_count is required.
    if (length) *length = 0;
    if (ref_count) *ref_count = 0;
    if (!isText(user) || !isText(feature) || !tarn::capi::isBuffer(process_ids, size) || !ref_count) {
        // A caller that ignores the status then reads an empty string. Size and pointer are tested
        // again because either may be the argument that was refused.
        if (size > 0 && process_ids) process_ids[0] = '\0';
        return TARNCASCADE_INVALID_ARGUMENT;
    }
    return guarded([&] {
        TStr ids, count;
        // The status is not acted on here: the count is converted whatever it says, and
        // deliverText receives it together with the text.
        const tarncascade_status status = tarncascadeGetCheckoutInfo(TStr(feature), TStr(user), ids, count);
        *ref_count = count.toInt(nullptr, 10);
        return tarn::capi::deliverText(status, ids, process_ids, size, length);
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_list_checkouts(const char* user,
                                                               tarncascade_checkout_callback callback, void* context)
{
    if (!isText(user) || !callback) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // The entries are copied into a local map before the first callback, so the callbacks run
        // after the store call has returned. They come in the map's key order, each feature once.
        std::map<TStr, FeatureInfo> checkouts;
        const tarncascade_status status = tarncascadeGetCheckoutInfo(TStr(user), checkouts);
        // On failure the callback is not called at all.
        if (status != TARNCASCADE_SUCCESS) return status;
        for (const auto& checkout : checkouts) {
            const int count = checkout.second.refCount.toInt(nullptr, 10);
            // The strings belong to the local map and last only until this function returns, so
            // the callback must copy what it wants to keep. A nonzero result ends the listing.
            if (callback(context, checkout.first.c_str(), checkout.second.processIds.c_str(), count) != 0) break;
        }
        // Still success when the callback stopped the listing early; the caller cannot tell the
        // two apart by the status.
        return status;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_remove_checkout_info(const char* user, const char* feature,
                                                                     const char* process_ids, int ref_count)
{
    if (!isText(user) || !isText(feature) || !isText(process_ids)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // The removing functions take the user first, unlike the setting and getting ones, which
        // start with the feature.
        return tarnCascadeRemoveCheckoutInfo(TStr(user), TStr(feature), TStr(process_ids), countText(ref_count));
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_set_borrow_info(const char* user, const char* feature,
                                                                const char* expiry)
{
    if (!isText(user) || !isText(feature) || !isText(expiry)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] { return tarncascadeSetBorrowInfo(TStr(feature), TStr(user), TStr(expiry)); });
}

tarncascade_status TARNCASCADE_CALL tarncascade_get_borrow_info(const char* user, const char* feature, char* expiry,
                                                                size_t size, size_t* length)
{
    if (length) *length = 0;
    if (!isText(user) || !isText(feature) || !tarn::capi::isBuffer(expiry, size)) {
        // Leaves an empty string in a usable buffer when another argument was refused, as
        // tarncascade_get_checkout_info does.
        if (size > 0 && expiry) expiry[0] = '\0';
        return TARNCASCADE_INVALID_ARGUMENT;
    }
    return guarded([&] {
        TStr text;
        const tarncascade_status status = tarncascadeGetBorrowInfo(TStr(feature), TStr(user), text);
        return tarn::capi::deliverText(status, text, expiry, size, length);
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_list_borrows(const char* user, tarncascade_borrow_callback callback,
                                                             void* context)
{
    if (!isText(user) || !callback) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] {
        // Maps feature to borrow text; the rules for order, string lifetime and early stop are
        // those of tarncascade_list_checkouts.
        std::map<TStr, TStr> borrows;
        const tarncascade_status status = tarncascadeGetBorrowInfo(TStr(user), borrows);
        if (status != TARNCASCADE_SUCCESS) return status;
        for (const auto& borrow : borrows) {
            if (callback(context, borrow.first.c_str(), borrow.second.c_str()) != 0) break;
        }
        return status;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_remove_borrow_info(const char* user, const char* feature)
{
    if (!isText(user) || !isText(feature)) return TARNCASCADE_INVALID_ARGUMENT;
    return guarded([&] { return tarnCascadeRemoveBorrowInfo(TStr(user), TStr(feature)); });
}

tarncascade_status TARNCASCADE_CALL tarncascade_store_lock_acquire(tarncascade_store_lock** lock)
{
    if (!lock) return TARNCASCADE_INVALID_ARGUMENT;
    *lock = nullptr;
    return guarded([&] {
        std::unique_ptr<tarncascade_store_lock> holder(new tarncascade_store_lock());
        // A mutex of this logon session only is no lock for the processes of
        // the others: not handed out as if it were.
        TarnMutex& mutex = holder->mutex;
        if (!mutex.open(TStr(tarn::engine::CASCADE_MUTEX_NAME)) || !mutex.isMachineWide() ||
            !mutex.lock(tarn::engine::lockWaitBoundMs()))
            return TARNCASCADE_LOCK_FAILED;
        tarn::capi::registerHandle(holder.get(), tarn::capi::STORE_LOCK_HANDLE);
        *lock = holder.release();
        return TARNCASCADE_SUCCESS;
    });
}

tarncascade_status TARNCASCADE_CALL tarncascade_store_lock_release(tarncascade_store_lock* lock)
{
    return guarded([&] {
        // The handle is struck from the register before its members are touched. A second release
        // of the same pointer therefore ends here with TARNCASCADE_INVALID_HANDLE instead of
        // deleting the holder twice.
        if (!lock || !tarn::capi::unregisterHandle(lock, tarn::capi::STORE_LOCK_HANDLE))
            return TARNCASCADE_INVALID_HANDLE;
        lock->mutex.release();
        // Ends the ownership that tarncascade_store_lock_acquire passed out through
        // holder.release().
        delete lock;
        return TARNCASCADE_SUCCESS;
    });
}

} // extern "C"

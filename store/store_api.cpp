#include <tarncascade/store_api.h>

#include "data_manager.h"
#include "process_lock.h"

#include <list>
#include <mutex>

namespace {

CTarnCascadeDataManager& manager()
{
    return CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
}

// Runs one exported call under the process lock, from setting the user to
// the end of the operation. The data manager already turns every failure
// into a status; this is the last guard at the library's boundary (taking
// the lock or creating the manager could still fail).
template <class Call>
tarnCASCADESTATUS run(const TStr& user, Call call)
{
    try {
        std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
        CTarnCascadeDataManager& store = manager();
        store.setUser(user);
        return call(store);
    } catch (...) {
        return CASCADE_WRITE_ERROR;
    }
}

// The record of a checkout call; a count that is not wholly a number is 0.
CheckoutRecord checkoutRecord(const TStr& feature, const TStr& processIds, const TStr& refCount)
{
    CheckoutRecord record;
    record.feature = feature;
    record.processIds = processIds;
    record.refCount = refCount.toInt(nullptr, 10);
    return record;
}

// Reads the user's record of one feature with `read` and hands it to
// `deliver` whatever the status: on failure it holds the fresh record's
// empty text and 0. A failure to deliver is a write error.
template <class Record, class Deliver>
tarnCASCADESTATUS readOne(const TStr& user, const TStr& feature,
                          tarnCASCADESTATUS (CTarnCascadeDataManager::*read)(Record&), Deliver deliver)
{
    Record record;
    record.feature = feature;
    const tarnCASCADESTATUS status = run(user, [&](CTarnCascadeDataManager& store) {
        return (store.*read)(record);
    });
    try {
        deliver(record);
    } catch (...) {
        return CASCADE_WRITE_ERROR;
    }
    return status;
}

// Reads all the user's records with `readAll` and adds one pair per record
// to `into`, its feature and `valueOf(record)`. Built aside and swapped in,
// so that the caller's map is either extended completely or left untouched;
// insert never replaces a key.
template <class Record, class Value, class ValueOf>
tarnCASCADESTATUS readAllInto(const TStr& user,
                              tarnCASCADESTATUS (CTarnCascadeDataManager::*readAll)(std::list<Record>&),
                              std::map<TStr, Value>& into, ValueOf valueOf)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        std::list<Record> records;
        const tarnCASCADESTATUS status = (store.*readAll)(records);
        if (status != CASCADE_SUCCESS) return status;
        std::map<TStr, Value> extended(into);
        for (const Record& record : records) extended.insert(std::make_pair(record.feature, valueOf(record)));
        into.swap(extended);
        return CASCADE_SUCCESS;
    });
}

} // namespace

tarnCASCADESTATUS tarncascadeSetCheckoutInfo(const TStr& feature, const TStr& user, const TStr& processIds,
                                             const TStr& refCount)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        return store.setCheckoutInfo(checkoutRecord(feature, processIds, refCount));
    });
}

tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& feature, const TStr& user, TStr& processIds, TStr& refCount)
{
    return readOne(user, feature, &CTarnCascadeDataManager::getCheckoutInfo, [&](const CheckoutRecord& record) {
        processIds = record.processIds;
        refCount = countText(record.refCount);
    });
}

tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& user, std::map<TStr, FeatureInfo>& features)
{
    return readAllInto(user, &CTarnCascadeDataManager::getAllCheckoutInfo, features, [](const CheckoutRecord& record) {
        FeatureInfo info;
        info.processIds = record.processIds;
        info.refCount = countText(record.refCount);
        return info;
    });
}

tarnCASCADESTATUS tarncascadeSetBorrowInfo(const TStr& feature, const TStr& user, const TStr& expiry)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        BorrowRecord record;
        record.feature = feature;
        record.expiry = expiry;
        return store.setBorrowInfo(record);
    });
}

tarnCASCADESTATUS tarncascadeGetBorrowInfo(const TStr& feature, const TStr& user, TStr& expiry)
{
    return readOne(user, feature, &CTarnCascadeDataManager::getBorrowInfo,
                   [&](const BorrowRecord& record) { expiry = record.expiry; });
}

tarnCASCADESTATUS tarncascadeGetBorrowInfo(const TStr& user, std::map<TStr, TStr>& borrows)
{
    return readAllInto(user, &CTarnCascadeDataManager::getAllBorrowInfo, borrows,
                       [](const BorrowRecord& record) { return record.expiry; });
}

tarnCASCADESTATUS tarnCascadeRemoveBorrowInfo(const TStr& user, const TStr& feature)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        BorrowRecord record;
        record.feature = feature;
        return store.removeBorrowInfo(record);
    });
}

tarnCASCADESTATUS tarnCascadeRemoveCheckoutInfo(const TStr& user, const TStr& feature, const TStr& processIds,
                                                const TStr& refCount)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        return store.removeCheckoutInfo(checkoutRecord(feature, processIds, refCount));
    });
}

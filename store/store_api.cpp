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

TStr countText(int count)
{
    return TStr("%1").arg(static_cast<long long>(count), 0, 10, ' ');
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

} // namespace

tarnCASCADESTATUS tarncascadeSetCheckoutInfo(const TStr& feature, const TStr& user, const TStr& processIds,
                                             const TStr& refCount)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        CheckoutRecord record;
        record.feature = feature;
        record.processIds = processIds;
        record.refCount = refCount.toInt(nullptr, 10);
        return store.setCheckoutInfo(record);
    });
}

tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& feature, const TStr& user, TStr& processIds, TStr& refCount)
{
    CheckoutRecord record;
    record.feature = feature;
    const tarnCASCADESTATUS status = run(user, [&](CTarnCascadeDataManager& store) {
        return store.getCheckoutInfo(record);
    });
    // Assigned whatever the status: on failure the fresh record's empty text and 0.
    try {
        processIds = record.processIds;
        refCount = countText(record.refCount);
    } catch (...) {
        return CASCADE_WRITE_ERROR;
    }
    return status;
}

tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& user, std::map<TStr, FeatureInfo>& features)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        std::list<CheckoutRecord> records;
        const tarnCASCADESTATUS status = store.getAllCheckoutInfo(records);
        if (status != CASCADE_SUCCESS) return status;
        // Built aside and swapped in, so that the caller's map is either
        // extended completely or left untouched. insert never replaces a key.
        std::map<TStr, FeatureInfo> extended(features);
        for (const CheckoutRecord& record : records) {
            FeatureInfo info;
            info.processIds = record.processIds;
            info.refCount = countText(record.refCount);
            extended.insert(std::make_pair(record.feature, info));
        }
        features.swap(extended);
        return CASCADE_SUCCESS;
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
    BorrowRecord record;
    record.feature = feature;
    const tarnCASCADESTATUS status = run(user, [&](CTarnCascadeDataManager& store) {
        return store.getBorrowInfo(record);
    });
    try {
        expiry = record.expiry;
    } catch (...) {
        return CASCADE_WRITE_ERROR;
    }
    return status;
}

tarnCASCADESTATUS tarncascadeGetBorrowInfo(const TStr& user, std::map<TStr, TStr>& borrows)
{
    return run(user, [&](CTarnCascadeDataManager& store) {
        std::list<BorrowRecord> records;
        const tarnCASCADESTATUS status = store.getAllBorrowInfo(records);
        if (status != CASCADE_SUCCESS) return status;
        std::map<TStr, TStr> extended(borrows);
        for (const BorrowRecord& record : records) extended.insert(std::make_pair(record.feature, record.expiry));
        borrows.swap(extended);
        return CASCADE_SUCCESS;
    });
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
        CheckoutRecord record;
        record.feature = feature;
        record.processIds = processIds;
        record.refCount = refCount.toInt(nullptr, 10);
        return store.removeCheckoutInfo(record);
    });
}

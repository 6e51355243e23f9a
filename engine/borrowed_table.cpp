// The borrowed table: the process's working copy of the current user's
// borrows, and the expiry text.
#include <tarncascade/cascade_util.h>

#include "cascade_lock.h"
#include "data_manager.h"
#include "engine_state.h"
#include "expiry.h"

using tarn::engine::borrowedTable;

namespace {

// One manager serves every load and save, and it works for the user last set, so each caller calls
// setUser before it reads or replaces borrows.
CTarnCascadeDataManager& store() { return CTarnUtilSingleton<CTarnCascadeDataManager>::instance(); }

} // namespace

namespace tarn {
namespace engine {

namespace {
// The calling thread's GivenExpiry, if any.
thread_local bool gExpiryGiven = false;
// Has a meaning only while gExpiryGiven is true. Being per thread, one caller's expiry cannot
// reach a call running on another thread.
thread_local long long gGivenExpiry = 0;
} // namespace

// Keeps the outer pair so that nested objects restore it when they end, in reverse order of
// creation.
GivenExpiry::GivenExpiry(long long when) : mOuterSet(gExpiryGiven), mOuter(gGivenExpiry)
{
    gExpiryGiven = true;
    gGivenExpiry = when;
}

GivenExpiry::~GivenExpiry()
{
    gExpiryGiven = mOuterSet;
    gGivenExpiry = mOuter;
}

long long expiryTime(const struct tm* expiry)
{
    // A structure passed by the caller wins over a GivenExpiry; the clock is used only when there
    // is neither.
    if (!expiry) return gExpiryGiven ? gGivenExpiry : static_cast<long long>(std::time(nullptr));
    // std::mktime normalises the structure it is given, so it works on a copy and the caller's
    // stays unchanged.
    struct tm copy = *expiry;
    // Accepts calendar numbers as well as the struct tm form: year 2030 with month 5 becomes 130
    // and 4, May 2030, while 130 and 4 are left as they are.
    if (copy.tm_year > 1900 && copy.tm_mon > 0) {
        copy.tm_year -= 1900;
        copy.tm_mon -= 1;
    }
    // std::mktime gives (time_t)-1 for a date it cannot represent; that value
    // is kept, so the borrow is stored as already expired.
    return static_cast<long long>(std::mktime(&copy));
}

TStr expiryText(const struct tm* expiry) { return TStr::number(expiryTime(expiry), 10); }

} // namespace engine
} // namespace tarn

tarnCASCADESTATUS CTarnCascadeUtil::UpdateBorrowedTable(RequestType type, const TStr& feature, struct tm* expiry)
try {
    tarn::engine::EngineLock locks;
    if (!locks.taken()) return locks.status();
    if (!tarn::engine::makeMissingContainers()) return CASCADE_WRITE_ERROR;

    TStr user;
    getUserName(user, false);
    if (user.isEmpty()) return CASCADE_USER_NOT_FOUND;

    // One read and one write of the file, as in UpdateCheckoutsTable.
    StoreCycle cycle;
    tarnCASCADESTATUS status = loadBorrowedTable();
    if (status != CASCADE_SUCCESS) return status;

    auto entry = getCurrentUserBorrowedList();
    const bool hasEntry = entry != borrowedTable->end();
    const long long when = tarn::engine::expiryTime(expiry);
    const TStr dateText = TStr::number(when, 10);

    switch (type) {
    case REQUEST_BORROW:
        if (!hasEntry) {
            sBorrow added;
            added.userName = user;
            added.features.push_back(feature);
            added.expiries.push_back(dateText);
            borrowedTable->push_back(added);
        } else {
            auto name = entry->features.begin();
            auto date = entry->expiries.begin();
            for (; name != entry->features.end() && date != entry->expiries.end(); ++name, ++date) {
                if (*name == feature) break;
            }
            if (name != entry->features.end() && date != entry->expiries.end()) {
                *date = dateText;
            } else {
                entry->features.push_back(feature);
                entry->expiries.push_back(dateText);
            }
        }
        break;

    case REQUEST_RETURN: {
        if (!hasEntry) return CASCADE_NOT_BORROWED;
        auto name = entry->features.begin();
        auto date = entry->expiries.begin();
        for (; name != entry->features.end() && date != entry->expiries.end(); ++name, ++date) {
            if (*name == feature) {
                entry->features.erase(name);
                entry->expiries.erase(date);
                break;
            }
        }
        if (entry->features.empty()) borrowedTable->erase(entry);
        break;
    }

    case REQUEST_CLEANUP_BORROWED:
        for (auto each = borrowedTable->begin(); each != borrowedTable->end();) {
            auto name = each->features.begin();
            auto date = each->expiries.begin();
            while (name != each->features.end() && date != each->expiries.end()) {
                // Compared in 64 bits: dates after 2038 are kept; "-1" and
                // text that is not a number fall below any real time and go.
                if (date->toLong(nullptr, 10) < when) {
                    name = each->features.erase(name);
                    date = each->expiries.erase(date);
                } else {
                    ++name, ++date;
                }
            }
            if (each->features.empty()) each = borrowedTable->erase(each);
            else ++each;
        }
        break;

    default:
        break;
    }

    return saveBorrowedTable();
} catch (...) {
    return tarn::engine::operationFailed();
}

tarnCASCADESTATUS CTarnCascadeUtil::loadBorrowedTable()
{
    // Cleared before anything can fail, so a failed load leaves an empty table rather than old
    // borrows.
    borrowedTable->clear();
    registerCleanupTimer();

    TStr user;
    getUserName(user, false);
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);

    std::list<BorrowRecord> records;
    tarnCASCADESTATUS status = manager.getAllBorrowInfo(records);
    // A store with nothing in it is no failure: it counts as an empty list.
    if (status != CASCADE_SUCCESS && !nothingStored(status)) return status;
    // No entry is added for a user without borrows, which is how a return comes to answer
    // CASCADE_NOT_BORROWED.
    if (records.empty()) return CASCADE_SUCCESS;

    sBorrow entry;
    entry.userName = user;
    for (const BorrowRecord& record : records) {
        entry.features.push_back(record.feature);
        entry.expiries.push_back(record.expiry);
    }
    borrowedTable->push_back(entry);
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CTarnCascadeUtil::saveBorrowedTable()
{
    TStr user;
    getUserName(user, false);

    std::list<BorrowRecord> records;
    for (const sBorrow& entry : *borrowedTable) {
        // replaceBorrowInfo works on the current user's borrows, so entries under another name
        // must not be mixed in.
        if (entry.userName != user) continue;
        auto name = entry.features.begin();
        auto date = entry.expiries.begin();
        for (; name != entry.features.end() && date != entry.expiries.end(); ++name, ++date) {
            BorrowRecord record;
            record.expiry = *date;
            record.feature = *name;
            records.push_back(record);
        }
    }

    // One store cycle for all of the user's borrows; borrows with an empty
    // feature name are replaced like the others instead of piling up.
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);
    // An empty list is passed on too; that is how returning the last borrow clears the store.
    return manager.replaceBorrowInfo(records);
}

void CTarnCascadeUtil::clearUserBorrowedTable(const TStr& user)
{
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);
    // Replaces the stored borrows with none; the table in memory is not touched.
    manager.replaceBorrowInfo(std::list<BorrowRecord>());
}

std::list<sBorrow>::iterator CTarnCascadeUtil::getCurrentUserBorrowedList()
{
    TStr user;
    getUserName(user, false);
    for (auto entry = borrowedTable->begin(); entry != borrowedTable->end(); ++entry) {
        if (entry->userName == user) return entry;
    }
    return borrowedTable->end();
}

tarnBOOLEAN CTarnCascadeUtil::IsBorrowed(const TStr& feature)
{
    // Answers from the table as last loaded, without reading the store.
    return tarn::engine::entryListsFeature(getCurrentUserBorrowedList(), feature);
}

// Looks at names only: a borrow past its expiry still counts until a clean-up removes it.
tarnBOOLEAN tarn::engine::entryListsFeature(std::list<sBorrow>::iterator entry, const TStr& feature)
{
    if (entry == borrowedTable->end()) return 0;
    for (const TStr& name : entry->features) {
        if (name == feature) return 1;
    }
    return 0;
}

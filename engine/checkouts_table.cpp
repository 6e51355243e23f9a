// The checkouts table: the process's working copy of the current user's
// checkout records, and the clean-up timer's callback.
#include <tarncascade/cascade_util.h>

#include "cascade_lock.h"
#include "data_manager.h"
#include "engine_state.h"
#include "process_lock.h"

#include <os/os.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string>

using tarn::engine::checkoutsTable;

namespace {

CTarnCascadeDataManager& store() { return CTarnUtilSingleton<CTarnCascadeDataManager>::instance(); }

// A count one checkout higher or lower. A count at the end of int's range
// stays there instead of wrapping: a wrapped count would turn the most held
// key into one that the next load drops as held by nobody.
int oneMore(int count) { return count < INT_MAX ? count + 1 : count; }
int oneLess(int count) { return count > INT_MIN ? count - 1 : count; }

} // namespace

tarnCASCADESTATUS CTarnCascadeUtil::UpdateCheckoutsTable(RequestType type, const TStr& feature, const TStr& version)
try {
    tarn::engine::EngineLock locks;
    if (!locks.taken()) return locks.status();
    if (!tarn::engine::makeMissingContainers()) return CASCADE_WRITE_ERROR;

    TStr user;
    getUserName(user, false);
    // The store never finds an empty user name, so every write for it would
    // add one more user element.
    if (user.isEmpty()) return CASCADE_USER_NOT_FOUND;

    // The listing of the load and the replacement of the save work on one
    // document: one read and one write of the file, under the lock.
    StoreCycle cycle;
    tarnCASCADESTATUS status = loadCheckoutsTable();
    if (status != CASCADE_SUCCESS) return status;

    const TStr key = version.isEmpty() ? feature : feature + ":" + version;
    TStr pid;
    getProcessId(pid);
    const bool cleanup = type == REQUEST_CLEANUP_CHECKOUTS;

    bool userFound = false;
    for (auto entry = checkoutsTable->begin(); entry != checkoutsTable->end();) {
        if (entry->userName == user || cleanup) {
            userFound = true;
            bool keyFound = false;
            auto name = entry->features.begin();
            auto ids = entry->processIds.begin();
            auto count = entry->refCounts.begin();
            while (name != entry->features.end() && ids != entry->processIds.end() && count != entry->refCounts.end()) {
                if (!(*name == key || cleanup)) {
                    ++name, ++ids, ++count;
                    continue;
                }
                keyFound = true;
                if (type == REQUEST_CHECKOUT) {
                    // One id per recorded checkout, also when the list is empty.
                    *count = oneMore(*count);
                    *ids += ":";
                    *ids += pid;
                    break;
                }
                if (type == REQUEST_CHECKIN) {
                    // All of this process's ids go, but the count drops by one.
                    removePID(*ids, pid);
                    *count = oneLess(*count);
                    if (*count <= 0) {
                        entry->features.erase(name);
                        entry->processIds.erase(ids);
                        entry->refCounts.erase(count);
                    }
                    break;
                }
                checkProcessList(*count, *ids);
                if (*count <= 0) {
                    name = entry->features.erase(name);
                    ids = entry->processIds.erase(ids);
                    count = entry->refCounts.erase(count);
                } else {
                    ++name, ++ids, ++count;
                }
            }
            if (type == REQUEST_CHECKOUT && !keyFound) {
                entry->features.push_back(key);
                entry->refCounts.push_back(1);
                entry->processIds.push_back(pid);
            }
        }
        if (entry->features.empty()) {
            checkoutsTable->erase(entry);
            break;
        }
        ++entry;
    }

    if (!userFound && type == REQUEST_CHECKOUT) {
        sCheckedOut added;
        added.userName = user;
        added.features.push_back(key);
        added.processIds.push_back(pid);
        added.refCounts.push_back(1);
        checkoutsTable->push_back(added);
    }

    return saveCheckoutsTable();
} catch (...) {
    return tarn::engine::operationFailed();
}

tarnCASCADESTATUS CTarnCascadeUtil::loadCheckoutsTable()
{
    checkoutsTable->clear();
    registerCleanupTimer();

    TStr user;
    getUserName(user, false);
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);

    std::list<CheckoutRecord> records;
    tarnCASCADESTATUS status = manager.getAllCheckoutInfo(records);
    if (status != CASCADE_SUCCESS && !nothingStored(status)) return status;
    if (records.empty()) return CASCADE_SUCCESS;

    sCheckedOut entry;
    entry.userName = user;
    for (const CheckoutRecord& record : records) {
        if (record.refCount <= 0) continue;
        entry.features.push_back(record.feature);
        entry.refCounts.push_back(record.refCount);
        entry.processIds.push_back(record.processIds);
    }
    checkoutsTable->push_back(entry);
    return CASCADE_SUCCESS;
}

tarnCASCADESTATUS CTarnCascadeUtil::saveCheckoutsTable()
{
    TStr user;
    getUserName(user, false);

    std::list<CheckoutRecord> records;
    for (const sCheckedOut& entry : *checkoutsTable) {
        if (entry.userName != user) continue;
        auto name = entry.features.begin();
        auto ids = entry.processIds.begin();
        auto count = entry.refCounts.begin();
        for (; name != entry.features.end() && ids != entry.processIds.end() && count != entry.refCounts.end();
             ++name, ++ids, ++count) {
            CheckoutRecord record;
            record.refCount = *count;
            record.processIds = *ids;
            record.feature = *name;
            records.push_back(record);
        }
    }

    // One store cycle for all of the user's keys: a failure leaves the stored
    // records as they were instead of losing the keys after it.
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);
    return manager.replaceCheckoutInfo(records);
}

void CTarnCascadeUtil::clearUserCheckoutsTable(const TStr& user)
{
    CTarnCascadeDataManager& manager = store();
    manager.setUser(user);
    manager.replaceCheckoutInfo(std::list<CheckoutRecord>());
}

namespace {

// The ids of the ":"-joined list for which keep(id) is true, joined by ":"
// again: what taking ids off a copy with TStr::shift(":") and appending the
// kept ones with a ":" after each, then dropping the last character, gives
// (empty ids inside are ids too; a last ":" ends the list). Walked by
// position instead: shifting copies the rest of the list once per id, which
// grows with the square of a long list.
template <class Keep>
TStr keptIds(const TStr& list, Keep keep)
{
    const std::string text = list.str();
    std::string kept;
    std::string::size_type from = 0;
    while (from < text.size()) {
        std::string::size_type end = text.find(':', from);
        if (end == std::string::npos) end = text.size();
        const TStr id(text.substr(from, end - from));
        if (keep(id)) {
            kept += id.str();
            kept += ':';
        }
        from = end + 1;
    }
    if (!kept.empty()) kept.erase(kept.size() - 1);
    return TStr(kept);
}

} // namespace

void CTarnCascadeUtil::removePID(TStr& list, const TStr& pid)
{
    list = keptIds(list, [&](const TStr& id) { return id != pid; });
}

void CTarnCascadeUtil::checkProcessList(int& count, TStr& list)
{
    // This process runs: its own ids need no question to the OS (which
    // costs a signal probe and a read of the process's state each).
    const TStr self = TStr::number(static_cast<long long>(tarn::os::currentProcessId()), 10);
    const int before = count;
    int running = 0;
    list = keptIds(list, [&](const TStr& id) {
        if (id == self || isProcessAlive(id)) {
            ++running;
            return true;
        }
        count = oneLess(count);
        return false;
    });
    // A check-in from a process that holds no id of the key (the admin
    // tool's, say) lowers the count and leaves the ids, so the count may
    // stand below the ids listed. Subtracting one per ended id could then
    // bring it to 0, and the key would go while a listed process runs and
    // still holds its checkout: the count stops at the number of running
    // ids, never above what it was.
    if (running > 0 && count < running) count = before < running ? before : running;
}

bool CTarnCascadeUtil::isProcessAlive(const TStr& pid)
{
    // Text that is not wholly a number reads as 0, which the OS layer reports as ended.
    return tarn::os::isProcessAlive(pid.toLong(nullptr, 10));
}

int CTarnCascadeUtil::cleanupTables(void* arg)
try {
    std::optional<tarn::engine::EngineLock> locks;
    if (arg == tarn::engine::cleanupTimerArgument()) {
        // A run of the timer waits for "CascadeMutex" only while its timer is
        // registered: the last destructor removes the timer and waits for this
        // run to end, and its thread may hold "CascadeMutex" for the host.
        int timer;
        {
            std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
            timer = mRefCount > 0 ? mCleanupTimerID : 0;
        }
        if (timer == 0) return CASCADE_SUCCESS;
        locks.emplace([timer] {
            std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
            return mRefCount == 0 || mCleanupTimerID != timer;
        });
        if (!locks->taken()) return CASCADE_SUCCESS;
    } else {
        // A direct call: inside IsCheckedOut the locks are held already.
        locks.emplace();
        if (!locks->taken()) return locks->status();
    }
    // The last object is gone (or going): the containers are not there to clean.
    if (mRefCount == 0) return CASCADE_SUCCESS;

    // The object that registered the timer may have been destroyed, so the
    // updates run on one of our own. It cannot be the last object: the
    // process lock, held throughout, keeps every other destructor out. The
    // updates find the engine's locks held by this thread and take them no
    // more, so both run in one hold of "CascadeMutex", and on one load of the
    // store: a run that drops nothing reads the file once and writes nothing.
    CTarnCascadeUtil helper;
    StoreCycle cycle;
    helper.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, TStr(), nullptr);
    return helper.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, TStr(), TStr());
} catch (...) {
    return tarn::engine::operationFailed();
}

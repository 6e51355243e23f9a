// Cascade candidates: the members of the request's cascading group from the
// requested key on, the ones the user holds first; and the checkout test.
#include <tarncascade/cascade_util.h>

#include "cascade_lock.h"
#include "data_manager.h"
#include "engine_state.h"

#include <set>
#include <vector>

using tarn::engine::checkoutsTable;

namespace {

struct Collected {
    TStr member;
    tarnBOOLEAN checkedOut;
    tarnBOOLEAN borrowed;
};

} // namespace

tarnCASCADESTATUS CTarnCascadeUtil::GenerateCandidates(RequestType requestType, const TStr& feature,
                                                       const TStr& version, const TStr& rawPList, TStr& candidates)
try {
    // The process lock covers the whole call, so a clean-up on the timer
    // thread cannot reload the tables, nor another thread replace the groups,
    // while they are read here. "CascadeMutex" covers only the loads.
    tarn::engine::EngineLock locks;
    if (!locks.taken()) return locks.status();
    if (!tarn::engine::makeMissingContainers()) return CASCADE_WRITE_ERROR;

    const TStr requestKey = feature + ":" + version;
    {
        // Both loads take one read of the store.
        StoreCycle cycle;
        tarnCASCADESTATUS status = loadCheckoutsTable();
        if (status != CASCADE_SUCCESS) return status;
        status = loadBorrowedTable();
        if (status != CASCADE_SUCCESS) return status;
    }
    locks.releaseCascadeMutex();

    if (!rawPList.isEmpty()) ParseRawPList(rawPList);

    const int type = static_cast<int>(requestType);
    if (type != REQUEST_CANDIDATES && type != REQUEST_HELD_CANDIDATES) return CASCADE_SUCCESS;

    TStr user;
    getUserName(user, false);
    auto userEntry = checkoutsTable->begin();
    while (userEntry != checkoutsTable->end() && userEntry->userName != user) ++userEntry;

    // Looked up once: the user name comes from the account database each time.
    const auto borrowedEntry = getCurrentUserBorrowedList();

    std::vector<Collected> collected;
    for (const sCascadingGroup& group : *tarn::engine::cascadingGroups) {
        bool found = false;
        for (const TStr& member : group.members) {
            if (!found && member != requestKey) continue;
            found = true;
            // A member without ":" is its own feature name (left of -1 is the whole text).
            const TStr name = member.left(member.find(':', 0, true));
            collected.push_back({member, IsCheckedOut(name, userEntry, TStr()),
                                 tarn::engine::entryListsFeature(borrowedEntry, name)});
        }
    }

    std::list<TStr> result;
    if (collected.empty()) {
        result.push_back(requestKey);
    } else {
        std::list<TStr> held;
        std::list<TStr> others;
        for (const Collected& each : collected) {
            const bool isHeld = each.borrowed == 1 || each.checkedOut == 1;
            if (!isHeld) {
                others.push_back(each.member);
            } else if (type == REQUEST_CANDIDATES || each.member != requestKey || each.borrowed == 1) {
                // Only held candidates: the requested key itself counts only
                // when borrowed, a checkout of it being the request itself.
                held.push_back(each.member);
            }
        }
        result.swap(held);
        if (type == REQUEST_CANDIDATES) result.splice(result.end(), others);

        // Each text once, at its first place. The set of texts already kept
        // makes this n log n; comparing every pair would take minutes for a
        // group of a few hundred thousand members, under the process lock.
        std::set<TStr> kept;
        for (auto each = result.begin(); each != result.end();) {
            if (kept.insert(*each).second) ++each;
            else each = result.erase(each);
        }
    }

    if (result.empty()) return CASCADE_SUCCESS;
    // Appended directly after the caller's text, with no separator before the
    // first; in one step, so that a failure leaves the caller's text as it was.
    TStr joined;
    bool first = true;
    for (const TStr& each : result) {
        if (!first) joined += ";";
        joined += each;
        first = false;
    }
    candidates += joined;
    return CASCADE_SUCCESS;
} catch (...) {
    return tarn::engine::operationFailed();
}

tarnBOOLEAN CTarnCascadeUtil::IsCheckedOut(const TStr& feature, std::list<sCheckedOut>::iterator& userEntry,
                                           const TStr& version)
{
    if (userEntry == checkoutsTable->end()) return 0;
    const TStr key = version.isEmpty() ? feature : feature + ":" + version;
    for (const TStr& stored : userEntry->features) {
        // Without a version a stored key counts by its feature name.
        const int colon = version.isEmpty() ? stored.find(':', 0, true) : -1;
        if ((colon >= 0 ? stored.left(colon) : stored) == key) return 1;
    }
    return 0;
}

tarnCASCADESTATUS CTarnCascadeUtil::IsCheckedOut(const TStr& feature, bool& isCheckedOut, const TStr& version)
try {
    isCheckedOut = false;
    // The clean-up and the load run in one hold of the engine's locks: the
    // clean-up's updates find them held by this thread.
    tarn::engine::EngineLock locks;
    if (!locks.taken()) return locks.status();
    if (!tarn::engine::makeMissingContainers()) return CASCADE_WRITE_ERROR;

    TStr user;
    getUserName(user, false);
    tarnCASCADESTATUS status;
    {
        // The clean-up's updates and the load share one load of the store.
        StoreCycle cycle;
        cleanupTables(this);
        status = loadCheckoutsTable();
    }
    locks.releaseCascadeMutex();
    if (status != CASCADE_SUCCESS) return status;

    auto userEntry = checkoutsTable->begin();
    while (userEntry != checkoutsTable->end() && userEntry->userName != user) ++userEntry;
    if (userEntry != checkoutsTable->end()) isCheckedOut = IsCheckedOut(feature, userEntry, version) == 1;
    return CASCADE_SUCCESS;
} catch (...) {
    return tarn::engine::operationFailed();
}

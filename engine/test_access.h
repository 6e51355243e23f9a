// CTarnCascadeUtilTestAccess: the tests' way into the engine's private
// members and process-wide state. Not part of the installed interface, and
// compiled into no library: it is read by the programs that include it (the
// tests, and the benchmarks, which use the private table loads). The
// stand-ins exist only in the test builds (TARN_TEST_SEAMS).
#pragma once

#include <tarncascade/cascade_util.h>

#include "engine_state.h"
#include "process_lock.h"

#include <mutex>
#include <string>

class CTarnCascadeUtilTestAccess {
public:
    static int refCount() { return guarded([] { return CTarnCascadeUtil::mRefCount; }); }
    static int cleanupTimerId() { return guarded([] { return CTarnCascadeUtil::mCleanupTimerID; }); }
    static int timerId(const CTarnCascadeUtil& util) { return util.mTimerID; }
    static int maxUserNameLength() { return CTarnCascadeUtil::MAX_USERNAME_LENGTH; }
    static int maxCascadingGroups() { return CTarnCascadeUtil::MAX_NUMBER_OF_CASCADING_GROUPS; }
    static int cascadingTimeout() { return CTarnCascadeUtil::CASCADING_TIMEOUT; }
    static int cleanupTimeout() { return CTarnCascadeUtil::CLEANUP_TIMEOUT; }

    static TStr userName(CTarnCascadeUtil& util, bool extended = false)
    {
        TStr name;
        util.getUserName(name, extended);
        return name;
    }
    static TStr processId(CTarnCascadeUtil& util)
    {
        TStr pid;
        util.getProcessId(pid);
        return pid;
    }

    static TStr removePID(CTarnCascadeUtil& util, const TStr& list, const TStr& pid)
    {
        TStr changed = list;
        util.removePID(changed, pid);
        return changed;
    }
    static bool isProcessAlive(CTarnCascadeUtil& util, const TStr& pid) { return util.isProcessAlive(pid); }
    static void checkProcessList(CTarnCascadeUtil& util, int& count, TStr& list) { util.checkProcessList(count, list); }
    static int cleanupTables(void* arg) { return CTarnCascadeUtil::cleanupTables(arg); }

    static tarnCASCADESTATUS loadCheckoutsTable(CTarnCascadeUtil& util)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        return util.loadCheckoutsTable();
    }
    static tarnCASCADESTATUS loadBorrowedTable(CTarnCascadeUtil& util)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        return util.loadBorrowedTable();
    }
    static void clearUserCheckoutsTable(CTarnCascadeUtil& util, const TStr& user)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        util.clearUserCheckoutsTable(user);
    }
    static void clearUserBorrowedTable(CTarnCascadeUtil& util, const TStr& user)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        util.clearUserBorrowedTable(user);
    }
    static tarnBOOLEAN isBorrowed(CTarnCascadeUtil& util, const TStr& feature)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        return util.IsBorrowed(feature);
    }
    // The private checkout test on the current user's entry of the table as last loaded.
    static tarnBOOLEAN isCheckedOutInTable(CTarnCascadeUtil& util, const TStr& feature, const TStr& version)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        TStr user;
        util.getUserName(user, false);
        auto entry = tarn::engine::checkoutsTable->begin();
        while (entry != tarn::engine::checkoutsTable->end() && entry->userName != user) ++entry;
        return util.IsCheckedOut(feature, entry, version);
    }
    static void parseRawPList(CTarnCascadeUtil& util, const TStr& raw)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        util.ParseRawPList(raw);
    }

    // Copies of the shared containers; empty when they do not exist.
    static std::list<sCheckedOut> checkoutsTable() { return copyOf(tarn::engine::checkoutsTable); }
    static std::list<sBorrow> borrowedTable() { return copyOf(tarn::engine::borrowedTable); }
    static std::list<sCascadingGroup> cascadingGroups() { return copyOf(tarn::engine::cascadingGroups); }
    // The addresses of the shared containers (null when absent), to tell whether two objects share them.
    static const void* checkoutsTableAddress() { return guarded([] { return static_cast<const void*>(tarn::engine::checkoutsTable); }); }
    static bool containersExist()
    {
        return guarded([] {
            return tarn::engine::checkoutsTable && tarn::engine::borrowedTable && tarn::engine::cascadingGroups;
        });
    }

#if defined(TARN_TEST_SEAMS)
    // Stand-ins for the account name and the process id; null / 0 restores the OS's.
    static void setAccountName(const std::u16string* name) { tarn::engine::setAccountNameForTests(name); }
    static void setProcessId(unsigned long pid) { tarn::engine::setProcessIdForTests(pid); }
#endif

private:
    template <class F>
    static auto guarded(F f) -> decltype(f())
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        return f();
    }
    template <class T>
    static T copyOf(T* container)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        return container ? *container : T();
    }
};

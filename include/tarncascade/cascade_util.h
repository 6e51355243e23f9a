// CTarnCascadeUtil: the cascade engine. Keeps the calling account's record of
// checkouts and borrows in the shared store current, drops the checkouts of
// ended processes and passed borrows on a timer, and orders cascade candidates.
//
// Every operation acts for the account of the calling thread. Operations from
// several threads of one process, and the clean-up timer, are serialised by
// the library; across processes the named mutex "CascadeMutex" serialises them.
//
// Locks: every table update takes "CascadeMutex" itself, from its load to its
// save, and then the library's own in-process lock; the library never waits
// for "CascadeMutex" while holding anything of its own. That is the order of a
// host that holds "CascadeMutex" around store calls (tarncascade/store_api.h),
// so the two never wait for each other. Do not call an operation of this
// class while the calling thread holds "CascadeMutex" itself: on POSIX a
// second holder in one thread waits for the first until the wait's bound.
// The operations may be called from several threads, and from a callback of
// addTimer.
//
// An operation waits for "CascadeMutex" at most a minute, far beyond every
// hold the library makes. It returns CASCADE_LOCK_FAILED, having written
// nothing, when the mutex is not free by then, or cannot be had at all: its
// lock file cannot be made or opened (a symbolic link at its name is never
// followed), or, on Windows, only this logon session's own mutex of the
// name could be opened, which would keep no other session's process out.
//
// No operation throws. An unexpected failure inside one (memory exhausted)
// reports CASCADE_WRITE_ERROR, as the store does: the store file is as it
// was, or as one whole save left it, and the next operation works as usual.
#pragma once

#include "export.h"
#include "status.h"

#include <tarnutil/tstr.h>

#include <ctime>
#include <list>

// What an engine operation is told or asked. The values are fixed; the type
// is int-sized so that any int a host passes is a value of it.
enum RequestType : int {
    REQUEST_CANDIDATES = 0,         // candidates: held members, then the others
    REQUEST_HELD_CANDIDATES = 1,    // candidates: held members after the key, the key when borrowed
    REQUEST_CHECKOUT = 2,           // the calling process checked the feature key out
    REQUEST_CHECKIN = 3,            // the calling process checked the feature key in
    REQUEST_BORROW = 4,             // the feature has been borrowed until a date
    REQUEST_RETURN = 5,             // the borrowed feature has been returned
    REQUEST_CLEANUP_CHECKOUTS = 6,  // drop the ids of ended processes from every key
    REQUEST_CLEANUP_BORROWED = 7    // drop the borrows whose expiry has passed
};

// One user's entry of the checkouts table: parallel lists, one position per feature key.
struct TARNCASCADE_API sCheckedOut {
    TStr userName;
    std::list<TStr> features;     // feature keys: name, or name ":" version
    std::list<TStr> processIds;   // per key, decimal process ids joined by ":"
    std::list<int> refCounts;     // per key, the number of recorded checkouts
};

// One user's entry of the borrowed table: parallel lists, one position per borrow.
struct TARNCASCADE_API sBorrow {
    TStr userName;
    std::list<TStr> features;     // feature names as given
    std::list<TStr> expiries;     // per feature, decimal seconds since 1970 (UTC)
};

// One cascading group: its members in the order of the raw text.
struct TARNCASCADE_API sCascadingGroup {
    TStr groupName;               // always "noname"
    std::list<TStr> members;
};

class TARNCASCADE_API CTarnCascadeUtil {
public:
    // The first object of the process creates the shared tables and groups
    // list; when they cannot be allocated, the first operation that needs
    // them makes them (and reports CASCADE_WRITE_ERROR while it cannot).
    CTarnCascadeUtil();
    // The last object removes the clean-up timer (waiting for a run in
    // progress) and deletes the shared containers. The object's own timer is
    // left alone: call removeTimer first.
    ~CTarnCascadeUtil();

    int getTimeout() const;
    // Stores the period for the next addTimer; a registered timer keeps its period.
    void setTimeout(int timeout);

    // Registers callback(arg) every getTimeout() timer units (seconds),
    // unless this object already has a timer. Nothing the callback throws
    // reaches the host or stops the library's timers: the run ends there, and
    // the callback runs again at its next period. When no timer can be
    // registered, none is kept and the next call tries again.
    void addTimer(int (*callback)(void*), void* arg);
    // Unregisters the object's timer, if any.
    void removeTimer();

    // Records a checkout or check-in of feature (":" version when not empty)
    // by this process, or, for REQUEST_CLEANUP_CHECKOUTS, drops the ids of
    // ended processes (each lowers its key's count by one, but not below the
    // number of the key's running ids: a key stays while one of its
    // processes runs). A check-in from a process that holds no id of the key
    // lowers the count and removes no id. Reloads the user's checkouts, changes them and writes
    // them back under "CascadeMutex": one read and one write of the store
    // file. Returns the load's failure status, or the write's status;
    // CASCADE_USER_NOT_FOUND when the account name cannot be had (nothing is
    // written then). A store file that cannot be read (2) or opened (6) counts
    // as empty: an update with nothing to write returns 0, one with a record
    // to write returns that status, and nothing is written over the file. The
    // same holds for UpdateBorrowedTable.
    //
    // A count never wraps: a checkout of a key whose count is already
    // 2147483647 (only a count set through the store functions, or written
    // into the file, gets there) records the process's id and keeps the
    // count at that limit, and no decrement goes below -2147483648. Refusing
    // the checkout instead would leave a checkout that the host holds
    // unrecorded, and no status says "full".
    tarnCASCADESTATUS UpdateCheckoutsTable(RequestType type, const TStr& feature, const TStr& version);

    // Records a borrow of feature until expiry (calendar form, year > 1900 and
    // month 1 to 12, or the runtime form; null: now), a return, or, for
    // REQUEST_CLEANUP_BORROWED, drops the borrows that expired before expiry
    // (null: now). A return for a user with no borrows gives
    // CASCADE_NOT_BORROWED and writes nothing.
    tarnCASCADESTATUS UpdateBorrowedTable(RequestType type, const TStr& feature, struct tm* expiry);

    // Runs the clean-up, then tells whether the user holds a checkout of the
    // feature (empty version: in any version) or of exactly feature ":" version.
    // A borrow does not count. On a load failure returns its status with
    // isCheckedOut false.
    tarnCASCADESTATUS IsCheckedOut(const TStr& feature, bool& isCheckedOut, const TStr& version);

    // Appends to candidates the members of the cascading group from the
    // requested key (feature ":" version) on, joined by ";", each once;
    // members before the key never appear. A member is held when the user has
    // a checkout of its feature (in any version) or a borrow of it.
    // REQUEST_CANDIDATES: the held members first, then the others, each part
    // in the group's order; the key counts as held when it is.
    // REQUEST_HELD_CANDIDATES: the held members only, and the key among them
    // only when it is borrowed (a checkout of the key is taken to be the
    // request itself); nothing held appends nothing. For example, with
    // Basic:1 and Pro:1 checked out and the group "Basic:1;Pro:1;Suite:1":
    // the request for Basic:1 appends "Basic:1;Pro:1;Suite:1", the held-only
    // request for Basic:1 "Pro:1", the held-only request for Pro:1 nothing.
    // A non-empty rawPList ("A:1;B:1;...") replaces the process's group
    // first. Without a group holding the key, appends the key alone, for
    // both requests. Request types other than 0 and 1 append nothing. Never writes the
    // store. On a load failure returns its status; candidates and the group
    // are left as they were.
    tarnCASCADESTATUS GenerateCandidates(RequestType requestType, const TStr& feature, const TStr& version,
                                         const TStr& rawPList, TStr& candidates);

    // The name under which every operation records and looks up the calling
    // thread's account: the name a host passes to the store functions
    // (store_api.h) to read what the engine wrote. POSIX: the user database's
    // name of the effective user id (getpwuid_r; the environment's USER and
    // LOGNAME play no part), or that id in decimal when the database has no
    // entry. Windows: the logon name of the thread's account (GetUserNameW,
    // so an impersonating thread gets the impersonated account's), in UTF-8.
    // CASCADE_USER_NOT_FOUND, with name empty, when the name cannot be had or
    // is MAX_USERNAME_LENGTH UTF-16 units or longer: the operations then
    // record nothing; CASCADE_WRITE_ERROR, as for every operation, when
    // memory runs out. Needs no object and reads no store.
    static tarnCASCADESTATUS userName(TStr& name);

    static const int MAX_NUMBER_OF_CASCADING_GROUPS = 200;
    static const int MAX_USERNAME_LENGTH = 100;
    static const int CASCADING_TIMEOUT = 60;
    static const int CLEANUP_TIMEOUT = 120;

private:
    CTarnCascadeUtil(const CTarnCascadeUtil&);
    CTarnCascadeUtil& operator=(const CTarnCascadeUtil&);

    // The calling thread's account name; empty text when it cannot be had or
    // does not fit MAX_USERNAME_LENGTH UTF-16 units with the terminator.
    // `extended` asks for the same name on this platform.
    void getUserName(TStr& name, bool extended);
    // The calling process's id as plain decimal text.
    void getProcessId(TStr& pid);

    // The clean-up timer's callback: drops passed borrows, then the checkouts
    // of ended processes, in one hold of the engine's locks. Uses only
    // process-wide state: `arg` is never dereferenced (the object that
    // registered the timer may be gone); the timer is registered with an
    // argument of its own, and a run of it gives up waiting for
    // "CascadeMutex" once the timer is being removed. Does nothing once the
    // last object is destroyed. Returns the checkout clean-up's status.
    static int cleanupTables(void* arg);
    // Whether the process of that decimal id runs; text that is not a number counts as ended.
    bool isProcessAlive(const TStr& pid);
    // Takes every occurrence of pid out of the ":"-joined list, keeping the others' order.
    void removePID(TStr& list, const TStr& pid);
    // Takes the ids of ended processes out of the list, lowering count by one
    // for each, but not below the number of running ids left (nor above what
    // it was), so that a key stays while a listed process runs.
    void checkProcessList(int& count, TStr& list);

    // The table operations below expect the caller to hold "CascadeMutex"
    // and the process lock. The loads empty their table, start the clean-up
    // timer when none runs, set the store's user and read the user's entries;
    // an empty store counts as success. The saves replace the user's stored
    // entries of that kind by the table's in one save; within an update the
    // load and the save work on one document.
    tarnCASCADESTATUS loadCheckoutsTable();
    tarnCASCADESTATUS saveCheckoutsTable();
    // Removes every stored checkout of that user.
    void clearUserCheckoutsTable(const TStr& user);

    tarnCASCADESTATUS loadBorrowedTable();
    tarnCASCADESTATUS saveBorrowedTable();
    // Removes every stored borrow of that user.
    void clearUserBorrowedTable(const TStr& user);
    // 1 when the current user's borrowed entry, as last loaded, lists the feature.
    tarnBOOLEAN IsBorrowed(const TStr& feature);
    // The current user's entry of the borrowed table, or the table's end.
    std::list<sBorrow>::iterator getCurrentUserBorrowedList();

    // 1 when the checkouts entry holds the feature in any version (empty
    // version) or exactly feature ":" version; 0 for the table's end.
    tarnBOOLEAN IsCheckedOut(const TStr& feature, std::list<sCheckedOut>::iterator& userEntry, const TStr& version);
    // Replaces the process's cascading groups by the one group of the raw text.
    void ParseRawPList(const TStr& rawPList);

    // Starts the clean-up timer when none runs: every CLEANUP_TIMEOUT units,
    // the first run at a random point between one and two periods from now.
    // The caller holds the process lock.
    void registerCleanupTimer();

    int mTimeout;
    int mTimerID;

    // Both changed only under the process lock.
    static int mRefCount;
    static int mCleanupTimerID;

    friend class CTarnCascadeUtilTestAccess;
};

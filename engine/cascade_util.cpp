// CTarnCascadeUtil as a whole: constants, the shared containers' lifetime,
// the two kinds of timer, the account name and the process id.
#include <tarncascade/cascade_util.h>

#include "engine_state.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarnutil/ttimer.h>

#include <mutex>
#include <new>

const int CTarnCascadeUtil::MAX_NUMBER_OF_CASCADING_GROUPS;
const int CTarnCascadeUtil::MAX_USERNAME_LENGTH;
const int CTarnCascadeUtil::CASCADING_TIMEOUT;
const int CTarnCascadeUtil::CLEANUP_TIMEOUT;

int CTarnCascadeUtil::mRefCount = 0;
int CTarnCascadeUtil::mCleanupTimerID = 0;

namespace tarn {
namespace engine {

std::list<sCascadingGroup>* cascadingGroups = nullptr;
std::list<sCheckedOut>* checkoutsTable = nullptr;
std::list<sBorrow>* borrowedTable = nullptr;
unsigned long cleanupTimerProcess = 0;

#if defined(TARN_TEST_SEAMS)
namespace {
// Stand-ins set by tests. A lock of their own, taken last and held briefly,
// keeps them out of the order of the process lock and "CascadeMutex".
std::mutex gStandInLock;
bool gAccountNameSet = false;
std::u16string gAccountName;
unsigned long gProcessId = 0;
} // namespace
#endif

namespace {

template <class T>
void makeEmpty(std::list<T>*& container) noexcept
{
    if (container) container->clear();
    else container = new (std::nothrow) std::list<T>();
}

template <class T>
void makeIfMissing(std::list<T>*& container) noexcept
{
    if (!container) container = new (std::nothrow) std::list<T>();
}

} // namespace

void createSharedContainers() noexcept
{
    makeEmpty(cascadingGroups);
    makeEmpty(checkoutsTable);
    makeEmpty(borrowedTable);
}

bool makeMissingContainers() noexcept
{
    makeIfMissing(cascadingGroups);
    makeIfMissing(checkoutsTable);
    makeIfMissing(borrowedTable);
    return cascadingGroups && checkoutsTable && borrowedTable;
}

tarnCASCADESTATUS operationFailed() noexcept
{
    try {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        if (checkoutsTable) checkoutsTable->clear();
        if (borrowedTable) borrowedTable->clear();
    } catch (...) {
        // The lock itself failed; the next operation's load empties the tables.
    }
    return CASCADE_WRITE_ERROR;
}

void* cleanupTimerArgument()
{
    static char argument;
    return &argument;
}

void deleteSharedContainers()
{
    delete cascadingGroups;
    cascadingGroups = nullptr;
    delete checkoutsTable;
    checkoutsTable = nullptr;
    delete borrowedTable;
    borrowedTable = nullptr;
}

#if defined(TARN_TEST_SEAMS)
bool accountName(char16_t* buffer, unsigned long* size)
{
    bool standInSet;
    std::u16string standIn;
    {
        std::lock_guard<std::mutex> guard(gStandInLock);
        standInSet = gAccountNameSet;
        standIn = gAccountName;
    }
    if (!standInSet) return os::accountName(buffer, size);
    const unsigned long needed = static_cast<unsigned long>(standIn.size()) + 1;
    if (needed > *size) {
        *size = needed;
        return false;
    }
    standIn.copy(buffer, standIn.size());
    buffer[standIn.size()] = 0;
    *size = needed;
    return true;
}

unsigned long processId()
{
    std::lock_guard<std::mutex> guard(gStandInLock);
    return gProcessId != 0 ? gProcessId : os::currentProcessId();
}

void setAccountNameForTests(const std::u16string* name)
{
    std::lock_guard<std::mutex> guard(gStandInLock);
    gAccountNameSet = name != nullptr;
    gAccountName = name ? *name : std::u16string();
}

void setProcessIdForTests(unsigned long pid)
{
    std::lock_guard<std::mutex> guard(gStandInLock);
    gProcessId = pid;
}
#else
bool accountName(char16_t* buffer, unsigned long* size) { return os::accountName(buffer, size); }

unsigned long processId() { return os::currentProcessId(); }
#endif

} // namespace engine
} // namespace tarn

CTarnCascadeUtil::CTarnCascadeUtil() : mTimeout(CASCADING_TIMEOUT), mTimerID(0)
{
    // Containers that cannot be allocated now are made by the first operation
    // that needs them; the object counts all the same, so that the last
    // destructor still finds it.
    try {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        if (mRefCount++ == 0) tarn::engine::createSharedContainers();
    } catch (...) {
        // Only taking the lock could fail, which a recursive mutex does only
        // when nested beyond its limit; the library nests it a few levels deep.
    }
}

CTarnCascadeUtil::~CTarnCascadeUtil()
{
    try {
        int cleanupTimer = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
            if (--mRefCount > 0) return;
            cleanupTimer = mCleanupTimerID;
            mCleanupTimerID = 0;
        }
        // The timer is removed without the process lock: TTimer::remove waits
        // for a callback that is running, and that callback may be waiting for
        // the process lock; once it has it, it finds mRefCount at 0 and
        // returns. A callback still waiting for "CascadeMutex" (which this
        // thread may hold for the host) finds its timer gone and gives up.
        if (cleanupTimer != 0) TTimer::remove(cleanupTimer);

        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        // A new object may have been made meanwhile; it owns the containers now.
        if (mRefCount == 0) tarn::engine::deleteSharedContainers();
    } catch (...) {
        // Only the locks' own failure could end up here; nothing leaves a destructor.
    }
}

int CTarnCascadeUtil::getTimeout() const { return mTimeout; }

void CTarnCascadeUtil::setTimeout(int timeout) { mTimeout = timeout; }

void CTarnCascadeUtil::addTimer(int (*callback)(void*), void* arg)
{
    if (mTimerID != 0) return;
    try {
        mTimerID = TTimer::add(getTimeout(), callback, arg, true);
    } catch (...) {
        // No timer was registered: as when TTimer::add gives 0, the next call tries again.
        mTimerID = 0;
    }
}

void CTarnCascadeUtil::removeTimer()
{
    if (mTimerID == 0) return;
    try {
        TTimer::remove(mTimerID);
    } catch (...) {
        // The id stays, so that a later call tries again.
        return;
    }
    mTimerID = 0;
}

void CTarnCascadeUtil::registerCleanupTimer()
{
    // A child made by fork inherits the id of a timer that runs only in its
    // parent (the child starts without timers): it registers its own.
    const unsigned long self = tarn::os::currentProcessId();
    if (mCleanupTimerID != 0 && tarn::engine::cleanupTimerProcess != self) mCleanupTimerID = 0;
    if (mCleanupTimerID != 0) return;
    try {
        // The argument tells the timer's runs from direct calls (cleanupTables).
        // A random phase per process: the hosts of a machine do not all
        // clean up, and queue for "CascadeMutex", at the same moment.
        mCleanupTimerID = TTimer::addSpread(CLEANUP_TIMEOUT, cleanupTables, tarn::engine::cleanupTimerArgument());
    } catch (...) {
        // As when TTimer::add gives 0: the next table load tries again.
        mCleanupTimerID = 0;
    }
    if (mCleanupTimerID != 0) tarn::engine::cleanupTimerProcess = self;
}

namespace {

// The calling thread's account name as the engine records it (getUserName's contract).
void recordedAccountName(TStr& name, bool extended)
{
    name.clear();
    char16_t buffer[CTarnCascadeUtil::MAX_USERNAME_LENGTH] = {};
    unsigned long size = CTarnCascadeUtil::MAX_USERNAME_LENGTH;
    // On failure (the name does not fit, or there is none) the buffer stays
    // zero and the name stays empty. Every caller asks for the logon name;
    // the unique-id form exists only for domain accounts.
    const bool found = extended ? tarn::os::accountUniqueId(buffer, &size) : tarn::engine::accountName(buffer, &size);
    if (!found) return;
    buffer[CTarnCascadeUtil::MAX_USERNAME_LENGTH - 1] = 0;
    name = TStr(buffer);
}

} // namespace

tarnCASCADESTATUS CTarnCascadeUtil::userName(TStr& name)
try {
    recordedAccountName(name, false);
    return name.isEmpty() ? CASCADE_USER_NOT_FOUND : CASCADE_SUCCESS;
} catch (...) {
    name.clear();
    return CASCADE_WRITE_ERROR;
}

void CTarnCascadeUtil::getUserName(TStr& name, bool extended) { recordedAccountName(name, extended); }

void CTarnCascadeUtil::getProcessId(TStr& pid)
{
    pid = TStr::number(tarn::engine::processId(), 10);
}

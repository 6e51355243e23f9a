// The util object: the shared containers' life across several objects, the
// object's own timer and the clean-up timer, the account name and the
// process id, and the lock on "CascadeMutex".
#include "cascade_lock.h"
#include "engine_fixture.h"

#include <os/os.h>
#include <tarncascade/c.h>
#include <tarnutil/tarn_mutex.h>
#include <tarnutil/ttimer.h>

#include "support/case_name.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

using tarn::test::ChildProcess;
using tarn::test::EngineTest;
using tarn::test::TimerUnitEnvironment;
using tarn::test::waitUntil;

namespace {

typedef CTarnCascadeUtilTestAccess Access;

// Timer periods are counted in units of 2 ms here, set before any timer is added.
const ::testing::Environment* const shortTimerUnit =
    ::testing::AddGlobalTestEnvironment(new TimerUnitEnvironment(2));

class CascadeUtil : public EngineTest {};

TEST_F(CascadeUtil, ObjectsShareTheContainersUntilTheLastGoes)
{
    ASSERT_EQ(0, Access::refCount());
    ASSERT_FALSE(Access::containersExist());

    std::unique_ptr<CTarnCascadeUtil> first(new CTarnCascadeUtil());
    const void* table = Access::checkoutsTableAddress();
    ASSERT_NE(nullptr, table);
    std::unique_ptr<CTarnCascadeUtil> second(new CTarnCascadeUtil());
    EXPECT_EQ(table, Access::checkoutsTableAddress());
    EXPECT_EQ(2, Access::refCount());

    first.reset();
    EXPECT_EQ(1, Access::refCount());
    EXPECT_EQ(table, Access::checkoutsTableAddress());
    second.reset();
    EXPECT_EQ(0, Access::refCount());
    EXPECT_FALSE(Access::containersExist());
}

TEST_F(CascadeUtil, NewFirstObjectStartsWithEmptyContainers)
{
    {
        CTarnCascadeUtil util;
        TStr candidates;
        ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "A:1;B:1", candidates));
        ASSERT_EQ(1u, Access::cascadingGroups().size());
    }
    CTarnCascadeUtil util;
    EXPECT_TRUE(Access::cascadingGroups().empty());
    TStr candidates;
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "", candidates));
    EXPECT_EQ("A:1", candidates.str());
}

TEST_F(CascadeUtil, CleanupTimerRunsFromTheFirstLoadToTheLastObject)
{
    std::unique_ptr<CTarnCascadeUtil> first(new CTarnCascadeUtil());
    EXPECT_EQ(0, Access::cleanupTimerId());
    ASSERT_EQ(CASCADE_SUCCESS, first->UpdateCheckoutsTable(REQUEST_CHECKIN, "A", ""));
    const int timer = Access::cleanupTimerId();
    EXPECT_NE(0, timer);

    std::unique_ptr<CTarnCascadeUtil> second(new CTarnCascadeUtil());
    ASSERT_EQ(CASCADE_SUCCESS, second->UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
    EXPECT_EQ(timer, Access::cleanupTimerId());

    first.reset();
    EXPECT_EQ(timer, Access::cleanupTimerId());
    second.reset();
    EXPECT_EQ(0, Access::cleanupTimerId());
    EXPECT_FALSE(TTimer::remove(timer));  // already unregistered

    CTarnCascadeUtil third;
    ASSERT_EQ(CASCADE_SUCCESS, third.UpdateCheckoutsTable(REQUEST_CHECKIN, "A", ""));
    EXPECT_NE(0, Access::cleanupTimerId());
    EXPECT_NE(timer, Access::cleanupTimerId());
}

// The clean-up timer outlives the object that registered it: with that object
// gone and another alive, the timer still drops the checkouts of ended processes.
TEST_F(CascadeUtil, CleanupTimerWorksAfterItsRegisteringObjectIsGone)
{
    std::unique_ptr<CTarnCascadeUtil> registering(new CTarnCascadeUtil());
    Access::setProcessId(tarn::test::ENDED_PID_A);
    ASSERT_EQ(CASCADE_SUCCESS, registering->UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
    Access::setProcessId(0);
    CTarnCascadeUtil remaining;
    registering.reset();

    EXPECT_TRUE(waitUntil([&] { return storedCheckouts(me()).empty(); }, 10000));
}

TEST_F(CascadeUtil, CleanupWithNoObjectLeftDoesNothing)
{
    storeCheckout(me(), "A", "90000001", 1);
    const std::string before = readFile(storeFile());
    EXPECT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
    EXPECT_EQ(before, readFile(storeFile()));
    EXPECT_FALSE(Access::containersExist());
    EXPECT_EQ(0, Access::refCount());
}

TEST_F(CascadeUtil, TimeoutIsReadWhenATimerIsAdded)
{
    CTarnCascadeUtil util;
    EXPECT_EQ(60, util.getTimeout());
    util.setTimeout(30);
    EXPECT_EQ(30, util.getTimeout());
    util.setTimeout(-4);  // stored without a check; TTimer refuses it
    util.addTimer([](void*) { return 0; }, nullptr);
    EXPECT_EQ(0, Access::timerId(util));
}

std::atomic<int> firstCalls{0};
std::atomic<int> secondCalls{0};
int countFirst(void*) { return ++firstCalls; }
int countSecond(void*) { return ++secondCalls; }

TEST_F(CascadeUtil, AddTimerRegistersOnceAndRemoveTimerStopsIt)
{
    CTarnCascadeUtil util;
    util.removeTimer();  // none yet: nothing happens
    EXPECT_EQ(0, Access::timerId(util));

    util.setTimeout(1);
    util.addTimer(countFirst, nullptr);
    const int timer = Access::timerId(util);
    ASSERT_NE(0, timer);
    util.addTimer(countSecond, nullptr);
    EXPECT_EQ(timer, Access::timerId(util));
    ASSERT_TRUE(waitUntil([] { return firstCalls.load() >= 3; }, 5000));

    util.removeTimer();
    EXPECT_EQ(0, Access::timerId(util));
    EXPECT_FALSE(TTimer::remove(timer));
    // Had the second addTimer registered a timer of its own, it would still be registered now.
    EXPECT_EQ(0, secondCalls.load());
}

std::atomic<int> throwingCalls{0};
std::atomic<int> quietCalls{0};
// Throws something else at every call: a standard exception, an allocation
// failure, and a value that is no exception class at all.
int throwFromTheHost(void*)
{
    switch (throwingCalls++ % 3) {
    case 0: throw std::runtime_error("the host's callback failed");
    case 1: throw std::bad_alloc();
    default: throw 17;
    }
}
int countQuietly(void*) { return ++quietCalls; }

// A host's timer callback that throws, registered as the header tells hosts
// to: nothing reaches the host, the throwing timer runs again at its next
// period, another object's timer keeps firing, and so does the engine's
// clean-up timer, which drops the checkout of an ended process meanwhile.
TEST_F(CascadeUtil, HostCallbackThatThrowsLeavesEveryTimerRunning)
{
    CTarnCascadeUtil thrower, quiet;
    thrower.setTimeout(1);
    quiet.setTimeout(1);
    Access::setProcessId(tarn::test::ENDED_PID_A);
    ASSERT_EQ(CASCADE_SUCCESS, thrower.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
    Access::setProcessId(0);
    ASSERT_EQ("A:1 1 " + std::to_string(tarn::test::ENDED_PID_A), storedCheckouts(me()));

    thrower.addTimer(throwFromTheHost, nullptr);
    quiet.addTimer(countQuietly, nullptr);
    ASSERT_NE(0, Access::timerId(thrower));
    EXPECT_TRUE(waitUntil([] { return throwingCalls.load() >= 6 && quietCalls.load() >= 6; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return storedCheckouts(me()).empty(); }, 10000));
    thrower.removeTimer();
    quiet.removeTimer();
}

struct NameCase {
    std::u16string account;
    std::string expected;
};

// The account's unique-id form as the OS layer gives it: empty where there is
// none (every POSIX account, and Windows accounts outside a domain).
std::string accountUniqueId()
{
    char16_t buffer[100] = {};
    unsigned long size = 100;
    if (!tarn::os::accountUniqueId(buffer, &size)) return std::string();
    buffer[99] = 0;
    return TStr(buffer).str();
}

TEST_F(CascadeUtil, UserNameFitsTheBufferOrIsEmpty)
{
    CTarnCascadeUtil util;
    EXPECT_EQ(me(), Access::userName(util));
    // The extended form is the unique id, never the logon name in its place.
    const std::string uniqueId = accountUniqueId();
    EXPECT_EQ(uniqueId, Access::userName(util, true).str());

    const int limit = Access::maxUserNameLength();
    const NameCase cases[] = {
        {std::u16string(limit - 1, u'a'), std::string(limit - 1, 'a')},
        {std::u16string(limit, u'a'), ""},
        {std::u16string(limit + 50, u'a'), ""},
        {u"J\u00fcrgen", "J\xc3\xbcrgen"},
        {u"", ""},
    };
    for (const NameCase& c : cases) {
        Access::setAccountName(&c.account);
        EXPECT_EQ(c.expected, Access::userName(util).str()) << c.account.size();
        EXPECT_EQ(uniqueId, Access::userName(util, true).str()) << c.account.size();
        // The public form gives hosts the same name, and says when there is none.
        TStr given("stale");
        EXPECT_EQ(c.expected.empty() ? CASCADE_USER_NOT_FOUND : CASCADE_SUCCESS, CTarnCascadeUtil::userName(given))
            << c.account.size();
        EXPECT_EQ(c.expected, given.str()) << c.account.size();
        // And the C interface: the engine's status, the empty text and length 0 when there is none.
        char buffer[2 * 100 * 3] = "stale";
        size_t length = 99;
        EXPECT_EQ(c.expected.empty() ? TARNCASCADE_USER_NOT_FOUND : TARNCASCADE_SUCCESS,
                  tarncascade_user_name(buffer, sizeof buffer, &length))
            << c.account.size();
        EXPECT_EQ(c.expected, std::string(buffer)) << c.account.size();
        EXPECT_EQ(c.expected.size(), length) << c.account.size();
    }
}

TEST_F(CascadeUtil, ProcessIdIsPlainDecimal)
{
    CTarnCascadeUtil util;
    EXPECT_EQ(TStr::number(tarn::os::currentProcessId(), 10), Access::processId(util));
    Access::setProcessId(1234);
    EXPECT_EQ("1234", Access::processId(util).str());
}

// Whether another thread can take "CascadeMutex" now. Asked from another
// thread: a Windows mutex is recursive for its holder.
bool takenElsewhere()
{
    bool taken = false;
    std::thread other([&taken] {
        TarnMutex mutex;
        taken = mutex.open("CascadeMutex") && mutex.tryLock();
    });
    other.join();
    return taken;
}

TEST_F(CascadeUtil, CascadeLockHoldsTheMachineWideMutex)
{
    {
        tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
        EXPECT_FALSE(lock.abandoned());
        EXPECT_FALSE(takenElsewhere());
    }
    EXPECT_TRUE(takenElsewhere());
}

// A name that cannot be opened gives no lock and no wait, also while
// "CascadeMutex" is held elsewhere; the caller proceeds.
TEST_F(CascadeUtil, CascadeLockThatCannotOpenProceedsWithoutLock)
{
    TarnMutex holder;
    ASSERT_TRUE(holder.open("CascadeMutex"));
    ASSERT_TRUE(holder.lock(-1));
    int asked = 0;
    for (const char* name : {"", "bad/name", ".hidden"}) {
        tarn::engine::CascadeLock plain(name);
        EXPECT_FALSE(plain.abandoned()) << name;
        tarn::engine::CascadeLock patient(name, [&asked] { return ++asked > 0; });
        EXPECT_FALSE(patient.abandoned()) << name;
    }
    EXPECT_EQ(0, asked);
}

// The wait that can be given up asks after each turn without the mutex, and
// takes a free mutex without asking.
TEST_F(CascadeUtil, CascadeLockGivesUpItsWaitWhenAsked)
{
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        TarnMutex mutex;
        held = mutex.open("CascadeMutex") && mutex.lock(-1);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, 5000));
    int asked = 0;
    {
        tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME, [&asked] { return ++asked == 3; });
        EXPECT_TRUE(lock.abandoned());
        EXPECT_EQ(3, asked);
    }
    release = true;
    holder.join();

    asked = 0;
    tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME, [&asked] { return ++asked > 0; });
    EXPECT_FALSE(lock.abandoned());
    EXPECT_EQ(0, asked);
    EXPECT_FALSE(takenElsewhere());
}

// An update waits while another holder has "CascadeMutex".
TEST_F(CascadeUtil, UpdateWaitsForTheMutex)
{
    CTarnCascadeUtil util;
    TarnMutex other;
    ASSERT_TRUE(other.open("CascadeMutex"));
    ASSERT_TRUE(other.lock(-1));
    std::atomic<bool> done{false};
    std::thread updater([&] {
        util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1");
        done = true;
    });
    // The updater cannot finish while the mutex is held; once released it does.
    EXPECT_FALSE(waitUntil([&] { return done.load(); }, 200));
    EXPECT_FALSE(fileExists(storeFile()));
    other.release();
    updater.join();
    EXPECT_EQ("A:1 1 " + text(myPid()).str(), storedCheckouts(me()));
}

#if defined(_WIN32)
// Another kind of object holding Global\CascadeMutex (any account may make
// one first): only the logon session's own mutex could be had, which keeps
// no process of another session out, so the engine's operations fail with
// the lock's status and write nothing. The machine's default store folder,
// whose mutex keeps the plain name, is named for it.
TEST_F(CascadeUtil, WindowsOnlyTheSessionsMutexFailsTheOperationWritingNothing)
{
    const std::string folder = tarn::os::machineDataFolder() + "tarn\\cascade\\";
    moveStoreTo(folder);
    const std::string store = folder + "CascadeInfo.cas";
    const bool existed = fileExists(store);
    const std::string before = existed ? readFile(store) : std::string();
    HANDLE squatter = ::CreateEventW(nullptr, TRUE, FALSE, L"Global\\CascadeMutex");
    ASSERT_NE(squatter, nullptr);
    {
        CTarnCascadeUtil util;
        EXPECT_EQ(CASCADE_LOCK_FAILED, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
        EXPECT_EQ(CASCADE_LOCK_FAILED, util.UpdateBorrowedTable(REQUEST_BORROW, "B", nullptr));
    }
    ::CloseHandle(squatter);
    EXPECT_EQ(existed, fileExists(store));
    if (existed) {
        EXPECT_TRUE(before == readFile(store));
    }
}
#endif

#if !defined(_WIN32)
// Holds the lock file's flock alone (as any account may, the file being
// every account's) until killed, after writing the marker file.
TARN_CHILD_ROLE(keepTheFlock)
{
    const int lockFile = tarn::os::openLockFile(arguments.at(0));
    if (lockFile < 0 || !tarn::os::lockFile(lockFile, -1)) return 1;
    std::ofstream(arguments.at(1)) << "ready";
    return tarn::test::sleepUntilKilled();
}

struct HeldLockCase {
    const char* name;
    tarnCASCADESTATUS (*run)(CTarnCascadeUtil& util);
};

const HeldLockCase kHeldLockCases[] = {
    {"Checkout", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"); }},
    {"Borrow", [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_BORROW, "B", nullptr); }},
    {"IsCheckedOut",
     [](CTarnCascadeUtil& util) {
         bool held = false;
         return util.IsCheckedOut("A", held, "1");
     }},
    {"GenerateCandidates",
     [](CTarnCascadeUtil& util) {
         TStr candidates;
         return util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "A:1;B:1", candidates);
     }},
};

class HeldLock : public CascadeUtil, public ::testing::WithParamInterface<HeldLockCase> {
protected:
    void TearDown() override
    {
        tarn::engine::setLockWaitBoundMs(0);
        CascadeUtil::TearDown();
    }
};

// A lock held for longer than the wait's bound (shortened here) fails the
// operation with the lock's status, and nothing is written.
TEST_P(HeldLock, FailsTheOperationAfterTheBoundWritingNothing)
{
    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
    const std::string before = readFile(storeFile());
    const std::string marker = storeFolder() + "flock-held";
    ChildProcess keeper = ChildProcess::start("keepTheFlock", {storeFolder() + "CascadeMutex.lock", marker});
    ASSERT_TRUE(waitUntil([&] { return fileExists(marker); }));
    tarn::engine::setLockWaitBoundMs(200);
    // In a child, so that a wait without end fails the case instead of hanging it.
    auto run = GetParam().run;
    ChildProcess waiter = ChildProcess::start([run] {
        CTarnCascadeUtil inChild;
        return static_cast<int>(run(inChild));
    });
    if (!waitUntil([&] { return !waiter.running(); }, 5000)) waiter.kill();
    EXPECT_EQ(CASCADE_LOCK_FAILED, waiter.wait());
    EXPECT_EQ(CASCADE_LOCK_FAILED, run(util));
    EXPECT_TRUE(before == readFile(storeFile()));
    keeper.kill();
    keeper.wait();
    EXPECT_EQ(CASCADE_SUCCESS, GetParam().run(util));
}

INSTANTIATE_TEST_SUITE_P(Operations, HeldLock, ::testing::ValuesIn(kHeldLockCases), tarn::test::CaseName());
#endif

} // namespace

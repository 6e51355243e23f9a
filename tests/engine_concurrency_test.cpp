// The engine with real processes and threads: checkouts of processes that end
// (normally or killed) are dropped by the clean-up, a process of another
// account counts as running, several processes and several host threads
// update the same store while the clean-up timer fires, and the last object
// goes while a clean-up is under way.
//
// The tests that fork do so before this process starts any thread of its own
// (the timer thread starts with the first table load), as CTest runs every
// test in a process of its own. Under ThreadSanitizer, whose children may not
// start threads after a fork of a process with threads, run them through CTest.
#include "engine_fixture.h"

#include <os/os.h>
#include <tarncascade/store_api.h>
#include <tarnutil/tarn_mutex.h>
#include <tarnutil/ttimer.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

using tarn::test::ChildProcess;
using tarn::test::EngineTest;
using tarn::test::TimerUnitEnvironment;
using tarn::test::waitUntil;

namespace {

typedef CTarnCascadeUtilTestAccess Access;

// The clean-up timer fires every 120 units: 120 ms here. Set before any timer is added.
const ::testing::Environment* const shortTimerUnit =
    ::testing::AddGlobalTestEnvironment(new TimerUnitEnvironment(1));

// The ids of a ":"-joined list, sorted.
std::vector<std::string> sortedIds(const std::string& list)
{
    std::vector<std::string> ids;
    TStr rest = list;
    while (!rest.isEmpty()) ids.push_back(rest.shift(":").str());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The stored record of one key as (count, sorted ids); count -1 when absent.
struct KeyRecord {
    int count = -1;
    std::vector<std::string> ids;
};

class EngineConcurrency : public EngineTest {
protected:
    static KeyRecord storedKey(const TStr& user, const TStr& feature)
    {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
        store.setUser(user);
        std::list<CheckoutRecord> records;
        store.getAllCheckoutInfo(records);
        KeyRecord found;
        for (const CheckoutRecord& record : records) {
            if (record.feature != feature) continue;
            found.count = record.refCount;
            found.ids = sortedIds(record.processIds.str());
        }
        return found;
    }
    static bool storedKeyHolds(const TStr& user, const TStr& feature, long pid)
    {
        const KeyRecord record = storedKey(user, feature);
        return std::find(record.ids.begin(), record.ids.end(), std::to_string(pid)) != record.ids.end();
    }
    // Eight processes check the same keys in and out; no update is lost.
    void expectNoUpdateLost();
};

int sleepUntilKilled()
{
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs body on a thread of its own and waits up to limitMs for it. A body
// still running then waits for something that never comes (a deadlock): the
// test fails and the program ends, since that thread can be neither joined
// nor stopped.
void withinWatchdog(int limitMs, const char* deadlock, const std::function<void()>& body)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        body();
        finished = true;
    });
    if (!waitUntil([&] { return finished.load(); }, limitMs)) {
        ADD_FAILURE() << deadlock;
        std::fflush(nullptr);
        std::_Exit(1);
    }
    worker.join();
}

// Holds "CascadeMutex" for its scope, as a host does around store calls (store_api.h).
class HostMutex {
public:
    HostMutex()
    {
        if (mMutex.open("CascadeMutex")) mMutex.lock(-1);
    }
    ~HostMutex() { mMutex.release(); }

private:
    TarnMutex mMutex;
};

TARN_CHILD_ROLE(checkOutAAndEnd)
{
    CTarnCascadeUtil util;
    return util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1") == CASCADE_SUCCESS ? 0 : 1;
}

TARN_CHILD_ROLE(checkOutAAndWaitToBeKilled)
{
    // Its own clean-up timer would drop the other child's checkout before
    // this test has seen it: the default unit keeps it from firing.
    tarn::seam::setTimerUnitMs(1000);
    CTarnCascadeUtil util;
    if (util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1") != CASCADE_SUCCESS) return 1;
    return sleepUntilKilled();
}

TEST_F(EngineConcurrency, CheckoutsOfEndedProcessesAreDroppedByTheCleanupTimer)
{
    ChildProcess ending = ChildProcess::start("checkOutAAndEnd");
    ChildProcess killed = ChildProcess::start("checkOutAAndWaitToBeKilled");
    ASSERT_EQ(0, ending.wait());
    const long killedPid = killed.pid();
    ASSERT_TRUE(waitUntil([&] { return storedKeyHolds(me(), "A:1", killedPid) || !killed.running(); }));
    ASSERT_TRUE(killed.running());
    killed.kill(9);
    ASSERT_EQ(128 + 9, killed.wait());
    ASSERT_EQ(2, storedKey(me(), "A:1").count);

    // This process's own checkout stays; the clean-up timer drops the two others.
    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "B", "1"));
    ASSERT_TRUE(waitUntil([&] { return storedKey(me(), "A:1").count == -1; }, 10000));
    EXPECT_EQ("B:1 1 " + text(myPid()).str(), storedCheckouts(me()));
}

#if !defined(_WIN32)
// The store file's identity and content: its inode and its bytes.
std::string fileIdentity(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "missing";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "inode " + std::to_string(info.st_ino) + ", " + std::to_string(bytes.size()) + " bytes " +
           std::to_string(std::hash<std::string>()(bytes));
}

// While another process holds a checkout, clean-up runs, checkout tests and
// candidates of this process that drop nothing leave the store file as it
// is: the same bytes, the same inode. Once that process has ended, the next
// clean-up run drops its record and writes.
TEST_F(EngineConcurrency, AnIdleCleanupLeavesTheStoreFileUntouchedWhileAnotherProcessHoldsACheckout)
{
    ChildProcess holder = ChildProcess::start("checkOutAAndWaitToBeKilled");
    ASSERT_TRUE(waitUntil([&] { return storedKeyHolds(me(), "A:1", holder.pid()) || !holder.running(); }));
    ASSERT_TRUE(holder.running());

    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "B", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, "C", nullptr));
    const std::string before = fileIdentity(storeFile());
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
        bool held = false;
        ASSERT_EQ(CASCADE_SUCCESS, util.IsCheckedOut("A", held, "1"));
        EXPECT_TRUE(held);
        TStr candidates;
        ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", TStr(), candidates));
        EXPECT_EQ(before, fileIdentity(storeFile())) << "run " << run;
    }

    holder.kill(9);
    ASSERT_EQ(128 + 9, holder.wait());
    ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
    EXPECT_NE(before, fileIdentity(storeFile()));
    EXPECT_EQ("B:1 1 " + text(myPid()).str(), storedCheckouts(me()));
}

TEST_F(EngineConcurrency, RunningProcessOfAnotherAccountCountsAsAlive)
{
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    ChildProcess other = ChildProcess::start([] { return sleepUntilKilled(); }, "nobody");
    ASSERT_TRUE(other.running());

    CTarnCascadeUtil util;
    Access::setProcessId(static_cast<unsigned long>(other.pid()));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
    Access::setProcessId(0);
    ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
    EXPECT_EQ("A:1 1 " + std::to_string(other.pid()), storedCheckouts(me()));

    other.kill(9);
    other.wait();
    ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
    EXPECT_EQ("", storedCheckouts(me()));
}
#endif

const int kRounds = 10;

// The rounds of ManyProcessesUpdatingTheSameKeys in one process; the number
// of failed operations goes into a file in the folder named by the argument.
TARN_CHILD_ROLE(checkTheSameKeysInAndOut)
{
    const std::string folder = arguments.at(0);
    int failures = 0;
    CTarnCascadeUtil util;
    for (int round = 0; round < kRounds; ++round) {
        failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1") != CASCADE_SUCCESS;
        failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "B", "") != CASCADE_SUCCESS;
        failures += util.UpdateCheckoutsTable(REQUEST_CHECKIN, "A", "1") != CASCADE_SUCCESS;
        failures += util.UpdateCheckoutsTable(REQUEST_CHECKIN, "B", "") != CASCADE_SUCCESS;
    }
    failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1") != CASCADE_SUCCESS;
    failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "B", "") != CASCADE_SUCCESS;
    failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "B", "") != CASCADE_SUCCESS;
    std::ofstream(std::filesystem::u8path(folder + "done-" + std::to_string(tarn::os::currentProcessId())))
        << failures;
    return sleepUntilKilled();
}

// Every process holds one checkout of A and two of B at the end; a lost update
// would show as a wrong count or a missing id. The processes stay alive until
// the store has been read (their clean-up timers fire meanwhile and must drop
// nothing), each telling through a file in the store folder that it is done.
void EngineConcurrency::expectNoUpdateLost()
{
    const int processes = 8;
    const std::string folder = storeFolder();
    std::vector<ChildProcess> children;
    for (int i = 0; i < processes; ++i) children.push_back(ChildProcess::start("checkTheSameKeysInAndOut", {folder}));
    std::vector<std::string> once;
    std::vector<std::string> twice;
    for (ChildProcess& child : children) {
        const std::string pid = std::to_string(child.pid());
        once.push_back(pid);
        twice.push_back(pid);
        twice.push_back(pid);
        const std::string marker = folder + "done-" + pid;
        EXPECT_TRUE(waitUntil([&] { return readFile(marker) != "" || !child.running(); }, 30000)) << pid;
        EXPECT_EQ("0", readFile(marker)) << pid;
    }
    std::sort(once.begin(), once.end());
    std::sort(twice.begin(), twice.end());

    const KeyRecord a = storedKey(me(), "A:1");
    EXPECT_EQ(processes, a.count);
    EXPECT_EQ(once, a.ids);
    const KeyRecord b = storedKey(me(), "B");
    EXPECT_EQ(2 * processes, b.count);
    EXPECT_EQ(twice, b.ids);

    for (ChildProcess& child : children) {
        child.kill(9);
        child.wait();
    }
}

TEST_F(EngineConcurrency, ManyProcessesUpdatingTheSameKeys) { expectNoUpdateLost(); }

// The same beside a mutex queue file that another program damaged: the
// processes lose the order of their turns, never an update, and none waits
// for ever.
TEST_F(EngineConcurrency, ManyProcessesUpdatingBesideADamagedMutexQueue)
{
    writeFile(storeFolder() + "CascadeMutex.lockstate", std::string(4096, '\xa5'));
    expectNoUpdateLost();
}

// Host threads update, generate candidates and ask while the clean-up timer
// fires; afterwards the store holds what the operations imply, and the
// clean-up has dropped what it should.
TEST_F(EngineConcurrency, HostThreadsWhileTheCleanupTimerFires)
{
    storeCheckout(me(), "Z", "90000001", 1);
    storeBorrow(me(), "old", "1000");
    CTarnCascadeUtil shared;
    ASSERT_EQ(CASCADE_SUCCESS, shared.UpdateCheckoutsTable(REQUEST_CHECKIN, "none", ""));  // starts the timer

    const int updaters = 4;
    const int rounds = 12;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < updaters; ++t) {
        threads.emplace_back([&, t] {
            // Half of the threads use the shared object, the others one of their own.
            std::unique_ptr<CTarnCascadeUtil> own(t % 2 ? new CTarnCascadeUtil() : nullptr);
            CTarnCascadeUtil& util = own ? *own : shared;
            const std::string key = "K" + std::to_string(t);
            const std::string borrowed = "F" + std::to_string(t);
            for (int round = 0; round <= rounds; ++round) {
                struct tm date = runtimeDate(2040, 1, 1);
                failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, key, "1") != CASCADE_SUCCESS;
                failures += util.UpdateBorrowedTable(REQUEST_BORROW, borrowed, &date) != CASCADE_SUCCESS;
                if (round == rounds) break;
                failures += util.UpdateCheckoutsTable(REQUEST_CHECKIN, key, "1") != CASCADE_SUCCESS;
                failures += util.UpdateBorrowedTable(REQUEST_RETURN, borrowed, nullptr) != CASCADE_SUCCESS;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            TStr candidates;
            failures += shared.GenerateCandidates(REQUEST_CANDIDATES, "K0", "1", "K0:1;K1:1;K2:1;K3:1", candidates) !=
                        CASCADE_SUCCESS;
            failures += candidates.find("K0:1") < 0;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            CTarnCascadeUtil passing;
            bool checkedOut = false;
            failures += passing.IsCheckedOut("K1", checkedOut, "") != CASCADE_SUCCESS;
        }
    });
    for (int t = 0; t < updaters; ++t) threads[t].join();
    stop = true;
    for (std::size_t t = updaters; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(0, failures.load());

    ASSERT_TRUE(waitUntil([&] { return storedKey(me(), "Z").count == -1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return storedBorrows(me()).find("old") == std::string::npos; }, 10000));
    const std::string pid = text(myPid()).str();
    for (int t = 0; t < updaters; ++t) {
        const KeyRecord record = storedKey(me(), ("K" + std::to_string(t) + ":1").c_str());
        EXPECT_EQ(1, record.count) << t;
        EXPECT_EQ(std::vector<std::string>{pid}, record.ids) << t;
        EXPECT_NE(std::string::npos, storedBorrows(me()).find("F" + std::to_string(t) + " ")) << t;
    }
}

#if !defined(_WIN32)
// A child made by fork while the parent's clean-up timer runs starts without
// timers; its first table load registers a clean-up timer of its own.
TEST_F(EngineConcurrency, ForkedChildRunsItsOwnCleanupTimer)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child starts a thread after a fork of a process with threads";
#endif
    // The parent's timer is registered with long units, so that only the child's can fire here.
    tarn::seam::setTimerUnitMs(1000);
    CTarnCascadeUtil parent;
    ASSERT_EQ(CASCADE_SUCCESS, parent.UpdateCheckoutsTable(REQUEST_CHECKIN, "none", ""));
    ASSERT_NE(0, Access::cleanupTimerId());
    tarn::seam::setTimerUnitMs(1);
    // The parent's timer thread is idle before the fork: one of its runs is
    // waited for, then a moment more. A fork made while another thread is
    // inside the allocator (as a thread starting up is) leaves the child's
    // allocator locked for ever under the address sanitizer, whose allocator
    // takes no lock around fork as glibc's malloc does.
    static std::atomic<bool> ran;
    ran = false;
    ASSERT_NE(0, TTimer::add(1, [](void*) { ran = true; return 0; }, nullptr, false));
    ASSERT_TRUE(waitUntil([] { return ran.load(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ChildProcess child = ChildProcess::start([this] {
        CTarnCascadeUtil util;
        Access::setProcessId(tarn::test::ENDED_PID_A);
        if (util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1") != CASCADE_SUCCESS) return 2;
        Access::setProcessId(0);
        return waitUntil([&] { return storedCheckouts(me()).empty(); }, 10000) ? 0 : 1;
    });
    EXPECT_EQ(0, child.wait());
}
#endif

// The last object goes while a clean-up is due: the destructor must neither
// free the containers under the callback nor deadlock against it. The process
// lock is held here past the timer's due time, so that the callback and the
// destructor both wait for it; which of them queued first alternates, and so
// (the lock handing over in that order) does which one runs first.
TEST_F(EngineConcurrency, LastObjectGoesWhileTheCleanupRuns)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::unique_ptr<CTarnCascadeUtil> util(new CTarnCascadeUtil());
        Access::setProcessId(tarn::test::ENDED_PID_A);
        ASSERT_EQ(CASCADE_SUCCESS, util->UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
        Access::setProcessId(0);

        std::thread destroyer;
        {
            std::unique_lock<std::recursive_mutex> held(tarn::processLock());
            const bool destructorFirst = attempt % 2 == 0;
            auto startDestroyer = [&] { destroyer = std::thread([&] { util.reset(); }); };
            if (destructorFirst) startDestroyer();
            std::this_thread::sleep_for(std::chrono::milliseconds(180));  // 1.5 clean-up periods
            if (!destructorFirst) startDestroyer();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        withinWatchdog(10000, "the destructor and the clean-up wait for each other", [&] { destroyer.join(); });
        EXPECT_EQ(0, Access::refCount());
        EXPECT_EQ(0, Access::cleanupTimerId());
        EXPECT_FALSE(Access::containersExist());
    }
}

// What the host's own timer (addTimer) does: an engine operation on the timer thread.
struct HostTimerWork {
    CTarnCascadeUtil* util;
    std::atomic<int> runs{0};
    std::atomic<int> failures{0};
};

int hostTimerRound(void* arg)
{
    HostTimerWork& work = *static_cast<HostTimerWork*>(arg);
    TStr candidates;
    work.failures += work.util->GenerateCandidates(REQUEST_CANDIDATES, "E", "1", "E:1;T:1", candidates) !=
                     CASCADE_SUCCESS;
    ++work.runs;
    return 0;
}

// A host that follows store_api.h: one thread holds "CascadeMutex" around
// each store call, another uses the engine, the clean-up timer fires every
// 120 ms and the host's own timer runs an engine operation every 7 ms. Each
// side waits for the other only while the other holds both locks, so every
// call returns; the store then holds what the calls imply.
TEST_F(EngineConcurrency, HostHoldingTheMutexAroundStoreCallsBesideTheEngine)
{
    const int rounds = 100;
    std::atomic<int> failures{0};
    HostTimerWork timerWork;
    withinWatchdog(120000, "a store call under \"CascadeMutex\" and the engine wait for each other", [&] {
        CTarnCascadeUtil util;
        timerWork.util = &util;
        util.setTimeout(7);
        util.addTimer(hostTimerRound, &timerWork);
        std::thread host([&] {
            for (int round = 0; round < rounds; ++round) {
                const TStr feature = ("H" + std::to_string(round % 5)).c_str();
                TarnMutex mutex;
                if (mutex.open("CascadeMutex")) mutex.lock(-1);
                failures += !mutex.isHeld();
                failures += tarncascadeSetBorrowInfo(feature, "host", "2000000000") != CASCADE_SUCCESS;
                TStr expiry;
                failures += tarncascadeGetBorrowInfo(feature, "host", expiry) != CASCADE_SUCCESS;
                mutex.release();
            }
        });
        struct tm date = runtimeDate(2040, 1, 1);
        for (int round = 0; round < rounds || timerWork.runs < 3; ++round) {
            failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1") != CASCADE_SUCCESS;
            failures += util.UpdateBorrowedTable(REQUEST_BORROW, "EB", &date) != CASCADE_SUCCESS;
            bool checkedOut = false;
            failures += util.IsCheckedOut("E", checkedOut, "1") != CASCADE_SUCCESS || !checkedOut;
            failures += util.UpdateCheckoutsTable(REQUEST_CHECKIN, "E", "1") != CASCADE_SUCCESS;
        }
        host.join();
        util.removeTimer();
    });
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, timerWork.failures.load());
    EXPECT_EQ("", storedCheckouts(me()));
    EXPECT_NE(std::string::npos, storedBorrows(me()).find("EB "));
    EXPECT_EQ("H0 2000000000 | H1 2000000000 | H2 2000000000 | H3 2000000000 | H4 2000000000", storedBorrows("host"));
}

// The last object goes while its thread holds "CascadeMutex" for the host and
// a clean-up run waits for it: the run gives up its wait once its timer is
// being removed, instead of keeping the destructor waiting for ever.
TEST_F(EngineConcurrency, LastObjectGoesWhileItsThreadHoldsTheMutex)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<CTarnCascadeUtil> util(new CTarnCascadeUtil());
        ASSERT_EQ(CASCADE_SUCCESS, util->UpdateCheckoutsTable(REQUEST_CHECKIN, "none", ""));  // starts the timer
        withinWatchdog(20000, "the destructor waits for a clean-up that waits for this thread's mutex", [&] {
            HostMutex mutex;
            std::this_thread::sleep_for(std::chrono::milliseconds(180));  // 1.5 clean-up periods
            util.reset();
        });
        EXPECT_EQ(0, Access::refCount());
        EXPECT_EQ(0, Access::cleanupTimerId());
        EXPECT_FALSE(Access::containersExist());
    }
}

#if !defined(_WIN32)
// A fork while the clean-up waits for "CascadeMutex", which the forking
// thread holds for the host: the clean-up holds nothing of the library while
// it waits, so the child's first library call returns.
TEST_F(EngineConcurrency, ForkWhileTheCleanupWaitsForTheMutex)
{
    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKIN, "none", ""));  // starts the timer
    ChildProcess child;
    {
        HostMutex mutex;
        std::this_thread::sleep_for(std::chrono::milliseconds(180));  // 1.5 clean-up periods
        child = ChildProcess::start([] {
            return tarncascadeSetBorrowInfo("F", "child", "2000000000") == CASCADE_SUCCESS ? 0 : 1;
        });
    }
    const bool ended = waitUntil([&] { return !child.running(); }, 10000);
    if (!ended) child.kill();
    EXPECT_TRUE(ended) << "the child's first library call waits for a lock its parent's clean-up held";
    EXPECT_EQ(ended ? 0 : 137, child.wait());
    EXPECT_EQ("F 2000000000", storedBorrows("child"));
}
#endif

} // namespace

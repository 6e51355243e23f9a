// The library's locks across a fork. The forking thread takes the in-process
// lock before the fork, so that the child never inherits it held by a thread
// the child does not have, and it does so before the utility library's
// locks, which the lock's holders take under it. A holder of "CascadeMutex"
// stays its own process's: a child neither releases it nor keeps it alive.
#include "cascade_lock.h"
#include "process_lock.h"

#include <os/os.h>

#include <tarncascade/c.h>
#include <tarncascade/store_api.h>
#include <tarnutil/tarn_mutex.h>
#include <tarnutil/ttimer.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#if !defined(_WIN32)
namespace {

using tarn::test::ChildProcess;
using tarn::test::waitUntil;

int doNothing(void*) { return 0; }

// What the thread that holds the lock at the moment of the fork does under it.
struct ForkCase {
    const char* name;
    void (*underTheLock)();
};

class ProcessLockFork : public tarn::test::TempStoreTest, public ::testing::WithParamInterface<ForkCase> {};

// Another thread holds the lock when the fork is asked for, and goes on
// under it for a while. The fork waits for it; the child's first library call
// then returns.
TEST_P(ProcessLockFork, ChildOfAForkWhileAnotherThreadHoldsTheLockCanCallTheLibrary)
{
    // The timer service is made after the lock (made when the library is
    // loaded), as in a host: pthread alone would run its fork handler first.
    TTimer::remove(TTimer::add(1000, doNothing, nullptr, false));

    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the fork below waits meanwhile
        GetParam().underTheLock();
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, 10000));

    // Forked and waited for on a thread of its own: a fork that never returns shows as that thread never ending.
    std::atomic<bool> forked{false};
    int exitCode = -1;
    bool ended = false;
    std::thread forker([&] {
        ChildProcess child = ChildProcess::start([] {
            TStr expiry;
            return tarncascadeGetBorrowInfo("F", "child", expiry) == CASCADE_FILE_UNAVAILABLE ? 0 : 1;
        });
        forked = true;
        ended = waitUntil([&] { return !child.running(); }, 10000);
        if (!ended) child.kill();
        exitCode = child.wait();
    });
    if (!waitUntil([&] { return forked.load(); }, 20000)) {
        ADD_FAILURE() << "the fork waits for the lock while holding a lock its holder waits for";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    forker.join();
    holder.join();
    EXPECT_TRUE(ended) << "the child's first library call waits for a lock held in its parent";
    EXPECT_EQ(0, exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ProcessLockFork,
    ::testing::Values(ForkCase{"HolderOnlyWaits", [] {}},
                      // The timer service's lock, taken under the process lock as a table load does.
                      ForkCase{"HolderAddsATimer", [] { TTimer::remove(TTimer::add(1000, doNothing, nullptr, false)); }}),
    tarn::test::CaseName());

// 0 when "CascadeMutex" is busy, 2 when another process could have it at once.
int triedFromAnotherProcess()
{
    return ChildProcess::start([] {
               TarnMutex mutex;
               if (!mutex.open("CascadeMutex")) return 1;
               return mutex.tryLock() ? 2 : 0;
           })
        .wait();
}

class StoreLockFork : public tarn::test::TempStoreTest {};

// A host holds the store lock and forks; the child releases the holder it
// inherited (as an unwinding guard does) and ends. The parent still holds
// the lock: no other process gets it until the parent releases it.
TEST_F(StoreLockFork, AChildsReleaseOfTheInheritedHolderReleasesNothing)
{
    tarncascade_store_lock* lock = nullptr;
    ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_store_lock_acquire(&lock));
    ChildProcess child = ChildProcess::start(
        [lock] { return tarncascade_store_lock_release(lock) == TARNCASCADE_SUCCESS ? 0 : 1; });
    EXPECT_EQ(0, child.wait());
    EXPECT_EQ(0, triedFromAnotherProcess());
    EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_store_lock_release(lock));
    EXPECT_EQ(2, triedFromAnotherProcess());
}

// A pre-forking host: it holds the store lock, forks a worker that never
// execs, and is killed. The worker keeps no descriptor of the lock, so the
// lock is free once the host is gone.
TEST_F(StoreLockFork, AWorkerOfAKilledHostKeepsNoLock)
{
    const std::string marker = storeFolder() + "worker";
    ChildProcess host = ChildProcess::start([marker] {
        tarncascade_store_lock* lock = nullptr;
        if (tarncascade_store_lock_acquire(&lock) != TARNCASCADE_SUCCESS) return 1;
        const pid_t worker = ::fork();
        if (worker < 0) return 2;
        if (worker == 0) {
            for (;;) ::pause();
        }
        std::ofstream(marker + ".part") << worker;
        std::rename((marker + ".part").c_str(), marker.c_str());
        return tarn::test::sleepUntilKilled();
    });
    ASSERT_TRUE(waitUntil([&] { return fileExists(marker); }));
    const pid_t worker = static_cast<pid_t>(std::stol(readFile(marker)));
    EXPECT_EQ(0, triedFromAnotherProcess());
    host.kill();
    host.wait();
    EXPECT_EQ(2, triedFromAnotherProcess());
    ::kill(worker, SIGKILL);
}

// A flock kept by another process (any account may take the 0666 lock
// file's): the store lock is not handed out once the wait's bound (shortened
// here) has passed, and nothing stays held.
TEST_F(StoreLockFork, AcquireGivesUpAfterTheBound)
{
    const std::string marker = storeFolder() + "flock-held";
    const std::string lockPath = storeFolder() + "CascadeMutex.lock";
    ChildProcess keeper = ChildProcess::start([lockPath, marker] {
        const int lockFile = tarn::os::openLockFile(lockPath);
        if (lockFile < 0 || !tarn::os::lockFile(lockFile, -1)) return 1;
        std::ofstream(marker) << "ready";
        return tarn::test::sleepUntilKilled();
    });
    ASSERT_TRUE(waitUntil([&] { return fileExists(marker); }));
    // In a child, so that a wait without end fails the case instead of hanging it.
    ChildProcess waiter = ChildProcess::start([] {
        tarn::engine::setLockWaitBoundMs(200);
        int notAHolder = 0;
        tarncascade_store_lock* lock = reinterpret_cast<tarncascade_store_lock*>(&notAHolder);
        const tarncascade_status status = tarncascade_store_lock_acquire(&lock);
        return status == TARNCASCADE_LOCK_FAILED && lock == nullptr ? 0 : 1;
    });
    if (!waitUntil([&] { return !waiter.running(); }, 5000)) waiter.kill();
    EXPECT_EQ(0, waiter.wait());
    keeper.kill();
    keeper.wait();
    EXPECT_EQ(2, triedFromAnotherProcess());
}

} // namespace
#endif

// The C interface's handles where a host's threads and the timer thread
// meet: a handle's timer removed, and the handle destroyed, from two places
// at once. Each race runs many rounds; run under the address and thread
// sanitizers (make test SANITIZE=address|thread) it shows any access to a
// freed handle, and in every build the statuses the header promises.
//
// A C++ program, not a case of the C99 test: it needs threads on every
// platform and the timer service's shorter unit, which only the C++ test
// seam gives; with one-second units a round would take seconds.
#include <tarncascade/c.h>

#include <tarnutil/timer_seam.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using tarn::test::TempStoreTest;

const int kRounds = 150;

void pauseMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits up to ten seconds for flag; true when it came.
bool waitFor(const std::atomic<bool>& flag)
{
    for (int waited = 0; waited < 10000; ++waited) {
        if (flag.load()) return true;
        pauseMs(1);
    }
    return flag.load();
}

// What one round's callback and its threads share.
struct Round {
    tarncascade_util* util = nullptr;
    std::atomic<bool> entered{false};       // a run of the callback has begun
    std::atomic<bool> go{false};            // the callback may go on
    std::atomic<int> running{0};            // runs in progress
    std::atomic<int> runs{0};               // runs begun
    std::atomic<int> statusInCallback{-1};  // what the callback's own call gave
    std::atomic<bool> calledInCallback{false};  // the callback's own call has returned
};

// Marks a run, then waits for the test's signal before its own call, so
// that the call meets the other party's in progress.
void enterRun(Round& round)
{
    round.running.fetch_add(1);
    round.runs.fetch_add(1);
    round.entered.store(true);
    waitFor(round.go);
}

int TARNCASCADE_CALL destroyOwnHandle(void* arg)
{
    Round& round = *static_cast<Round*>(arg);
    enterRun(round);
    // Long enough for the host thread to be waiting in remove_timer.
    pauseMs(2);
    if (round.statusInCallback.load() == -1) round.statusInCallback.store(tarncascade_util_destroy(round.util));
    round.running.fetch_sub(1);
    return 0;
}

int TARNCASCADE_CALL removeOwnTimer(void* arg)
{
    Round& round = *static_cast<Round*>(arg);
    enterRun(round);
    if (round.statusInCallback.load() == -1) round.statusInCallback.store(tarncascade_util_remove_timer(round.util));
    round.calledInCallback.store(true);
    pauseMs(2);
    round.running.fetch_sub(1);
    return 0;
}

int TARNCASCADE_CALL countRun(void* arg)
{
    Round& round = *static_cast<Round*>(arg);
    round.running.fetch_add(1);
    round.runs.fetch_add(1);
    round.entered.store(true);
    pauseMs(1);
    round.running.fetch_sub(1);
    return 0;
}

class HandleRaces : public TempStoreTest {
protected:
    void SetUp() override
    {
        TempStoreTest::SetUp();
        tarn::seam::setTimerUnitMs(1);
    }
    void TearDown() override
    {
        tarn::seam::setTimerUnitMs(0);
        TempStoreTest::TearDown();
    }

    // A handle whose timer runs callback(&round) every unit.
    static void startTimer(Round& round, tarncascade_timer_callback callback)
    {
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_create(&round.util));
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(round.util, 1));
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(round.util, callback, &round));
    }

    // The handle is gone for every call, and its callback runs no more.
    static void expectGone(Round& round, int n)
    {
        int timeout = 0;
        EXPECT_EQ(TARNCASCADE_INVALID_HANDLE, tarncascade_util_get_timeout(round.util, &timeout)) << "round " << n;
        EXPECT_EQ(TARNCASCADE_INVALID_HANDLE, tarncascade_util_remove_timer(round.util)) << "round " << n;
        EXPECT_EQ(TARNCASCADE_INVALID_HANDLE, tarncascade_util_destroy(round.util)) << "round " << n;
        const int runs = round.runs.load();
        pauseMs(5);
        EXPECT_EQ(runs, round.runs.load()) << "round " << n << ": the callback ran after its handle went";
        EXPECT_EQ(0, round.running.load()) << "round " << n;
    }
};

// The callback destroys its own handle while the host waits in
// remove_timer for that very run: the waiting call finishes on a whole
// object and says the handle went.
TEST_F(HandleRaces, CallbackDestroysTheHandleWhileRemoveTimerWaits)
{
    for (int n = 0; n < kRounds && !HasFailure(); ++n) {
        Round round;
        startTimer(round, destroyOwnHandle);
        ASSERT_TRUE(waitFor(round.entered)) << "round " << n << ": the timer never ran";
        round.go.store(true);
        // Mostly remove_timer waits for the run, which destroys the handle;
        // on a loaded machine the destroy may come first. Either way the
        // handle went.
        EXPECT_EQ(TARNCASCADE_INVALID_HANDLE, tarncascade_util_remove_timer(round.util)) << "round " << n;
        for (int waited = 0; waited < 10000 && round.running.load() != 0; ++waited) pauseMs(1);
        EXPECT_EQ(TARNCASCADE_SUCCESS, round.statusInCallback.load()) << "round " << n;
        expectGone(round, n);
    }
}

// Two host threads: one removes the handle's timer, the other destroys the
// handle, while a run of the callback may be in progress. Both return, the
// destroy succeeds, and once both have returned no run is left.
TEST_F(HandleRaces, DestroyRacesRemoveTimerFromTwoThreads)
{
    for (int n = 0; n < kRounds && !HasFailure(); ++n) {
        Round round;
        startTimer(round, countRun);
        ASSERT_TRUE(waitFor(round.entered)) << "round " << n << ": the timer never ran";
        std::atomic<bool> start{false};
        std::atomic<int> removed{-1};
        std::atomic<int> destroyed{-1};
        std::thread remover([&] {
            waitFor(start);
            removed.store(tarncascade_util_remove_timer(round.util));
        });
        std::thread destroyer([&] {
            waitFor(start);
            destroyed.store(tarncascade_util_destroy(round.util));
        });
        start.store(true);
        remover.join();
        destroyer.join();
        EXPECT_EQ(TARNCASCADE_SUCCESS, destroyed.load()) << "round " << n;
        EXPECT_TRUE(removed.load() == TARNCASCADE_SUCCESS || removed.load() == TARNCASCADE_INVALID_HANDLE)
            << "round " << n << ": remove_timer gave " << tarncascade_status_name(removed.load());
        EXPECT_EQ(0, round.running.load()) << "round " << n;
        expectGone(round, n);
    }
}

// The callback removes its own timer while a host thread destroys the
// handle: destroy waits for that run to end, whichever of the two took the
// timer away. Every other round the destroy comes once the callback's
// removal has returned, while the run goes on.
TEST_F(HandleRaces, CallbackRemovesItsTimerWhileAnotherThreadDestroysTheHandle)
{
    for (int n = 0; n < kRounds && !HasFailure(); ++n) {
        Round round;
        startTimer(round, removeOwnTimer);
        ASSERT_TRUE(waitFor(round.entered)) << "round " << n << ": the timer never ran";
        round.go.store(true);
        if (n % 2 == 1) waitFor(round.calledInCallback);
        EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_destroy(round.util)) << "round " << n;
        EXPECT_EQ(0, round.running.load()) << "round " << n << ": destroy returned while its callback ran";
        const int inCallback = round.statusInCallback.load();
        EXPECT_TRUE(inCallback == TARNCASCADE_SUCCESS || inCallback == TARNCASCADE_INVALID_HANDLE)
            << "round " << n << ": remove_timer in the callback gave " << tarncascade_status_name(inCallback);
        expectGone(round, n);
    }
}

// Where the thread adding a timer is to be held, and the test's signals to it.
std::atomic<int> gHoldAddAt{-1};
std::atomic<bool> gAddHeld{false};
std::atomic<bool> gAddReleased{false};

void holdAddingThread(tarn::seam::TimerAddPoint point)
{
    if (static_cast<int>(point) != gHoldAddAt.load()) return;
    gAddHeld.store(true);
    waitFor(gAddReleased);
}

// A destroy that comes while add_timer is held at each point where the
// adding thread has just released a mutex: the destroyed handle never keeps
// a timer, its callback never runs after the destroy, and an add that the
// destroy overtook says the handle went.
TEST_F(HandleRaces, DestroyWhileAddTimerIsHeldAfterEachMutexItReleases)
{
    struct Case {
        const char* name;
        tarn::seam::TimerAddPoint point;
        bool addMaySucceed;   // the timer was registered before the destroy, which removes it
    };
    const Case cases[] = {
        {"held after the handle's check", tarn::seam::TIMER_ADD_HANDLE_CHECKED, false},
        {"held after the timer's registration", tarn::seam::TIMER_ADD_REGISTERED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Round round;
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_create(&round.util));
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(round.util, 1));
        gHoldAddAt.store(static_cast<int>(c.point));
        gAddHeld.store(false);
        gAddReleased.store(false);
        tarn::seam::setTimerAddPause(holdAddingThread);
        std::atomic<int> added{-1};
        std::thread adder([&] { added.store(tarncascade_util_add_timer(round.util, countRun, &round)); });
        EXPECT_TRUE(waitFor(gAddHeld)) << "add_timer never reached the point";
        EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_destroy(round.util));
        const int runsAtDestroy = round.runs.load();
        gAddReleased.store(true);
        adder.join();
        tarn::seam::setTimerAddPause(nullptr);
        if (c.addMaySucceed) {
            EXPECT_TRUE(added.load() == TARNCASCADE_SUCCESS || added.load() == TARNCASCADE_INVALID_HANDLE)
                << "add_timer gave " << tarncascade_status_name(added.load());
        } else {
            EXPECT_EQ(TARNCASCADE_INVALID_HANDLE, added.load());
        }
        // Thirty timer units: a timer left behind would have run.
        pauseMs(30);
        EXPECT_EQ(runsAtDestroy, round.runs.load()) << "the callback ran after its handle was destroyed";
        EXPECT_EQ(0, round.running.load());
    }
}

#if !defined(_WIN32)
int TARNCASCADE_CALL holdRun(void* arg)
{
    enterRun(*static_cast<Round*>(arg));
    static_cast<Round*>(arg)->running.fetch_sub(1);
    return 0;
}

std::atomic<int> gChildRuns{0};

int TARNCASCADE_CALL countChildRun(void*)
{
    gChildRuns.fetch_add(1);
    return 0;
}

// A child made by fork while the handle's callback runs in the parent
// inherits the handle, but neither its timer nor that run: a timer it adds
// runs there, and destroying the handle there does not wait for the
// parent's run.
TEST_F(HandleRaces, ForkedChildStartsWithoutTheParentsTimerOrItsRun)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child starts a thread after a fork of a process with threads";
#endif
    Round round;
    startTimer(round, holdRun);
    ASSERT_TRUE(waitFor(round.entered)) << "the timer never ran";
    tarn::test::ChildProcess child = tarn::test::ChildProcess::start([&round] {
        if (tarncascade_util_add_timer(round.util, countChildRun, nullptr) != TARNCASCADE_SUCCESS) return 2;
        for (int waited = 0; waited < 10000 && gChildRuns.load() == 0; ++waited) pauseMs(1);
        if (gChildRuns.load() == 0) return 3;   // the parent's timer taken for the child's
        return tarncascade_util_destroy(round.util) == TARNCASCADE_SUCCESS ? 0 : 4;
    });
    EXPECT_EQ(0, child.wait());
    round.go.store(true);
    EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_destroy(round.util));
    EXPECT_EQ(0, round.running.load());
}
#endif

} // namespace

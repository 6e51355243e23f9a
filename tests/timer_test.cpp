// TTimer: periodic callbacks on the timer thread, removal while they run,
// the process's exit and fork.
#include <tarnutil/cleanup.h>
#include <tarnutil/ttimer.h>

#include "support/case_name.h"

#include <os/os.h>
#include <tarnutil/timer_seam.h>
#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

using tarn::test::CaseName;
using tarn::test::ChildProcess;
using tarn::test::waitUntil;

// Allocations that fail on demand: while a FailingAllocations object of the
// calling thread has failures left, operator new throws std::bad_alloc
// there. Other threads (the timer thread) allocate as usual.
thread_local int tFailingAllocations = 0;

void* operator new(std::size_t size)
{
    if (tFailingAllocations > 0) {
        --tFailingAllocations;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

// Not inlined: the compiler would pair the free() with the new expressions
// that built-in knowledge ties to the standard operator new, and warn.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

class FailingAllocations {
public:
    explicit FailingAllocations(int count) { tFailingAllocations = count; }
    ~FailingAllocations() { tFailingAllocations = 0; }
    int left() const { return tFailingAllocations; }
};

// A timer unit of 5 ms keeps every test short.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { tarn::seam::setTimerUnitMs(5); }
    void TearDown() override { tarn::seam::setTimerUnitMs(0); }
};

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> id{0};
};

int countCall(void* arg)
{
    ++static_cast<Counter*>(arg)->calls;
    return 0;
}

TEST_F(TimerTest, RunsRepeatedlyUntilRemoved)
{
    Counter counter;
    const int id = TTimer::add(1, countCall, &counter, true);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(waitUntil([&counter] { return counter.calls.load() >= 3; }));
    EXPECT_TRUE(TTimer::remove(id));
    const int afterRemove = counter.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));   // eight periods
    EXPECT_EQ(counter.calls.load(), afterRemove);
    EXPECT_FALSE(TTimer::remove(id));   // gone
}

TEST_F(TimerTest, OnceTimerRunsOnce)
{
    Counter counter;
    const int id = TTimer::add(1, countCall, &counter, false);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(waitUntil([&counter] { return counter.calls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_FALSE(TTimer::remove(id));   // it unregistered itself after its run
}

TEST_F(TimerTest, FirstRunComesOnePeriodLater)
{
    Counter counter;
    const int id = TTimer::add(10000, countCall, &counter, true);   // 50 s
    ASSERT_NE(id, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter.calls.load(), 0);
    EXPECT_TRUE(TTimer::remove(id));
}

// Spread timers: the first run of each comes between one and two periods
// after its registration, at a phase of its own, and the period follows.
struct FirstRun {
    std::chrono::steady_clock::time_point added;
    std::atomic<long long> firstMs{-1};
    std::atomic<int> calls{0};
};

int noteFirstRun(void* arg)
{
    FirstRun* run = static_cast<FirstRun*>(arg);
    if (run->calls++ == 0)
        run->firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run->added)
                           .count();
    return 0;
}

TEST_F(TimerTest, SpreadTimersStartAtPhasesOfTheirOwn)
{
    const int period = 40;   // 200 ms
    const int timers = 6;
    FirstRun runs[timers];
    int ids[timers];
    for (int i = 0; i < timers; ++i) {
        runs[i].added = std::chrono::steady_clock::now();
        ids[i] = TTimer::addSpread(period, noteFirstRun, &runs[i]);
        ASSERT_NE(0, ids[i]);
    }
    ASSERT_TRUE(waitUntil([&runs] {
        for (const FirstRun& run : runs)
            if (run.calls.load() < 2) return false;
        return true;
    }));
    long long earliest = runs[0].firstMs;
    long long latest = runs[0].firstMs;
    for (int i = 0; i < timers; ++i) {
        EXPECT_TRUE(TTimer::remove(ids[i]));
        EXPECT_GE(runs[i].firstMs.load(), 200) << i;
        earliest = std::min(earliest, runs[i].firstMs.load());
        latest = std::max(latest, runs[i].firstMs.load());
    }
    // Six draws over 200 ms all within 10 ms of each other: about one in 10^5.
    EXPECT_GT(latest - earliest, 10);
    EXPECT_EQ(0, TTimer::addSpread(0, noteFirstRun, &runs[0]));
    EXPECT_EQ(0, TTimer::addSpread(1, nullptr, &runs[0]));
}

struct BadAdd {
    const char* name;
    int period;
    bool nullCallback;
};

void PrintTo(const BadAdd& c, std::ostream* out) { *out << "period " << c.period << (c.nullCallback ? ", no callback" : ""); }

class TimerRefusalTest : public TimerTest, public ::testing::WithParamInterface<BadAdd> {};

TEST_P(TimerRefusalTest, GivesZero)
{
    Counter counter;
    EXPECT_EQ(TTimer::add(GetParam().period, GetParam().nullCallback ? nullptr : countCall, &counter, true), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, TimerRefusalTest,
                         ::testing::Values(BadAdd{"ZeroPeriod", 0, false}, BadAdd{"NegativePeriod", -1, false},
                                           BadAdd{"SmallestPeriod", -2147483647 - 1, false},
                                           BadAdd{"NoCallback", 1, true}),
                         CaseName());

TEST_F(TimerTest, IdsAreDistinctAndNeverReused)
{
    Counter counter;
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
        int id = TTimer::add(100000, countCall, &counter, true);
        ASSERT_GT(id, 0);
        if (!ids.empty()) {
            EXPECT_GT(id, ids.back());
        }
        ids.push_back(id);
        EXPECT_TRUE(TTimer::remove(id));   // freed at once, yet the next id is new
    }
    EXPECT_FALSE(TTimer::remove(0));
    EXPECT_FALSE(TTimer::remove(-1));
    EXPECT_FALSE(TTimer::remove(ids.back() + 1000));
}

TEST_F(TimerTest, HugePeriodIsAccepted)
{
    tarn::seam::setTimerUnitMs(2147483647);
    Counter counter;
    const int id = TTimer::add(2147483647, countCall, &counter, true);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(TTimer::remove(id));
    EXPECT_EQ(counter.calls.load(), 0);
}

// ---- removal while the callback runs -----------------------------------------------

struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

int blockUntilReleased(void* arg)
{
    Blocking* state = static_cast<Blocking*>(arg);
    state->entered = true;
    waitUntil([state] { return state->release.load(); });
    state->finished = true;
    return 0;
}

TEST_F(TimerTest, RemoveWaitsForTheRunningCallback)
{
    Blocking state;
    const int id = TTimer::add(1, blockUntilReleased, &state, true);
    ASSERT_TRUE(waitUntil([&state] { return state.entered.load(); }));

    std::atomic<bool> returned{false};
    std::atomic<bool> finishedAtReturn{false};
    std::thread remover([&] {
        EXPECT_TRUE(TTimer::remove(id));
        finishedAtReturn = state.finished.load();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    state.release = true;
    remover.join();
    EXPECT_TRUE(finishedAtReturn.load());
}

TEST_F(TimerTest, RemoveWaitsForARunningOnceTimer)
{
    Blocking state;
    const int id = TTimer::add(1, blockUntilReleased, &state, false);
    ASSERT_TRUE(waitUntil([&state] { return state.entered.load(); }));
    std::thread releaser([&state] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        state.release = true;
    });
    EXPECT_TRUE(TTimer::remove(id));
    EXPECT_TRUE(state.finished.load());
    releaser.join();
}

int removeItself(void* arg)
{
    Counter* counter = static_cast<Counter*>(arg);
    ++counter->calls;
    // Returns at once although this very callback is running.
    return TTimer::remove(counter->id.load()) ? 0 : 1;
}

TEST_F(TimerTest, RemoveFromItsOwnCallbackReturns)
{
    Counter counter;
    counter.id = TTimer::add(1, removeItself, &counter, true);
    ASSERT_NE(counter.id.load(), 0);
    ASSERT_TRUE(waitUntil([&counter] { return counter.calls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_FALSE(TTimer::remove(counter.id.load()));
}

struct Pair {
    Counter victim;
    std::atomic<bool> removed{false};
};

int removeTheOther(void* arg)
{
    Pair* pair = static_cast<Pair*>(arg);
    if (!pair->removed.load()) pair->removed = TTimer::remove(pair->victim.id.load());
    return 0;
}

TEST_F(TimerTest, RemoveAnotherTimerFromACallback)
{
    Pair pair;
    pair.victim.id = TTimer::add(10, countCall, &pair.victim, true);   // 50 ms
    const int remover = TTimer::add(1, removeTheOther, &pair, true);
    ASSERT_TRUE(waitUntil([&pair] { return pair.removed.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(pair.victim.calls.load(), 0);
    EXPECT_TRUE(TTimer::remove(remover));
}

int addAndRemoveInside(void* arg)
{
    Counter* counter = static_cast<Counter*>(arg);
    // Registering and unregistering from a callback must not deadlock either.
    int inner = TTimer::add(1000, countCall, counter, true);
    TTimer::remove(inner);
    ++counter->calls;
    return 0;
}

TEST_F(TimerTest, CallbackMayAddAndRemoveTimers)
{
    Counter counter;
    const int id = TTimer::add(1, addAndRemoveInside, &counter, true);
    ASSERT_TRUE(waitUntil([&counter] { return counter.calls.load() >= 2; }));
    EXPECT_TRUE(TTimer::remove(id));
}

int throwFromCallback(void* arg)
{
    ++static_cast<Counter*>(arg)->calls;
    throw 42;
}

// What a callback throws ends that run only: the thread goes on, the other
// timers fire, and the throwing timer runs again at its next period.
TEST_F(TimerTest, ThrowingCallbackDoesNotStopTheThread)
{
    Counter thrower, other;
    const int a = TTimer::add(1, throwFromCallback, &thrower, true);
    const int b = TTimer::add(1, countCall, &other, true);
    ASSERT_TRUE(waitUntil([&] { return thrower.calls.load() >= 2 && other.calls.load() >= 2; }));
    EXPECT_TRUE(TTimer::remove(a));
    EXPECT_TRUE(TTimer::remove(b));
}

TEST_F(TimerTest, ManyTimersFromManyThreads)
{
    std::vector<Counter> counters(8);
    std::vector<std::thread> threads;
    for (Counter& counter : counters)
        threads.emplace_back([&counter] {
            counter.id = TTimer::add(1, countCall, &counter, true);
            waitUntil([&counter] { return counter.calls.load() >= 2; });
            counter.id = TTimer::remove(counter.id.load()) ? 1 : -1;
        });
    for (std::thread& thread : threads) thread.join();
    for (Counter& counter : counters) {
        EXPECT_GE(counter.calls.load(), 2);
        EXPECT_EQ(counter.id.load(), 1);
    }
}

// A registration that runs out of memory gives no timer, and nothing thrown
// reaches the caller; the service goes on registering and firing timers.
TEST_F(TimerTest, AddThatCannotAllocateGivesZeroAndTheServiceGoesOn)
{
    Counter before, after;
    const int running = TTimer::add(1, countCall, &before, true);   // the service and its thread exist
    ASSERT_NE(running, 0);
    {
        FailingAllocations failing(1);
        EXPECT_EQ(TTimer::add(1, countCall, &after, true), 0);
        EXPECT_EQ(failing.left(), 0) << "the registration allocated nothing";
    }
    const int id = TTimer::add(1, countCall, &after, true);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(waitUntil([&] { return after.calls.load() >= 2 && before.calls.load() >= 2; }));
    EXPECT_TRUE(TTimer::remove(id));
    EXPECT_TRUE(TTimer::remove(running));
}

// ---- exit and fork -----------------------------------------------------------------

std::atomic<bool> gInCallback{false};

int slowCallback(void*)
{
    gInCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gInCallback = false;
    return 0;
}

#if !defined(_WIN32)
// Exits with 3 when a clean-up ran while a timer callback was in progress.
class CallbackWatch : public CTarnUtilCleanup {
public:
    void cleanup(void*) override
    {
        if (gInCallback.load()) std::_Exit(3);
    }
};

void exitWhileACallbackRuns()
{
    static CallbackWatch watch;
    CTarnUtilObjectManager::at_exit(&watch, nullptr);
    TTimer::add(1, slowCallback, nullptr, true);
    if (!waitUntil([] { return gInCallback.load(); }, 10000)) std::_Exit(4);
    std::exit(0);
}

// On POSIX the other threads still run while the process exits.
TEST_F(TimerTest, ExitWaitsForTheCallbackBeforeTheCleanups)
{
    ChildProcess child = ChildProcess::start([] {
        exitWhileACallbackRuns();
        return 1;
    });
    EXPECT_EQ(child.wait(), 0);
}
#endif

// Writes a marker file at exit.
class ExitMarker : public CTarnUtilCleanup {
public:
    explicit ExitMarker(std::string path) : mPath(std::move(path)) {}
    void cleanup(void*) override { std::ofstream(mPath) << "cleaned up"; }

private:
    std::string mPath;
};

TARN_CHILD_ROLE(exitWhileACallbackRunsAndMark)
{
    CTarnUtilObjectManager::at_exit(new ExitMarker(arguments.at(0)), nullptr);
    TTimer::add(1, slowCallback, nullptr, true);
    if (!waitUntil([] { return gInCallback.load(); }, 10000)) return 4;
    std::exit(0);
}

// Whatever the system does with the timer thread at exit (POSIX: waits for
// its callback; Windows: has ended it already), the process ends and the
// clean-ups run: a hang at exit would be a fault.
TEST_F(TimerTest, ExitWhileACallbackRunsEndsAndRunsTheCleanups)
{
    tarn::test::TempFolder folder;
    const std::string marker = folder.path() + "marker";
    ChildProcess child = ChildProcess::start("exitWhileACallbackRunsAndMark", {marker});
    EXPECT_EQ(child.wait(), 0);
    std::ifstream in(std::filesystem::u8path(marker));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "cleaned up");
}

int exitFromCallback(void*)
{
    std::exit(7);
}

TARN_CHILD_ROLE(exitFromInsideACallback)
{
    TTimer::add(1, exitFromCallback, nullptr, true);
    return tarn::test::sleepUntilKilled(20000);
}

TEST_F(TimerTest, ExitFromInsideACallbackDoesNotHang)
{
    ChildProcess child = ChildProcess::start("exitFromInsideACallback");
    EXPECT_EQ(child.wait(), 7);
}

#if !defined(_WIN32)
TEST_F(TimerTest, ForkedChildStartsWithoutTimersAndCanAddItsOwn)
{
    Counter parentCounter;
    const int parentTimer = TTimer::add(1, countCall, &parentCounter, true);
    ASSERT_TRUE(waitUntil([&parentCounter] { return parentCounter.calls.load() >= 1; }));
    ChildProcess child = ChildProcess::start([parentTimer] {
        if (TTimer::remove(parentTimer)) return 2;   // the parent's timer is not the child's
        static Counter mine;
        const int id = TTimer::add(1, countCall, &mine, true);
        if (id <= parentTimer) return 3;             // ids keep growing
        if (!waitUntil([] { return mine.calls.load() >= 2; }, 10000)) return 4;
        return TTimer::remove(id) ? 0 : 5;
    });
    EXPECT_EQ(child.wait(), 0);
    // The parent's timer goes on.
    const int before = parentCounter.calls.load();
    EXPECT_TRUE(waitUntil([&] { return parentCounter.calls.load() > before; }));
    EXPECT_TRUE(TTimer::remove(parentTimer));
}
#endif

TEST(TimerConstant, DefaultClockPeriod)
{
    EXPECT_EQ(TTimer::DEFAULT_CLOCK_PERIOD, 15);
}

} // namespace

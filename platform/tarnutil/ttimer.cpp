// The timer service: one thread for the whole library, started by the first
// TTimer::add, and a registry of timers guarded by one mutex. Callbacks run on
// that thread one at a time, outside the mutex.
//
// Lifetime: the service is allocated once and never destroyed, and its thread
// is detached, so the thread never keeps the process from exiting and never
// touches a destroyed object while the process ends. At exit the thread is
// stopped before any clean-up runs (quiesceTimersForExit), or has been ended
// by the OS already (Windows). A child made by
// fork has no timer thread and starts with no timers, as with the OS's own
// timers; its first add starts a new thread.
#include "ttimer.h"

#include "timer_service.h"
#include "../os/os.h"
#if defined(TARN_TEST_SEAMS)
#include "timer_seam.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>

const int TTimer::DEFAULT_CLOCK_PERIOD = 15;

namespace {

typedef std::chrono::steady_clock Clock;

const long long kDefaultUnitMs = 1000;
// Longer periods are cut to about 30 years, which keeps the clock arithmetic in range.
const long long kMaxPeriodMs = 1000LL * 60 * 60 * 24 * 365 * 30;

#if defined(TARN_TEST_SEAMS)
std::atomic<int> gUnitMs{static_cast<int>(kDefaultUnitMs)};
std::atomic<bool> gSpread{true};

long long timerUnitMs() { return gUnitMs.load(); }
bool timersSpread() { return gSpread.load(); }
#else
long long timerUnitMs() { return kDefaultUnitMs; }
bool timersSpread() { return true; }
#endif

struct Timer {
    TTimer::Callback callback;
    void* arg;
    bool repeat;
    std::chrono::milliseconds period;
    Clock::time_point due;
};

class TimerService {
public:
    static TimerService& instance();
    // The service when one was made, else null.
    static TimerService* existing() { return sExisting.load(); }

    // The first run comes firstDelayMs after now.
    int add(long long periodMs, long long firstDelayMs, TTimer::Callback callback, void* arg, bool repeat);
    bool remove(int id);
    void stopForExit();

private:
    TimerService();
    void run(unsigned generation);

    static void exitHook() { tarn::quiesceTimersForExit(); }
    static void beforeFork() { instance().mMutex.lock(); }
    static void afterForkInParent() { instance().mMutex.unlock(); }
    static void afterForkInChild();

    static std::atomic<TimerService*> sExisting;

    std::mutex mMutex;
    // Made anew in a child made by fork: the parent's waiters on them do not
    // exist there, and a signal would wait for them to wake.
    std::condition_variable mWake;        // the thread: the registry changed or exit began
    std::condition_variable mFinished;    // removers: a callback returned
    std::map<int, Timer> mTimers;
    int mNextId = 1;
    int mRunningId = 0;                   // the timer whose callback runs now, 0 when none
    bool mThreadStarted = false;
    std::thread::id mThreadId;
    unsigned mGeneration = 0;             // changes at every fork; a thread of an older one stops
    bool mExiting = false;
};

std::atomic<TimerService*> TimerService::sExisting{nullptr};

TimerService& TimerService::instance()
{
    static TimerService* service = [] {
        TimerService* made = new TimerService();
        sExisting.store(made);
        tarn::os::atFork(beforeFork, afterForkInParent, afterForkInChild);
        std::atexit(exitHook);
        return made;
    }();
    return *service;
}

TimerService::TimerService() {}

void TimerService::afterForkInChild()
{
    TimerService& self = instance();
    new (&self.mWake) std::condition_variable();
    new (&self.mFinished) std::condition_variable();
    self.mTimers.clear();
    self.mRunningId = 0;
    self.mThreadStarted = false;
    self.mThreadId = std::thread::id();
    ++self.mGeneration;
    self.mMutex.unlock();
}

int TimerService::add(long long periodMs, long long firstDelayMs, TTimer::Callback callback, void* arg, bool repeat)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mNextId == std::numeric_limits<int>::max()) return 0;   // ids are never reused
    if (!mThreadStarted && !mExiting) {
        // The thread runs the library's code until the process ends.
        tarn::os::keepLibraryLoaded();
        try {
            std::thread thread(&TimerService::run, this, mGeneration);
            mThreadId = thread.get_id();
            thread.detach();
            mThreadStarted = true;
        } catch (...) {
            return 0;
        }
    }
    const int id = mNextId++;
    const std::chrono::milliseconds period(periodMs);
    mTimers[id] = Timer{callback, arg, repeat, period, Clock::now() + std::chrono::milliseconds(firstDelayMs)};
    mWake.notify_one();
    return id;
}

bool TimerService::remove(int id)
{
    std::unique_lock<std::mutex> lock(mMutex);
    bool found = mTimers.erase(id) > 0;
    if (id != 0 && mRunningId == id) {
        found = true;   // a timer that runs once is registered until its callback returns
        // From inside its own callback: waiting would wait for ourselves.
        if (std::this_thread::get_id() == mThreadId) return true;
        while (mRunningId == id) mFinished.wait(lock);
    }
    return found;
}

void TimerService::stopForExit()
{
    // The OS has ended the timer thread already (Windows, at process
    // shutdown): it may have died holding the mutex or inside a callback, and
    // would never answer. Nothing of it can run any more.
    if (tarn::os::otherThreadsEndedForExit()) return;
    std::unique_lock<std::mutex> lock(mMutex);
    mExiting = true;
    mWake.notify_all();
    if (std::this_thread::get_id() == mThreadId) return;   // exit() called by a callback
    while (mRunningId != 0) mFinished.wait(lock);
}

void TimerService::run(unsigned generation)
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mExiting || generation != mGeneration) return;
        if (mTimers.empty()) {
            mWake.wait(lock);
            continue;
        }
        auto next = std::min_element(mTimers.begin(), mTimers.end(),
                                     [](const std::pair<const int, Timer>& a, const std::pair<const int, Timer>& b) {
                                         return a.second.due < b.second.due;
                                     });
        const Clock::time_point now = Clock::now();
        if (next->second.due > now) {
            // A copy: the timer may be removed, and its entry freed, during the wait.
            const Clock::time_point due = next->second.due;
            mWake.wait_until(lock, due);
            continue;
        }
        const int id = next->first;
        const Timer timer = next->second;
        if (timer.repeat) {
            // Keep the rhythm; after a late run (a long callback) skip the missed turns.
            next->second.due += timer.period;
            if (next->second.due <= now) next->second.due = now + timer.period;
        } else {
            mTimers.erase(next);
        }
        mRunningId = id;
        lock.unlock();
        try {
            timer.callback(timer.arg);
        } catch (...) {
            // A callback's failure is its own; the timer thread goes on.
        }
        lock.lock();
        if (generation != mGeneration) return;   // forked inside the callback: this is the child
        mRunningId = 0;
        mFinished.notify_all();
    }
}

} // namespace

namespace tarn {

void quiesceTimersForExit()
{
    TimerService* service = TimerService::existing();
    if (service) service->stopForExit();
}

} // namespace tarn

int TTimer::add(int period, Callback callback, void* arg, bool repeat)
{
    if (period <= 0 || callback == nullptr) return 0;
    const long long periodMs = std::min(static_cast<long long>(period) * timerUnitMs(), kMaxPeriodMs);
    try {
        return TimerService::instance().add(periodMs, periodMs, callback, arg, repeat);
    } catch (...) {
        // The registry's entry or the service could not be allocated: no timer.
        return 0;
    }
}

int TTimer::addSpread(int period, Callback callback, void* arg)
{
    if (period <= 0 || callback == nullptr) return 0;
    const long long periodMs = std::min(static_cast<long long>(period) * timerUnitMs(), kMaxPeriodMs);
    try {
        // Processes started together get distinct phases: the draw mixes the
        // system's entropy with the process id and the clock.
        std::random_device entropy;
        std::seed_seq seed{entropy(), static_cast<unsigned>(tarn::os::currentProcessId()),
                           static_cast<unsigned>(Clock::now().time_since_epoch().count())};
        std::mt19937_64 draw(seed);
        const long long phaseMs =
            timersSpread() ? static_cast<long long>(draw() % static_cast<unsigned long long>(periodMs)) : 0;
        return TimerService::instance().add(periodMs, periodMs + phaseMs, callback, arg, true);
    } catch (...) {
        // No entropy source, or the registry's entry or the service could not be allocated: no timer.
        return 0;
    }
}

bool TTimer::remove(int id)
{
    if (id <= 0) return false;
    // Without a service no timer was ever registered; none is made here.
    TimerService* service = TimerService::existing();
    return service ? service->remove(id) : false;
}

#if defined(TARN_TEST_SEAMS)
namespace tarn {
namespace seam {

void setTimerUnitMs(int milliseconds) { gUnitMs.store(milliseconds > 0 ? milliseconds : static_cast<int>(kDefaultUnitMs)); }

int timerUnitMs() { return gUnitMs.load(); }

void setTimersSpread(bool spread) { gSpread.store(spread); }

namespace {
std::atomic<void (*)(TimerAddPoint)> gTimerAddPause{nullptr};
}

void setTimerAddPause(void (*pause)(TimerAddPoint point)) { gTimerAddPause.store(pause); }

void timerAddPause(TimerAddPoint point)
{
    void (*const pause)(TimerAddPoint) = gTimerAddPause.load();
    if (pause) pause(point);
}

} // namespace seam
} // namespace tarn
#endif

// The fault seam of the OS layer (os_seam.h), shared by the POSIX and the
// Windows files. Built only with TARN_TEST_SEAMS.
#include "os_seam.h"

#include <deque>
#include <mutex>

namespace tarn {
namespace os {

namespace {

struct FaultTable {
    std::mutex mutex;
    int counts[FAULT_STEP_COUNT] = {};
    Error errors[FAULT_STEP_COUNT] = {};
    std::deque<std::string> suffixes;
};

void lockFaults();
void unlockFaults();

// Never destroyed: file operations may run from exit-time clean-up. A child
// made by fork while another thread held the table's lock gets it unlocked.
FaultTable& faults()
{
    static FaultTable* table = [] {
        FaultTable* made = new FaultTable();
        atFork(lockFaults, unlockFaults, unlockFaults);
        return made;
    }();
    return *table;
}

void lockFaults() { faults().mutex.lock(); }
void unlockFaults() { faults().mutex.unlock(); }

} // namespace

namespace detail {

bool takeFault(FaultStep step, Error& error)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (table.counts[step] <= 0) return false;
    --table.counts[step];
    error = table.errors[step];
    return true;
}

bool takeQueuedSuffix(std::string& suffix)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (table.suffixes.empty()) return false;
    suffix = table.suffixes.front();
    table.suffixes.pop_front();
    return true;
}

} // namespace detail

void injectFault(FaultStep step, int count, Error error)
{
    if (step < 0 || step >= FAULT_STEP_COUNT) return;
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.counts[step] = count > 0 ? count : 0;
    table.errors[step] = error == OK ? INJECTED : error;
}

void clearFaults()
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    for (int step = 0; step < FAULT_STEP_COUNT; ++step) {
        table.counts[step] = 0;
        table.errors[step] = INJECTED;
    }
    table.suffixes.clear();
}

void queueTempFileSuffixes(const std::vector<std::string>& suffixes)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.suffixes.insert(table.suffixes.end(), suffixes.begin(), suffixes.end());
}

} // namespace os
} // namespace tarn

// The fault seam of the OS layer and the unique part of temporary names,
// shared by the POSIX and the Windows files.
#include "os_faults.h"

#include <atomic>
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

std::string uniqueSuffix(unsigned long processId, std::uint64_t clockValue)
{
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = ++counter;
    std::uint64_t mix = (static_cast<std::uint64_t>(processId) << 40) ^ (sequence << 20) ^ clockValue;
    // splitmix64 finaliser
    mix ^= mix >> 30;
    mix *= 0xbf58476d1ce4e5b9ULL;
    mix ^= mix >> 27;
    mix *= 0x94d049bb133111ebULL;
    mix ^= mix >> 31;
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = std::to_string(processId) + "-";
    for (int i = 0; i < 12; ++i) {
        out += kAlphabet[mix % 36];
        mix /= 36;
    }
    return out;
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

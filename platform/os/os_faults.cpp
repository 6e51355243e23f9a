// The fault seam of the OS layer, the recorder of file operations and the
// unique part of temporary names, shared by the POSIX and the Windows files.
#include "os_faults.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace tarn {
namespace os {

namespace {

struct FaultTable {
    std::mutex mutex;
    int counts[FAULT_STEP_COUNT] = {};
    Error errors[FAULT_STEP_COUNT] = {};
    std::deque<std::string> suffixes;
    // Read without the lock by every hook, so that an operation costs nothing
    // more while no test records.
    std::atomic<bool> recording{false};
    std::vector<FileOperation> recorded;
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

// Adds the operation to the record while a test records.
void record(FileOperationKind kind, const std::string& path, const std::string& target, const void* data,
            std::size_t length, int mode)
{
    FaultTable& table = faults();
    if (!table.recording.load(std::memory_order_relaxed)) return;
    FileOperation operation;
    operation.kind = kind;
    operation.path = path;
    operation.target = target;
    if (data) operation.data.assign(static_cast<const char*>(data), length);
    operation.mode = mode;
    std::lock_guard<std::mutex> guard(table.mutex);
    // Checked again under the lock: recording may have stopped meanwhile.
    if (table.recording.load(std::memory_order_relaxed)) table.recorded.push_back(std::move(operation));
}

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

void recordOperation(FileOperationKind kind, const std::string& path, const std::string& target)
{
    record(kind, path, target, nullptr, 0, 0);
}

void recordWrite(const std::string& path, const void* data, std::size_t length)
{
    record(FILE_WRITTEN, path, std::string(), data, length, 0);
}

void recordMode(FileOperationKind kind, const std::string& path, int mode)
{
    record(kind, path, std::string(), nullptr, 0, mode);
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

void startRecording()
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.recorded.clear();
    table.recording.store(true);
}

std::vector<FileOperation> takeRecordedOperations()
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::vector<FileOperation> taken;
    taken.swap(table.recorded);
    return taken;
}

std::vector<FileOperation> stopRecording()
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.recording.store(false);
    std::vector<FileOperation> taken;
    taken.swap(table.recorded);
    return taken;
}

} // namespace os
} // namespace tarn

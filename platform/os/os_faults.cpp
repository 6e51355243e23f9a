// The fault seam of the OS layer and the recorder of file operations
// (os_seam.h), shared by the POSIX and the Windows files. Built only with
// TARN_TEST_SEAMS.
#include "os_seam.h"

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

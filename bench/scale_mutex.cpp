// The named mutex "CascadeMutex" alone under contention, on every system:
// N processes (1, 4, 16, 64) each take it, hold it for a fixed 300 us of
// work, let go and ask again. With the hold fixed, what the mutex itself
// adds shows plainly: the mean and p99 latency of one cycle against the
// order's bound (p99 at most 3 x (N - 1) x the hold), and the aggregate rate
// against N = 1 and against the hold's own bound (one hold after the other).
// On POSIX the mutex is the lock file's flock behind its queue; on Windows
// the kernel mutex (under Wine, Wine's), which scale_lock cannot measure:
// its processes are made by fork.
//
// Then fairness under long holds (POSIX): 24 processes each holding it for
// 50 ms and then doing 1 ms of other work (a sleep: a process that asks
// again at once keeps a bare flock for itself, since it runs while the
// woken waiters have yet to), for 20 s, through the mutex and through the
// lock file's flock alone in the same run: the longest single wait and the
// fewest and most holds of one process, the queue's against the flock's.
//
// Processes are started through the library's OS layer (the program starts
// itself again), so the program needs nothing but the utility library.
//
//   scale_mutex [seconds per point, default 3] [largest N, default 64]
#include <console/console.h>
#include <os/os.h>
#include <tarnutil/tarn_mutex.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const int kProcessCounts[] = {1, 4, 16, 64};
const long long kHoldUs = 300;
const int kFairProcesses = 24;
const long long kFairHoldUs = 50000;
const long long kFairGapUs = 1000;
const double kFairSeconds = 20;

long long wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void spinFor(long long microseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void sleepUntilWall(long long us)
{
    for (;;) {
        const long long left = us - wallUs();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<long long>(left, 1000)));
    }
}

// The lock a contender takes: the named mutex, or its lock file's flock alone.
class Contended {
public:
    Contended(bool flockAlone, const std::string& folder) : mFlockAlone(flockAlone)
    {
#if !defined(_WIN32)
        if (mFlockAlone) {
            mLockFile = tarn::os::openLockFile(folder + "CascadeMutex.lock");
            return;
        }
#endif
        static_cast<void>(folder);
        mOpen = mMutex.open("CascadeMutex");
    }
    bool open() const { return mFlockAlone ? mLockFile >= 0 : mOpen; }
    bool lock()
    {
#if !defined(_WIN32)
        if (mFlockAlone) return tarn::os::lockFile(mLockFile, -1);
#endif
        return mMutex.lock(-1);
    }
    void release()
    {
#if !defined(_WIN32)
        if (mFlockAlone) return tarn::os::unlockFile(mLockFile);
#endif
        mMutex.release();
    }

private:
    bool mFlockAlone;
    bool mOpen = false;
    int mLockFile = -1;
    TarnMutex mMutex;
};

// One contending process: opens the mutex, says it is ready, waits for the
// start the parent writes, then cycles until the end, writing each cycle's
// length and its wait for the lock.
int contend(const std::string& folder, const std::string& index, long long holdUs, long long gapUs, bool flockAlone)
{
    Contended mutex(flockAlone, folder);
    if (!mutex.open()) return 3;
    std::ofstream(fs::u8path(folder + "ready-" + index)) << "ready";
    const fs::path go = fs::u8path(folder + "go");
    long long startUs = 0;
    long long endUs = 0;
    for (;;) {
        std::ifstream in(go);
        if (in >> startUs >> endUs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sleepUntilWall(startUs);
    // Each cycle's length (lock, hold, release, gap) and its wait for the lock.
    std::vector<std::pair<long long, long long>> cycles;
    cycles.reserve(1 << 16);
    long long now = wallUs();
    while (now < endUs) {
        if (!mutex.lock()) return 4;
        const long long held = wallUs();
        spinFor(holdUs);
        mutex.release();
        if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
        const long long after = wallUs();
        cycles.emplace_back(after - now, held - now);
        now = after;
    }
    std::ofstream out(fs::u8path(folder + "result-" + index));
    for (const auto& cycle : cycles) out << cycle.first << ' ' << cycle.second << '\n';
    return 0;
}

struct Figures {
    int processes = 0;
    double meanMs = 0;
    double p99Ms = 0;
    double rate = 0;
    double longestWaitMs = 0;
    std::size_t fewestHolds = 0;
    std::size_t mostHolds = 0;
};

Figures run(const std::string& self, int processes, double seconds, long long holdUs = kHoldUs, long long gapUs = 0,
            bool flockAlone = false)
{
    const fs::path root = fs::temp_directory_path() / ("tcmutex-" + std::to_string(tarn::os::currentProcessId()) + "-" +
                                                       std::to_string(processes));
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string folder = root.u8string() + std::string(1, tarn::os::pathSeparator());
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", folder);
    std::vector<tarn::os::Process> children(static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        if (tarn::os::startProcess(self,
                                   {"--contend", folder, std::to_string(i), std::to_string(holdUs),
                                    std::to_string(gapUs), flockAlone ? "flock" : "mutex"},
                                   children[static_cast<std::size_t>(i)]) != tarn::os::OK) {
            std::fprintf(stderr, "scale_mutex: cannot start a process\n");
            std::exit(2);
        }
    }
    // Every process has started and opened the mutex before the start: no
    // start-up of one lands in another's figures.
    for (int i = 0; i < processes; ++i)
        while (!fs::exists(fs::u8path(folder + "ready-" + std::to_string(i))))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const long long startUs = wallUs() + 100000;
    const long long endUs = startUs + static_cast<long long>(seconds * 1e6);
    {
        std::ofstream(fs::u8path(folder + "go.tmp")) << startUs << ' ' << endUs << '\n';
    }
    fs::rename(fs::u8path(folder + "go.tmp"), fs::u8path(folder + "go"));
    for (tarn::os::Process& child : children)
        if (tarn::os::waitProcess(child, -1) != 0) std::fprintf(stderr, "scale_mutex: a process failed\n");
    std::vector<double> latencies;
    Figures figures;
    figures.processes = processes;
    for (int i = 0; i < processes; ++i) {
        std::ifstream in(fs::u8path(folder + "result-" + std::to_string(i)));
        long long latency, wait;
        std::size_t holds = 0;
        while (in >> latency >> wait) {
            latencies.push_back(static_cast<double>(latency));
            figures.longestWaitMs = std::max(figures.longestWaitMs, static_cast<double>(wait) / 1000.0);
            ++holds;
        }
        figures.fewestHolds = i == 0 ? holds : std::min(figures.fewestHolds, holds);
        figures.mostHolds = std::max(figures.mostHolds, holds);
    }
    if (!latencies.empty()) {
        double sum = 0;
        for (double latency : latencies) sum += latency;
        figures.meanMs = sum / static_cast<double>(latencies.size()) / 1000.0;
        std::sort(latencies.begin(), latencies.end());
        figures.p99Ms = latencies[static_cast<std::size_t>(0.99 * static_cast<double>(latencies.size() - 1))] / 1000.0;
        figures.rate = static_cast<double>(latencies.size()) / seconds;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = tarn::os::programArguments(argc, argv);
    if (arguments.size() == 6 && arguments[0] == "--contend")
        return contend(arguments[1], arguments[2], std::atoll(arguments[3].c_str()), std::atoll(arguments[4].c_str()),
                       arguments[5] == "flock");
    const double seconds = arguments.size() > 0 ? std::atof(arguments[0].c_str()) : 3.0;
    const int largest = arguments.size() > 1 ? std::atoi(arguments[1].c_str()) : 64;
    if (seconds <= 0 || largest < 1) {
        std::fprintf(stderr, "usage: scale_mutex [seconds per point] [largest N]\n");
        return 2;
    }
    const std::string self = tarn::os::executablePath();
    std::printf("scale_mutex: a hold of %lld us, %.1f s per point\n\n", kHoldUs, seconds);
    std::printf("| N | mean cycle ms | p99 cycle ms | p99 goal ms | rate cycles/s | against N = 1 | against the hold's bound |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    double first = 0;
    for (int processes : kProcessCounts) {
        if (processes > largest) break;
        const Figures f = run(self, processes, seconds);
        if (first == 0) first = f.rate;
        char goal[32] = "-";
        if (processes >= 2 && processes <= 16)
            std::snprintf(goal, sizeof(goal), "%.2f", 3.0 * (processes - 1) * static_cast<double>(kHoldUs) / 1000.0);
        std::printf("| %d | %.3f | %.2f | %s | %.0f | %.2f | %.2f |\n", processes, f.meanMs, f.p99Ms, goal, f.rate,
                    first > 0 ? f.rate / first : 0.0, f.rate * static_cast<double>(kHoldUs) / 1e6);
        std::fflush(stdout);
    }
#if !defined(_WIN32)
    std::printf("\nFairness: %d processes holding it %lld ms each, then %lld ms apart, %.0f s\n\n", kFairProcesses,
                kFairHoldUs / 1000, kFairGapUs / 1000, kFairSeconds);
    std::printf("| lock | longest wait ms | holds per process | against the flock's longest wait |\n");
    std::printf("|---|---|---|---|\n");
    const Figures flock = run(self, kFairProcesses, kFairSeconds, kFairHoldUs, kFairGapUs, true);
    const Figures queue = run(self, kFairProcesses, kFairSeconds, kFairHoldUs, kFairGapUs, false);
    std::printf("| flock alone | %.0f | %zu-%zu | 1.00 |\n", flock.longestWaitMs, flock.fewestHolds, flock.mostHolds);
    std::printf("| the mutex | %.0f | %zu-%zu | %.2f |\n", queue.longestWaitMs, queue.fewestHolds, queue.mostHolds,
                flock.longestWaitMs > 0 ? queue.longestWaitMs / flock.longestWaitMs : 0.0);
#endif
    return 0;
}

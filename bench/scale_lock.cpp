// The machine-wide lock under load, as a terminal server meets it: N
// processes (1, 4, 16, 64) of one account, and of several accounts when run
// as root, checking one key each out and in as fast as they can, all on one
// store; beside each, its floor in the same run: N processes doing the same
// bare work under a bare flock of the lock file (flock, read the store-sized
// file, write a temporary file of that size, fsync, rename, fsync the
// folder, unlock). Then idle hosts with the test build's shorter timer unit
// standing for real time: what their clean-up timers cost, and what another
// host waits for an operation meanwhile.
//
// Per N: the mean hold (wall time per operation while the lock is never
// free, N >= 2; the mean latency at N = 1), the mean and p99 latency of one
// operation (one UpdateCheckoutsTable call), voluntary context switches and
// CPU time per operation (getrusage of the processes, all their threads),
// and the aggregate rate. The goals printed beside them: p99 at most
// 3 x (N - 1) x the mean hold for 2 <= N <= 16; context switches per
// operation at N = 64 at most 2 above N = 1; the rate at N = 64 at least 0.9
// of N = 1.
//
// Not a test: nothing checks the figures. POSIX only (processes by fork,
// accounts by setuid); like bare_calls_posix.cpp it calls the system directly.
//
//   scale_lock [seconds per point, default 3]
// TARN_SCALE_STORE_ROOT names the folder below which the stores are made
// (default /tmp).
#include "bare_calls.h"
#include "cascade_lock.h"

#include <tarncascade/cascade_util.h>
#include <tarnutil/timer_seam.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kProcessCounts[] = {1, 4, 16, 64};
const int kAccounts = 4;
const char* const kAccountPrefix = "tcscale";

long long monotonicNs()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void sleepUntil(long long ns)
{
    struct timespec at {};
    at.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    at.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

void fail(const char* what)
{
    std::perror(what);
    std::exit(2);
}

struct Usage {
    long long voluntarySwitches = 0;
    long long cpuUs = 0;
};

Usage usageNow()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    Usage result;
    result.voluntarySwitches = usage.ru_nvcsw;
    result.cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                   usage.ru_stime.tv_usec;
    return result;
}

// What one process measured, written to its result file.
struct ProcessResult {
    long long operations = 0;
    long long voluntarySwitches = 0;
    long long cpuUs = 0;
    std::vector<double> latenciesUs;
};

void writeResult(const std::string& path, const ProcessResult& result)
{
    std::ofstream out(path);
    out << result.operations << ' ' << result.voluntarySwitches << ' ' << result.cpuUs << '\n';
    for (double latency : result.latenciesUs) out << latency << '\n';
}

bool readResult(const std::string& path, ProcessResult& result)
{
    std::ifstream in(path);
    if (!(in >> result.operations >> result.voluntarySwitches >> result.cpuUs)) return false;
    double latency;
    while (in >> latency) result.latenciesUs.push_back(latency);
    return true;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double mean(const std::vector<double>& values)
{
    if (values.empty()) return 0;
    double sum = 0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
}

// A fresh store folder every account may write in, below TARN_SCALE_STORE_ROOT
// (default /tmp; /dev/shm takes the disk's syncs out of the figures).
std::string makeFolder()
{
    const char* root = std::getenv("TARN_SCALE_STORE_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/tcscale-XXXXXX";
    if (!::mkdtemp(&pattern[0])) fail("mkdtemp");
    // Not sticky: processes of several accounts replace each other's store file.
    ::chmod(pattern.c_str(), 0777);
    return pattern + "/";
}

void removeFolder(const std::string& folder)
{
    const std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
}

bool becomeAccount(const std::string& name)
{
    struct passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return false;
    return ::setgroups(0, nullptr) == 0 && ::setgid(entry->pw_gid) == 0 && ::setuid(entry->pw_uid) == 0;
}

// The accounts of the several-accounts runs, made when missing (as root).
bool makeAccounts()
{
    for (int i = 0; i < kAccounts; ++i) {
        const std::string name = kAccountPrefix + std::to_string(i);
        if (::getpwnam(name.c_str())) continue;
        const std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name;
        if (std::system(command.c_str()) != 0) return false;
    }
    return true;
}

void removeAccounts()
{
    for (int i = 0; i < kAccounts; ++i) {
        const std::string name = kAccountPrefix + std::to_string(i);
        if (!::getpwnam(name.c_str())) continue;
        const std::string command = "userdel " + name;
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove the account %s\n", name.c_str());
    }
}

// ---- contention -------------------------------------------------------------

enum Subject { LIBRARY, FLOOR };

// Shared by the parent and its contending children (an anonymous shared mapping).
struct Start {
    std::atomic<int> ready;
    std::atomic<int> go;   // set once startNs and endNs are
    long long startNs;
    long long endNs;
};

// Waits (before any measuring) until the parent has set the start.
void waitForStart(Start* start)
{
    ++start->ready;
    while (start->go.load() == 0) ::usleep(200);
    sleepUntil(start->startNs);
}

// One contending process: waits for the common start, then checks its key
// out and in until the end, timing every call.
int contend(Subject subject, int index, const std::string& folder, std::size_t storeSize, Start* start,
            const std::string& resultPath)
{
    ProcessResult result;
    result.latenciesUs.reserve(1 << 16);
    const std::string key = "K" + std::to_string(index);
    if (subject == LIBRARY) {
        CTarnCascadeUtil util;
        // One round before the start: the process's first load and its files opened once.
        util.UpdateCheckoutsTable(REQUEST_CHECKOUT, key, "1");
        util.UpdateCheckoutsTable(REQUEST_CHECKIN, key, "1");
        waitForStart(start);
        const Usage before = usageNow();
        long long now = monotonicNs();
        while (now < start->endNs) {
            const bool checkout = (result.operations % 2) == 0;
            util.UpdateCheckoutsTable(checkout ? REQUEST_CHECKOUT : REQUEST_CHECKIN, key, "1");
            const long long after = monotonicNs();
            result.latenciesUs.push_back(static_cast<double>(after - now) / 1000.0);
            ++result.operations;
            now = after;
        }
        const Usage end = usageNow();
        result.voluntarySwitches = end.voluntarySwitches - before.voluntarySwitches;
        result.cpuUs = end.cpuUs - before.cpuUs;
    } else {
        const std::string lockPath = folder + "CascadeMutex.lock";
        const std::string store = folder + "CascadeInfo.cas";
        const std::string temp = folder + ".floor." + std::to_string(::getpid());
        const std::string content(storeSize, 'x');
        std::string bytes;
        waitForStart(start);
        const Usage before = usageNow();
        long long now = monotonicNs();
        while (now < start->endNs) {
            // The library opens the lock file at every operation, and so does the floor.
            const int lock = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail("flock");
            tarn::bench::bare::readWhole(store, bytes);
            tarn::bench::bare::writeReplace(temp, store, content, true);
            ::flock(lock, LOCK_UN);
            ::close(lock);
            const long long after = monotonicNs();
            result.latenciesUs.push_back(static_cast<double>(after - now) / 1000.0);
            ++result.operations;
            now = after;
        }
        const Usage end = usageNow();
        result.voluntarySwitches = end.voluntarySwitches - before.voluntarySwitches;
        result.cpuUs = end.cpuUs - before.cpuUs;
    }
    writeResult(resultPath, result);
    return 0;
}

struct Figures {
    int processes = 0;
    double holdMs = 0;
    double meanMs = 0;
    double p99Ms = 0;
    double switchesPerOp = 0;
    double cpuMsPerOp = 0;
    double rate = 0;
    std::size_t storeSize = 0;
};

// Runs N contending processes (of `accounts` accounts; 0: this process's)
// for `seconds` on a fresh store folder.
Figures runContention(Subject subject, int processes, int accounts, double seconds, std::size_t floorStoreSize)
{
    const std::string folder = makeFolder();
    ::setenv("TARN_CASCADE_FILE_LOCATION", folder.c_str(), 1);
    if (subject == FLOOR) {
        std::ofstream(folder + "CascadeInfo.cas") << std::string(floorStoreSize, 'x');
        ::close(::open((folder + "CascadeMutex.lock").c_str(), O_RDWR | O_CREAT, 0666));
        ::chmod((folder + "CascadeMutex.lock").c_str(), 0666);
        ::chmod((folder + "CascadeInfo.cas").c_str(), 0666);
    }
    Start* start = static_cast<Start*>(
        ::mmap(nullptr, sizeof(Start), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (start == MAP_FAILED) fail("mmap");
    start->ready = 0;
    start->go = 0;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        if (child < 0) fail("fork");
        if (child == 0) {
            if (accounts > 0 && !becomeAccount(kAccountPrefix + std::to_string(i % accounts))) std::_Exit(3);
            const std::string resultPath = folder + "result-" + std::to_string(i);
            // Waits for the start set below: the parent sets it once all are ready.
            std::_Exit(contend(subject, i, folder, floorStoreSize, start, resultPath));
        }
        children.push_back(child);
    }
    // Every process made its first round before the start: none measures another's set-up.
    while (start->ready.load() < processes) ::usleep(1000);
    const long long startNs = monotonicNs() + 50LL * 1000000;
    start->endNs = startNs + static_cast<long long>(seconds * 1e9);
    start->startNs = startNs;
    start->go = 1;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "a contending process (%s, N = %d) failed: status %d\n", subject == LIBRARY ? "library" : "floor",
                         processes, status);
    }
    Figures figures;
    figures.processes = processes;
    std::vector<double> latencies;
    long long operations = 0;
    long long switches = 0;
    long long cpuUs = 0;
    for (int i = 0; i < processes; ++i) {
        ProcessResult result;
        if (!readResult(folder + "result-" + std::to_string(i), result)) continue;
        operations += result.operations;
        switches += result.voluntarySwitches;
        cpuUs += result.cpuUs;
        latencies.insert(latencies.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    struct stat info {};
    if (::stat((folder + "CascadeInfo.cas").c_str(), &info) == 0) figures.storeSize = static_cast<std::size_t>(info.st_size);
    if (operations > 0) {
        figures.meanMs = mean(latencies) / 1000.0;
        figures.p99Ms = quantile(latencies, 0.99) / 1000.0;
        figures.switchesPerOp = static_cast<double>(switches) / static_cast<double>(operations);
        figures.cpuMsPerOp = static_cast<double>(cpuUs) / 1000.0 / static_cast<double>(operations);
        figures.rate = static_cast<double>(operations) / seconds;
        figures.holdMs = processes == 1 ? figures.meanMs : seconds * 1000.0 / static_cast<double>(operations);
    }
    ::munmap(start, sizeof(Start));
    removeFolder(folder);
    return figures;
}

// ---- idle hosts -----------------------------------------------------------------

const int kIdleHosts = 32;
const int kTimerUnitMs = 5;   // the clean-up every 120 units: 600 ms standing for two minutes

// An idle host: one checkout at the start (which registers its clean-up
// timer), then nothing until the end while the timer runs.
int idleHost(int index, bool spread, long long startNs, long long endNs, const std::string& resultPath)
{
    tarn::seam::setTimerUnitMs(kTimerUnitMs);
#if defined(TARN_HAS_TIMER_SPREAD_SEAM)
    tarn::seam::setTimersSpread(spread);
#else
    (void)spread;
#endif
    sleepUntil(startNs);
    const Usage before = usageNow();
    {
        CTarnCascadeUtil util;
        util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "H" + std::to_string(index), "1");
        sleepUntil(endNs);
    }
    const Usage end = usageNow();
    ProcessResult result;
    result.voluntarySwitches = end.voluntarySwitches - before.voluntarySwitches;
    result.cpuUs = end.cpuUs - before.cpuUs;
#if defined(TARN_HAS_CLEANUP_WAIT_SEAM)
    for (long long wait : tarn::engine::givableWaitsUs()) result.latenciesUs.push_back(static_cast<double>(wait));
    result.operations = static_cast<long long>(result.latenciesUs.size());
#endif
    writeResult(resultPath, result);
    return 0;
}

// Another host meanwhile: a check-in of a key it does not hold every 20 ms,
// each timed: what any operation waits while the clean-ups run.
int observer(long long startNs, long long endNs, const std::string& resultPath)
{
    tarn::seam::setTimerUnitMs(1000);
    CTarnCascadeUtil util;
    util.UpdateCheckoutsTable(REQUEST_CHECKIN, "none", "1");
    ProcessResult result;
    long long next = startNs + 100LL * 1000000;
    while (next < endNs) {
        sleepUntil(next);
        const long long before = monotonicNs();
        util.UpdateCheckoutsTable(REQUEST_CHECKIN, "none", "1");
        result.latenciesUs.push_back(static_cast<double>(monotonicNs() - before) / 1000.0);
        ++result.operations;
        next += 20LL * 1000000;
    }
    writeResult(resultPath, result);
    return 0;
}

struct IdleFigures {
    bool spread = true;
    double seconds = 0;
    long long cleanups = -1;       // clean-up runs of the untraced hosts; -1 when the build cannot tell
    double cleanupWaitMeanMs = 0;  // their waits for "CascadeMutex"
    double cleanupWaitP99Ms = 0;
    double cleanupWaitMaxMs = 0;
    double switchesPerHostSecond = 0;
    double cpuMsPerHostSecond = 0;
    double observerMeanMs = 0;
    double observerP99Ms = 0;
    long long flockCalls = -1;     // of the host traced; -1 when strace is missing
    long long flockFailures = -1;  // flock calls that found the lock busy: polls
    long long sleeps = -1;
};

// Reads the syscall table of strace -c: calls and errors of the named call.
void straceCounts(const std::string& path, const std::string& call, long long& calls, long long& errors)
{
    std::ifstream in(path);
    std::string line;
    calls = 0;
    errors = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word) words.push_back(word);
        if (words.size() < 5 || words.back() != call) continue;
        // "% time, seconds, usecs/call, calls, [errors,] syscall"
        calls = std::atoll(words[3].c_str());
        errors = words.size() >= 6 ? std::atoll(words[4].c_str()) : 0;
    }
}

IdleFigures runIdle(bool spread, double seconds, const std::string& self)
{
    const std::string folder = makeFolder();
    ::setenv("TARN_CASCADE_FILE_LOCATION", folder.c_str(), 1);
    const long long startNs = monotonicNs() + 300LL * 1000000;
    const long long endNs = startNs + static_cast<long long>(seconds * 1e9);
    const bool traced = std::system("command -v strace >/dev/null 2>&1") == 0;
    const std::string tracePath = folder + "strace-0";
    std::vector<pid_t> children;
    for (int i = 0; i <= kIdleHosts; ++i) {
        const pid_t child = ::fork();
        if (child < 0) fail("fork");
        if (child == 0) {
            const std::string resultPath = folder + "result-" + std::to_string(i);
            if (i == kIdleHosts) std::_Exit(observer(startNs, endNs, resultPath));
            if (i == 0 && traced) {
                const std::string index = std::to_string(i);
                const std::string spreadText = spread ? "1" : "0";
                const std::string start = std::to_string(startNs);
                const std::string end = std::to_string(endNs);
                ::execlp("strace", "strace", "-f", "-qq", "--seccomp-bpf", "-c", "-o", tracePath.c_str(), "-e",
                         "trace=flock,nanosleep,clock_nanosleep", self.c_str(), "--idle-host", index.c_str(),
                         spreadText.c_str(), start.c_str(), end.c_str(), resultPath.c_str(), static_cast<char*>(nullptr));
                std::_Exit(4);
            }
            std::_Exit(idleHost(i, spread, startNs, endNs, resultPath));
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    IdleFigures figures;
    figures.spread = spread;
    figures.seconds = seconds;
    long long switches = 0;
    long long cpuUs = 0;
    int hosts = 0;
    std::vector<double> waits;
    for (int i = 1; i < kIdleHosts; ++i) {   // host 0 runs under strace, which costs it
        ProcessResult result;
        if (!readResult(folder + "result-" + std::to_string(i), result)) continue;
        switches += result.voluntarySwitches;
        cpuUs += result.cpuUs;
        waits.insert(waits.end(), result.latenciesUs.begin(), result.latenciesUs.end());
        ++hosts;
    }
#if defined(TARN_HAS_CLEANUP_WAIT_SEAM)
    figures.cleanups = static_cast<long long>(waits.size());
    figures.cleanupWaitMeanMs = mean(waits) / 1000.0;
    figures.cleanupWaitP99Ms = quantile(waits, 0.99) / 1000.0;
    figures.cleanupWaitMaxMs = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end()) / 1000.0;
#endif
    if (hosts > 0) {
        figures.switchesPerHostSecond = static_cast<double>(switches) / hosts / seconds;
        figures.cpuMsPerHostSecond = static_cast<double>(cpuUs) / 1000.0 / hosts / seconds;
    }
    ProcessResult observed;
    if (readResult(folder + "result-" + std::to_string(kIdleHosts), observed)) {
        figures.observerMeanMs = mean(observed.latenciesUs) / 1000.0;
        figures.observerP99Ms = quantile(observed.latenciesUs, 0.99) / 1000.0;
    }
    if (traced) {
        long long errors = 0;
        straceCounts(tracePath, "flock", figures.flockCalls, figures.flockFailures);
        long long sleeps = 0;
        figures.sleeps = 0;
        straceCounts(tracePath, "nanosleep", sleeps, errors);
        figures.sleeps += sleeps;
        straceCounts(tracePath, "clock_nanosleep", sleeps, errors);
        figures.sleeps += sleeps;
    }
    removeFolder(folder);
    return figures;
}

// ---- the report ---------------------------------------------------------------------

void printContention(const char* title, const std::vector<Figures>& library, const std::vector<Figures>& floors)
{
    std::printf("\n%s\n\n", title);
    std::printf("| N | store bytes | mean hold ms | mean latency ms | p99 latency ms | p99 goal ms | vol. switches/op | CPU ms/op | rate ops/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < library.size(); ++i) {
        const Figures& f = library[i];
        char goal[32] = "-";
        if (f.processes >= 2 && f.processes <= 16) std::snprintf(goal, sizeof(goal), "%.2f", 3.0 * (f.processes - 1) * f.holdMs);
        std::printf("| %d | %zu | %.3f | %.3f | %.2f | %s | %.2f | %.3f | %.0f |\n", f.processes, f.storeSize, f.holdMs,
                    f.meanMs, f.p99Ms, goal, f.switchesPerOp, f.cpuMsPerOp, f.rate);
        if (i < floors.size()) {
            const Figures& b = floors[i];
            std::printf("| %d floor | %zu | %.3f | %.3f | %.2f | | %.2f | %.3f | %.0f |\n", b.processes, b.storeSize, b.holdMs,
                        b.meanMs, b.p99Ms, b.switchesPerOp, b.cpuMsPerOp, b.rate);
        }
    }
    if (library.size() >= 2) {
        const Figures& first = library.front();
        const Figures& last = library.back();
        std::printf("\nN = %d against N = %d: switches/op %+.2f (goal at most +2), rate ratio %.2f (goal at least 0.90)",
                    last.processes, first.processes, last.switchesPerOp - first.switchesPerOp,
                    first.rate > 0 ? last.rate / first.rate : 0.0);
        if (floors.size() == library.size() && floors.front().rate > 0)
            std::printf("; floor: switches/op %+.2f, rate ratio %.2f", floors.back().switchesPerOp - floors.front().switchesPerOp,
                        floors.back().rate / floors.front().rate);
        std::printf("\n");
    }
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--idle-host") == 0)
        return idleHost(std::atoi(argv[2]), std::atoi(argv[3]) != 0, std::atoll(argv[4]), std::atoll(argv[5]), argv[6]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: scale_lock [seconds per point]\n");
        return 2;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) fail("readlink");
    std::printf("scale_lock: %.1f s per point, load before: %s\n", seconds, loadAverage().c_str());
    std::fflush(stdout);

    std::vector<Figures> library;
    std::vector<Figures> floors;
    for (int processes : kProcessCounts) {
        library.push_back(runContention(LIBRARY, processes, 0, seconds, 0));
        floors.push_back(runContention(FLOOR, processes, 0, seconds, library.back().storeSize));
    }
    printContention("Contending processes of one account: check-out and check-in of a key each", library, floors);

    if (::geteuid() == 0) {
        if (makeAccounts()) {
            std::vector<Figures> several;
            std::vector<Figures> severalFloors;
            for (int processes : kProcessCounts) {
                if (processes < kAccounts) continue;
                several.push_back(runContention(LIBRARY, processes, kAccounts, seconds, 0));
                severalFloors.push_back(runContention(FLOOR, processes, kAccounts, seconds, several.back().storeSize));
            }
            printContention("Contending processes of 4 accounts", several, severalFloors);
        } else {
            std::printf("\nSeveral accounts: skipped, the accounts could not be made\n");
        }
        removeAccounts();
    } else {
        std::printf("\nSeveral accounts: skipped, it needs root to make and remove the accounts\n");
    }

    std::vector<IdleFigures> idles;
#if defined(TARN_HAS_TIMER_SPREAD_SEAM)
    idles.push_back(runIdle(false, std::max(6.0, 2 * seconds), self));
#endif
    idles.push_back(runIdle(true, std::max(6.0, 2 * seconds), self));
    std::printf("\nIdle hosts: %d hosts, timer unit %d ms (a clean-up every %d ms), %.1f s, all started at once; "
                "clean-up waits of hosts 1 to %d, polls of host 0 (traced)\n\n",
                kIdleHosts, kTimerUnitMs, 120 * kTimerUnitMs, idles.back().seconds, kIdleHosts - 1);
    std::printf("| figure |");
    for (const IdleFigures& idle : idles) std::printf(" %s |", idle.spread ? "timers spread (as registered)" : "timers aligned");
    std::printf("\n|---|");
    for (std::size_t i = 0; i < idles.size(); ++i) std::printf("---|");
    std::printf("\n");
    auto row = [&idles](const char* name, const std::function<std::string(const IdleFigures&)>& value) {
        std::printf("| %s |", name);
        for (const IdleFigures& idle : idles) std::printf(" %s |", value(idle).c_str());
        std::printf("\n");
    };
    auto number = [](double value, int decimals) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.*f", decimals, value);
        return std::string(text);
    };
    row("clean-up runs", [](const IdleFigures& f) { return f.cleanups < 0 ? std::string("not counted by this build") : std::to_string(f.cleanups); });
    row("clean-up wait for the mutex: mean ms", [&](const IdleFigures& f) { return f.cleanups < 0 ? std::string("-") : number(f.cleanupWaitMeanMs, 2); });
    row("clean-up wait: p99 ms", [&](const IdleFigures& f) { return f.cleanups < 0 ? std::string("-") : number(f.cleanupWaitP99Ms, 2); });
    row("clean-up wait: max ms", [&](const IdleFigures& f) { return f.cleanups < 0 ? std::string("-") : number(f.cleanupWaitMaxMs, 2); });
    row("voluntary switches per host per second", [&](const IdleFigures& f) { return number(f.switchesPerHostSecond, 1); });
    row("CPU ms per host per second", [&](const IdleFigures& f) { return number(f.cpuMsPerHostSecond, 2); });
    row("another host's operation meanwhile: mean ms", [&](const IdleFigures& f) { return number(f.observerMeanMs, 2); });
    row("another host's operation meanwhile: p99 ms", [&](const IdleFigures& f) { return number(f.observerP99Ms, 2); });
    row("host 0: flock calls", [](const IdleFigures& f) { return f.flockCalls < 0 ? std::string("no strace") : std::to_string(f.flockCalls); });
    row("host 0: polls (flock finding it busy)", [](const IdleFigures& f) { return f.flockCalls < 0 ? std::string("-") : std::to_string(f.flockFailures); });
    row("host 0: sleeps", [](const IdleFigures& f) { return f.flockCalls < 0 ? std::string("-") : std::to_string(f.sleeps); });
    row("host 0: polls per lock taken", [&](const IdleFigures& f) {
        const long long taken = f.flockCalls - f.flockFailures;
        return f.flockCalls < 0 || taken <= 0 ? std::string("-") : number(static_cast<double>(f.flockFailures) / static_cast<double>(taken), 2);
    });
    std::printf("\nload after: %s\n", loadAverage().c_str());
    return 0;
}

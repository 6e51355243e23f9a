// The POSIX named mutex's queue: lockers get the mutex in the order they
// came, a holder that dies hands it on, a process that takes the lock file's
// flock alone is still excluded, and whatever stands at the queue's file
// costs at most the order, never the exclusion.
#include <tarnutil/tarn_mutex.h>

#include <os/os.h>
#include <tarnutil/tstr.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tarn::test::ChildProcess;
using tarn::test::waitUntil;

namespace {

const char* const kName = "CascadeMutex";
// Where the queue's futex lies in its file: after the magic, version, size,
// the count of releases and the two words naming the PID namespace.
const std::size_t kFutexOffset = 32;
const std::size_t kReleasesOffset = 12;

// A state file's bytes without the count of releases, which every holder
// of the mutex changes: what no holder may change.
std::string withoutReleases(std::string bytes)
{
    if (bytes.size() >= kReleasesOffset + 4) bytes.replace(kReleasesOffset, 4, 4, '\0');
    return bytes;
}

// Holds the mutex until killed, after writing the file named by the argument.
TARN_CHILD_ROLE(holdUntilKilled)
{
    TarnMutex mutex;
    if (!mutex.open(kName) || !mutex.lock(-1)) return 1;
    std::ofstream(fs::u8path(arguments.at(0))) << "ready";
    return tarn::test::sleepUntilKilled();
}

// A process of the library's earlier kind: it takes the lock file's flock
// and nothing else. Holds it until killed, after writing the marker file.
TARN_CHILD_ROLE(holdTheFlockAlone)
{
    const int lockFile = tarn::os::openLockFile(arguments.at(0));
    if (lockFile < 0 || !tarn::os::lockFile(lockFile, -1)) return 1;
    std::ofstream(fs::u8path(arguments.at(1))) << "ready";
    return tarn::test::sleepUntilKilled();
}

// The earlier kind trying the flock once: 0 when it is busy, 2 when it got it.
TARN_CHILD_ROLE(tryTheFlockAlone)
{
    const int lockFile = tarn::os::openLockFile(arguments.at(0));
    if (lockFile < 0) return 1;
    return tarn::os::lockFile(lockFile, 0) ? 2 : 0;
}

// 0 when the mutex is busy, 2 when it could be had at once.
TARN_CHILD_ROLE(tryTheMutex)
{
    TarnMutex mutex;
    if (!mutex.open(kName)) return 1;
    return mutex.tryLock() ? 2 : 0;
}

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// Whether the thread of this process is inside a futex call, as a waiter in
// the queue is (a waiter on the flock alone sits in flock instead).
bool waitsInFutex(long thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long call = -1;
    return file >> call && call == SYS_futex;
}

class NamedMutexQueue : public tarn::test::TempStoreTest {
protected:
    std::string lockPath() const { return storeFolder() + kName + ".lock"; }
    std::string statePath() const { return storeFolder() + kName + ".lockstate"; }

    // Starts a child role that writes a marker once it holds what it holds;
    // returns once it does.
    ChildProcess startHolder(const char* role, std::vector<std::string> arguments)
    {
        const std::string marker = storeFolder() + "holder-ready";
        fs::remove(fs::u8path(marker));
        arguments.push_back(marker);
        ChildProcess child = ChildProcess::start(role, arguments);
        EXPECT_TRUE(waitUntil([this, marker] { return fileExists(marker); }));
        return child;
    }

    // Makes the queue's file as the library makes it, then writes `value`
    // into its futex.
    void setFutex(std::uint32_t value)
    {
        {
            TarnMutex made;
            ASSERT_TRUE(made.open(kName));
        }
        std::string bytes = readFile(statePath());
        ASSERT_EQ(4096u, bytes.size());
        std::memcpy(&bytes[kFutexOffset], &value, sizeof(value));
        writeFile(statePath(), bytes);
    }

    // The mutex excludes in every way that matters, whatever the queue is:
    // this process waits for a holder without limit and gets it once the
    // holder is killed; another process and another thread find it busy
    // while this one holds it.
    void expectTheMutexExcludes()
    {
        ChildProcess holder = startHolder("holdUntilKilled", {});
        TarnMutex mutex;
        ASSERT_TRUE(mutex.open(kName));
        EXPECT_FALSE(mutex.tryLock());
        std::atomic<bool> got{false};
        std::thread waiter([&] { got = mutex.lock(-1); });
        EXPECT_FALSE(waitUntil([&] { return got.load(); }, 100));
        holder.kill();
        holder.wait();
        waiter.join();
        ASSERT_TRUE(got);

        EXPECT_EQ(0, ChildProcess::start("tryTheMutex").wait());
        bool takenByAnotherThread = true;
        std::thread other([&] {
            TarnMutex second;
            takenByAnotherThread = second.open(kName) && second.tryLock();
        });
        other.join();
        EXPECT_FALSE(takenByAnotherThread);
        mutex.release();
        EXPECT_EQ(2, ChildProcess::start("tryTheMutex").wait());
    }
};

// Waiters queued one after the other get the mutex in that order when the
// holder lets go, each from the one before it.
TEST_F(NamedMutexQueue, WaitersGetTheMutexInTheOrderTheyCame)
{
    TarnMutex holder;
    ASSERT_TRUE(holder.open(kName));
    ASSERT_TRUE(holder.lock(-1));
    const int waiters = 5;
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        std::atomic<long> thread{0};
        threads.emplace_back([&, i] {
            TarnMutex mutex;
            if (!mutex.open(kName)) return;
            thread = threadId();
            if (!mutex.lock(-1)) return;
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back(i);
        });
        // The next starts once this one waits in the queue.
        EXPECT_TRUE(waitUntil([&] { return thread != 0 && waitsInFutex(thread); }, 5000)) << i;
    }
    holder.release();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

// A holder killed while holding (SIGKILL: no release, no clean-up of its
// own) hands the mutex to the waiter queued behind it.
TEST_F(NamedMutexQueue, HolderKilledWhileHoldingHandsItToTheWaiter)
{
    ChildProcess holder = startHolder("holdUntilKilled", {});
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    std::atomic<long> thread{0};
    std::atomic<int> got{-1};
    std::thread waiter([&] {
        thread = threadId();
        got = mutex.lock(-1) ? 1 : 0;
    });
    // Not an ASSERT: the waiter is joined whatever happens.
    EXPECT_TRUE(waitUntil([&] { return thread != 0 && waitsInFutex(thread); }, 5000));
    holder.kill();
    EXPECT_EQ(128 + 9, holder.wait());
    waiter.join();
    EXPECT_EQ(1, got.load());
    EXPECT_EQ(0, ChildProcess::start("tryTheMutex").wait());
}

// A process that takes the lock file's flock alone (the library's earlier
// kind, during an upgrade) and one that queues first exclude each other both ways.
TEST_F(NamedMutexQueue, FlockAloneAndTheQueueExcludeEachOther)
{
    {
        ChildProcess earlier = startHolder("holdTheFlockAlone", {lockPath()});
        TarnMutex mutex;
        ASSERT_TRUE(mutex.open(kName));
        EXPECT_FALSE(mutex.tryLock());
        EXPECT_FALSE(mutex.lock(50));
        std::atomic<bool> got{false};
        std::thread waiter([&] { got = mutex.lock(-1); });
        EXPECT_FALSE(waitUntil([&] { return got.load(); }, 100));
        earlier.kill();
        earlier.wait();
        waiter.join();
        EXPECT_TRUE(got);
    }
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    ASSERT_TRUE(mutex.lock(-1));
    EXPECT_EQ(0, ChildProcess::start("tryTheFlockAlone", {lockPath()}).wait());
    mutex.release();
    EXPECT_EQ(2, ChildProcess::start("tryTheFlockAlone", {lockPath()}).wait());
}

// A fork while another thread holds the mutex: the child finds it busy, and
// gets it once that thread lets go in the parent.
TEST_F(NamedMutexQueue, ForkWhileAnotherThreadHoldsIt)
{
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        TarnMutex mutex;
        held = mutex.open(kName) && mutex.lock(-1);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    const std::string tried = storeFolder() + "child-tried";
    ChildProcess child = ChildProcess::start([tried] {
        TarnMutex mutex;
        if (!mutex.open(kName)) return 1;
        if (mutex.tryLock()) return 2;
        std::ofstream(fs::u8path(tried)) << "busy";
        return mutex.lock(-1) ? 0 : 3;
    });
    EXPECT_TRUE(waitUntil([&] { return fileExists(tried) || !child.running(); }));
    release = true;
    holder.join();
    EXPECT_EQ(0, child.wait());
}

// The futex value in the queue file of the folder; 0 when there is none.
std::uint32_t futexIn(const std::string& folder)
{
    std::ifstream in(fs::u8path(folder + kName + ".lockstate"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t value = 0;
    if (bytes.size() >= kFutexOffset + sizeof(value)) std::memcpy(&value, &bytes[kFutexOffset], sizeof(value));
    return value;
}

// A relative store folder names another folder after the process changes its
// working folder: the queue used is the one beside the lock file that the
// name reaches now, not the one the same text reached before.
TEST_F(NamedMutexQueue, RelativeFolderFollowsTheWorkingFolder)
{
    const std::string first = storeFolder() + "first/";
    const std::string second = storeFolder() + "second/";
    fs::create_directories(fs::u8path(first + "store"));
    fs::create_directories(fs::u8path(second + "store"));
    const fs::path working = fs::current_path();
    moveStoreTo("store/");
    fs::current_path(fs::u8path(first));
    TarnMutex inFirst;
    ASSERT_TRUE(inFirst.open(kName));
    ASSERT_TRUE(inFirst.lock(-1));
    fs::current_path(fs::u8path(second));
    TarnMutex inSecond;
    ASSERT_TRUE(inSecond.open(kName));
    EXPECT_TRUE(inSecond.tryLock());
    fs::current_path(working);
    const std::uint32_t self = static_cast<std::uint32_t>(threadId());
    EXPECT_EQ(self, futexIn(first + "store/"));
    EXPECT_EQ(self, futexIn(second + "store/"));
    inFirst.release();
    inSecond.release();
    EXPECT_EQ(0u, futexIn(first + "store/"));
    EXPECT_EQ(0u, futexIn(second + "store/"));
}

// What may stand at the queue's file: made by another program or account,
// damaged, or holding a futex value that no holder of ours wrote.
struct StateCase {
    const char* name;
    // Puts the thing there, given the folder; returns the path whose bytes
    // must stay as they are ("" when the case expects the library to mend it).
    std::string (*plant)(const std::string& statePath, const std::string& folder);
};

std::string writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(fs::u8path(path), std::ios::binary) << bytes;
    return path;
}

const StateCase kStateCases[] = {
    {"Empty", [](const std::string& path, const std::string&) { return writeBytes(path, ""); }},
    {"Short", [](const std::string& path, const std::string&) { return writeBytes(path, std::string(100, 'x')); }},
    {"TwoPages", [](const std::string& path, const std::string&) { return writeBytes(path, std::string(8192, '\0')); }},
    {"GarbageOfTheRightSize",
     [](const std::string& path, const std::string&) { return writeBytes(path, std::string(4096, '\xa5')); }},
    {"ZerosOfTheRightSize",
     [](const std::string& path, const std::string&) { return writeBytes(path, std::string(4096, '\0')); }},
    {"Folder",
     [](const std::string& path, const std::string&) {
         fs::create_directory(fs::u8path(path));
         return std::string();
     }},
    {"LinkToAnotherFile",
     [](const std::string& path, const std::string& folder) {
         const std::string victim = writeBytes(folder + "victim", std::string(4096, '\0'));
         fs::create_symlink(fs::u8path(victim), fs::u8path(path));
         return victim;
     }},
    {"SecondNameOfAnotherFile",
     [](const std::string& path, const std::string& folder) {
         const std::string victim = writeBytes(folder + "victim", std::string(4096, '\0'));
         fs::create_hard_link(fs::u8path(victim), fs::u8path(path));
         return victim;
     }},
};

class DamagedQueueState : public NamedMutexQueue, public ::testing::WithParamInterface<StateCase> {};

TEST_P(DamagedQueueState, CostsTheOrderButNeverTheExclusion)
{
    const std::string kept = GetParam().plant(statePath(), storeFolder());
    const std::string before = kept.empty() ? std::string() : readFile(kept);
    expectTheMutexExcludes();
    if (!kept.empty()) {
        EXPECT_TRUE(before == readFile(kept)) << kept;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedQueueState, ::testing::ValuesIn(kStateCases),
                         tarn::test::CaseName());

// Another account cuts the queue file short while this process has it
// mapped (any account that may write it may truncate it): the page beyond
// the file's end is never touched by the process itself, which would end it
// by SIGBUS; the mutex goes on with the flock alone.
TEST_F(NamedMutexQueue, QueueFileCutShortWhileMapped)
{
    {
        TarnMutex first;
        ASSERT_TRUE(first.open(kName));
        ASSERT_TRUE(first.lock(-1));
    }
    fs::resize_file(fs::u8path(statePath()), 0);
    expectTheMutexExcludes();
}

// A futex value that names another process's thread, which never lets go
// of it: the queue is wedged. A waiter that finds the flock free after a
// slice takes the mutex and frees the futex for those who come next.
TEST_F(NamedMutexQueue, FutexHeldByAThreadThatNeverLetsGo)
{
    ChildProcess stranger = ChildProcess::start([] { return tarn::test::sleepUntilKilled(); });
    setFutex(static_cast<std::uint32_t>(stranger.pid()));
    expectTheMutexExcludes();
    std::string bytes = readFile(statePath());
    std::uint32_t value = 1;
    std::memcpy(&value, &bytes[kFutexOffset], sizeof(value));
    EXPECT_EQ(0u, value);
    stranger.kill();
    stranger.wait();
}

// A futex value that names no thread at all (a holder gone without the
// kernel's clean-up, or a value nobody of ours wrote) is taken over at once.
TEST_F(NamedMutexQueue, FutexOfNoThreadIsTakenOver)
{
    setFutex(0x3ffffff0u);
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    EXPECT_TRUE(mutex.tryLock());
    mutex.release();
    expectTheMutexExcludes();
}

// Another account's queue file that this account may not open: that
// account's processes queue, this one takes the flock alone, and both still
// exclude each other.
TEST_F(NamedMutexQueue, ForeignStateFileWithoutAccess)
{
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    fs::permissions(fs::u8path(statePath()), fs::perms::owner_read | fs::perms::owner_write);
    const std::string before = readFile(statePath());
    auto tryFromNobody = [] {
        return ChildProcess::start(
                   [] {
                       TarnMutex other;
                       if (!other.open(kName)) return 1;
                       return other.tryLock() ? 2 : 0;
                   },
                   "nobody")
            .wait();
    };
    ASSERT_TRUE(mutex.lock(-1));
    EXPECT_EQ(0, tryFromNobody());
    mutex.release();
    EXPECT_EQ(2, tryFromNobody());
    // The store folder is not that account's to write: the marker is made here for it.
    const std::string marker = storeFolder() + "nobody-holds";
    writeFile(marker, "");
    fs::permissions(fs::u8path(marker), fs::perms::all);
    ChildProcess holder = ChildProcess::start(
        [marker] {
            TarnMutex other;
            if (!other.open(kName) || !other.lock(-1)) return 1;
            std::ofstream(fs::u8path(marker)) << "ready";
            return tarn::test::sleepUntilKilled();
        },
        "nobody");
    ASSERT_TRUE(waitUntil([&] { return readFile(marker) == "ready"; }));
    EXPECT_FALSE(mutex.tryLock());
    holder.kill();
    holder.wait();
    EXPECT_TRUE(mutex.lock(-1));
    mutex.release();
    // Compared whole, not printed: a page of bytes.
    EXPECT_TRUE(withoutReleases(before) == withoutReleases(readFile(statePath())));
}

// What keeps a queue from moving while nobody holds the mutex, and how many
// processes meet it: each operation must cost at most one short slice.
struct StuckCase {
    const char* name;
    // Starts what keeps the queue stuck, given the queue's file; killed at the end.
    ChildProcess (*start)(const std::string& statePath);
    int processes;         // the operations are spread over this many processes, one after the other
    bool refuseVmCalls;    // each runs under a profile that refuses process_vm_readv/writev
};

const int kStuckOperations = 8;

// Writes the futex word without ever locking, through the file as any
// account of the store may: the thread id of one of its own sleeping
// threads, another one every millisecond.
ChildProcess startChurning(const std::string& statePath)
{
    return ChildProcess::start([statePath] {
        const int file = ::open(statePath.c_str(), O_RDWR);
        if (file < 0) return 1;
        // Many, so that the word seldom holds one value a second apart.
        const int kSleepers = 64;
        std::atomic<std::uint32_t> ids[kSleepers] = {};
        std::vector<std::thread> sleepers;
        for (auto& id : ids)
            sleepers.emplace_back([&id] {
                id = static_cast<std::uint32_t>(threadId());
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            });
        for (std::uint32_t i = 0;; ++i) {
            const std::uint32_t id = ids[(i * 37) % kSleepers].load();
            if (id != 0 && ::pwrite(file, &id, sizeof(id), kFutexOffset) != sizeof(id)) return 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// A live thread of a process that never locks, left in the word (a killed
// holder's id, reused).
ChildProcess startStranger(const std::string& statePath)
{
    ChildProcess stranger = ChildProcess::start([] { return tarn::test::sleepUntilKilled(); });
    const std::uint32_t id = static_cast<std::uint32_t>(stranger.pid());
    const int file = ::open(statePath.c_str(), O_RDWR);
    EXPECT_EQ(static_cast<ssize_t>(sizeof(id)), ::pwrite(file, &id, sizeof(id), kFutexOffset));
    ::close(file);
    return stranger;
}

// Makes process_vm_readv and process_vm_writev fail with EPERM in this
// process, as container profiles that keep them for CAP_SYS_PTRACE do.
bool refuseVmCalls()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const StuckCase kStuckCases[] = {
    {"ChurnedWordOneProcess", startChurning, 1, false},
    {"ChurnedWordFreshProcesses", startChurning, kStuckOperations, false},
    {"StrangersThreadUnderAProfileRefusingVmCalls", startStranger, kStuckOperations, true},
};

class StuckQueue : public NamedMutexQueue, public ::testing::WithParamInterface<StuckCase> {};

// Before the fix every operation cost a whole second here; a short bound
// (far below one second per operation) tells the two apart on a busy machine.
TEST_P(StuckQueue, CostsAtMostOneShortSlicePerProcess)
{
    const StuckCase& stuck = GetParam();
    {
        TarnMutex made;
        ASSERT_TRUE(made.open(kName));
    }
    ChildProcess keeper = stuck.start(statePath());
    ASSERT_TRUE(waitUntil([this] { return futexIn(storeFolder()) != 0; }));
    const int each = kStuckOperations / stuck.processes;
    const bool refuse = stuck.refuseVmCalls;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < stuck.processes; ++p) {
        ChildProcess child = ChildProcess::start([each, refuse] {
            if (refuse && !refuseVmCalls()) return 3;
            for (int i = 0; i < each; ++i) {
                TarnMutex mutex;
                if (!mutex.open(kName) || !mutex.lock(-1)) return 1;
            }
            return 0;
        });
        ASSERT_EQ(0, child.wait()) << p;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(kStuckOperations * 1000 / 3));
    keeper.kill();
    keeper.wait();
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckQueue, ::testing::ValuesIn(kStuckCases), tarn::test::CaseName());

// A mapped queue whose file was removed, or replaced by another, is not the
// queue of the lock file any more: the next open uses the file at the name
// (made anew when missing), as every fresh process does.
struct ReplacedStateCase {
    const char* name;
    void (*replace)(const std::string& statePath, const std::string& folder);
};

const ReplacedStateCase kReplacedStateCases[] = {
    {"Removed", [](const std::string& path, const std::string&) { fs::remove(fs::u8path(path)); }},
    {"ReplacedByAnother",
     [](const std::string& path, const std::string& folder) {
         const std::string other = folder + "other.lockstate";
         fs::copy_file(fs::u8path(path), fs::u8path(other));
         fs::rename(fs::u8path(other), fs::u8path(path));
     }},
};

class ReplacedQueueState : public NamedMutexQueue, public ::testing::WithParamInterface<ReplacedStateCase> {};

TEST_P(ReplacedQueueState, TheFileAtTheNameIsTheQueue)
{
    {
        TarnMutex first;
        ASSERT_TRUE(first.open(kName));
        ASSERT_TRUE(first.lock(-1));
    }
    GetParam().replace(statePath(), storeFolder());
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    ASSERT_TRUE(mutex.lock(-1));
    EXPECT_EQ(static_cast<std::uint32_t>(threadId()), futexIn(storeFolder()));
    mutex.release();
    EXPECT_EQ(0u, futexIn(storeFolder()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacedQueueState, ::testing::ValuesIn(kReplacedStateCases),
                         tarn::test::CaseName());

// Another store's real state file given a second name at this store's: it
// is refused, its bytes stay as they are, and the two stores' locks share
// no turn.
TEST_F(NamedMutexQueue, ValidStateFileWithASecondNameIsRefused)
{
    const std::string other = storeFolder() + "other/";
    fs::create_directories(fs::u8path(other));
    const std::string mine = storeFolder();
    moveStoreTo(other);
    {
        TarnMutex made;
        ASSERT_TRUE(made.open(kName));
    }
    const std::string otherState = other + kName + ".lockstate";
    const std::string before = readFile(otherState);
    moveStoreTo(mine);
    fs::create_hard_link(fs::u8path(otherState), fs::u8path(statePath()));
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    ASSERT_TRUE(mutex.lock(-1));
    EXPECT_TRUE(before == readFile(otherState));
    mutex.release();
    EXPECT_TRUE(before == readFile(otherState));
    ASSERT_TRUE(mutex.lock(-1));
    moveStoreTo(other);
    EXPECT_EQ(2, ChildProcess::start("tryTheMutex").wait());
    moveStoreTo(mine);
    mutex.release();
}

// A child forked while another thread opens and closes mutexes (and so
// holds the queue table's lock) opens its own and takes it.
TEST_F(NamedMutexQueue, ForkWhileAnotherThreadOpensMutexes)
{
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop) {
            TarnMutex mutex;
            mutex.open(kName);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ChildProcess child = ChildProcess::start([] {
            TarnMutex mutex;
            return mutex.open(kName) && mutex.lock(-1) ? 0 : 1;
        });
        const bool ended = waitUntil([&] { return !child.running(); }, 5000);
        EXPECT_TRUE(ended) << "child " << i << " is stuck";
        if (!ended) child.kill();
        EXPECT_EQ(0, child.wait()) << i;
    }
    stop = true;
    opener.join();
}

// Takes the mutex through the queue, writes the marker, then holds it until killed.
TARN_CHILD_ROLE(queueThenHold)
{
    TarnMutex mutex;
    if (!mutex.open(kName) || !mutex.lock(-1)) return 1;
    std::ofstream(fs::u8path(arguments.at(0))) << "ready";
    return tarn::test::sleepUntilKilled();
}

// A timed or trying lock that gets the queue's turn but not the flock (held
// by a process of the earlier kind) gives the turn back: a process that
// waits in the queue meanwhile gets the mutex through the queue as soon as
// the flock is free, not after a slice, and does not give the queue up.
struct MissedFlockCase {
    const char* name;
    int timeoutMs;
};

const MissedFlockCase kMissedFlockCases[] = {{"Trying", 0}, {"Timed", 50}};

class MissedFlock : public NamedMutexQueue, public ::testing::WithParamInterface<MissedFlockCase> {};

TEST_P(MissedFlock, TheTurnIsGivenBack)
{
    ChildProcess earlier = startHolder("holdTheFlockAlone", {lockPath()});
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(kName));
    EXPECT_FALSE(mutex.lock(GetParam().timeoutMs));
    EXPECT_EQ(0u, futexIn(storeFolder()));
    const std::string marker = storeFolder() + "queued-holds";
    ChildProcess queued = ChildProcess::start("queueThenHold", {marker});
    EXPECT_FALSE(waitUntil([&] { return fileExists(marker); }, 100));
    earlier.kill();
    earlier.wait();
    ASSERT_TRUE(waitUntil([&] { return fileExists(marker); }));
    EXPECT_EQ(static_cast<std::uint32_t>(queued.pid()), futexIn(storeFolder()) & FUTEX_TID_MASK);
    queued.kill();
    queued.wait();
}

INSTANTIATE_TEST_SUITE_P(Cases, MissedFlock, ::testing::ValuesIn(kMissedFlockCases), tarn::test::CaseName());

} // namespace

// The POSIX named mutex's queue: lockers get the mutex in the order they
// came, a holder that dies hands it on, a process that takes the lock file's
// flock alone is still excluded, and whatever stands at the queue's file
// costs at most the order, never the exclusion.
#include <tarnutil/tarn_mutex.h>

#include <os/os.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tarn::test::ChildProcess;
using tarn::test::waitUntil;

namespace {

const char* const kName = "CascadeMutex";
// Where the queue's futex lies in its file: after the magic, version, size,
// a reserved word and the two words naming the PID namespace.
const std::size_t kFutexOffset = 32;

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
    EXPECT_TRUE(before == readFile(statePath()));
}

} // namespace

// TarnMutex: the machine-wide named mutex, across threads and processes.
#include <tarnutil/tarn_mutex.h>

#include <os/os.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/windows_security.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using tarn::test::CaseName;
using tarn::test::ChildProcess;

namespace {

// Holds the mutex named by the first argument until killed, after writing
// the file named by the second.
TARN_CHILD_ROLE(holdTheMutex)
{
    TarnMutex mutex;
    if (!mutex.open(TStr(arguments.at(0))) || !mutex.lock(-1)) return 1;
    std::ofstream(fs::u8path(arguments.at(1))) << "ready";
    return tarn::test::sleepUntilKilled();
}

// 0 when the mutex is busy for 30 ms, 2 when it could be had.
TARN_CHILD_ROLE(findTheMutexBusy)
{
    TarnMutex other;
    if (!other.open("CascadeMutex")) return 1;
    return other.lock(30) ? 2 : 0;
}

// 0 when the mutex can be had at once.
TARN_CHILD_ROLE(takeTheMutexAtOnce)
{
    TarnMutex other;
    return other.open("CascadeMutex") && other.tryLock() ? 0 : 1;
}

// Whether an object in another thread gets the mutex at once. (A Windows
// mutex is recursive for the thread that holds it, so exclusion shows
// between threads, on every system.)
bool takenFromAnotherThread(const char* name)
{
    bool taken = false;
    std::thread other([&taken, name] {
        TarnMutex mutex;
        taken = mutex.open(name) && mutex.tryLock();
    });
    other.join();
    return taken;
}

class TarnMutexTest : public tarn::test::TempStoreTest {
protected:
    std::string lockPath(const std::string& name) const { return storeFolder() + name + ".lock"; }

    // A child that holds the mutex until it is killed; returns once it holds it.
    ChildProcess startHolder(const std::string& name)
    {
        const std::string marker = storeFolder() + "holder-ready";
        ChildProcess child = ChildProcess::start("holdTheMutex", {name, marker});
        EXPECT_TRUE(tarn::test::waitUntil([marker] { return fileExists(marker); }));
        return child;
    }
};

TEST_F(TarnMutexTest, LockFolderIsTheStoreFolder)
{
    EXPECT_EQ(TarnMutex::lockFolder(), TStr(storeFolder()));
}

struct NameCase {
    const char* name;
    std::string mutexName;
    bool valid;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << (c.mutexName.size() > 20 ? std::to_string(c.mutexName.size()) + " bytes"
                                     : ::testing::PrintToString(c.mutexName));
}

class MutexNameTest : public TarnMutexTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(MutexNameTest, OnlySafeNamesOpen)
{
    const NameCase& c = GetParam();
    TarnMutex mutex;
    EXPECT_EQ(mutex.open(TStr(c.mutexName)), c.valid);
    if (!c.valid) {
        // Nothing was made for a refused name, anywhere in the folder.
        EXPECT_TRUE(fs::is_empty(storeFolder()));
        EXPECT_FALSE(mutex.tryLock());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, MutexNameTest,
    ::testing::Values(NameCase{"StoreMutex", "CascadeMutex", true}, NameCase{"DotDashUnderscore", "a.b-c_d", true},
                      NameCase{"OneDigit", "9", true}, NameCase{"Bytes_200", std::string(200, 'n'), true},
                      NameCase{"Bytes_201", std::string(201, 'n'), false}, NameCase{"Empty", "", false},
                      NameCase{"LeadingDot", ".hidden", false}, NameCase{"DotDot", "..", false},
                      NameCase{"Slash", "a/b", false}, NameCase{"ParentFolder", "../escape", false},
                      NameCase{"Blank", "a b", false}, NameCase{"Backslash", "a\\b", false},
                      NameCase{"NotAscii", "\xC3\xBC", false}, NameCase{"NulByte", std::string("a\0b", 3), false}),
    CaseName());

TEST_F(TarnMutexTest, UnopenedMutexNeverLocks)
{
    TarnMutex mutex;
    EXPECT_FALSE(mutex.isMachineWide());
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_FALSE(mutex.lock(10));
    EXPECT_FALSE(mutex.isHeld());
    mutex.release();
}

#if !defined(_WIN32)
// Within one thread too (POSIX; see takenFromAnotherThread).
TEST_F(TarnMutexTest, TwoObjectsOfOneNameExcludeEachOther)
{
    TarnMutex first, second;
    ASSERT_TRUE(first.open("CascadeMutex"));
    ASSERT_TRUE(second.open("CascadeMutex"));
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(first.isHeld());
    EXPECT_TRUE(first.lock(-1));   // held already: at once
    EXPECT_FALSE(second.tryLock());
    EXPECT_FALSE(second.lock(30));   // the time-out expires
    EXPECT_FALSE(second.isHeld());
    first.release();
    EXPECT_FALSE(first.isHeld());
    EXPECT_TRUE(second.tryLock());

    TarnMutex other;
    ASSERT_TRUE(other.open("OtherMutex"));
    EXPECT_TRUE(other.tryLock());   // another name is another mutex
}
#endif

TEST_F(TarnMutexTest, ObjectsInOtherThreadsAreExcludedUntilRelease)
{
    TarnMutex first;
    ASSERT_TRUE(first.open("CascadeMutex"));
    EXPECT_TRUE(first.isMachineWide());
    ASSERT_TRUE(first.tryLock());
    EXPECT_TRUE(first.isHeld());
    EXPECT_TRUE(first.lock(-1));   // held already: at once
    EXPECT_FALSE(takenFromAnotherThread("CascadeMutex"));
    EXPECT_TRUE(takenFromAnotherThread("OtherMutex"));   // another name is another mutex
    first.release();
    EXPECT_FALSE(first.isHeld());
    EXPECT_TRUE(takenFromAnotherThread("CascadeMutex"));
}

TEST_F(TarnMutexTest, DestroyingTheHolderReleases)
{
    auto holder = std::make_unique<TarnMutex>();
    ASSERT_TRUE(holder->open("CascadeMutex"));
    ASSERT_TRUE(holder->lock(-1));
    EXPECT_FALSE(takenFromAnotherThread("CascadeMutex"));
    holder.reset();
    EXPECT_TRUE(takenFromAnotherThread("CascadeMutex"));
}

// Each store folder has its mutex, as each has its store.
TEST_F(TarnMutexTest, StoresInOtherFoldersHaveMutexesOfTheirOwn)
{
    TarnMutex mine;
    ASSERT_TRUE(mine.open("CascadeMutex"));
    ASSERT_TRUE(mine.tryLock());
    tarn::test::TempFolder other;
    moveStoreTo(other.path());
    EXPECT_TRUE(takenFromAnotherThread("CascadeMutex"));
    moveStoreTo(storeFolder());
    EXPECT_FALSE(takenFromAnotherThread("CascadeMutex"));
}

// A relative store folder is taken from the working directory of each
// access, and so is its mutex: after this process moves from A to B, it
// holds the mutex of B's store, which a process working in B waits for,
// while A's is free. (Windows names the mutex by the folder the access
// resolves to; POSIX keeps the lock file in that folder.)
class RelativeStoreFolderTest : public TarnMutexTest {
protected:
    void SetUp() override
    {
        TarnMutexTest::SetUp();
        mWorkedIn = fs::current_path();
        for (const char* folder : {"A", "B"}) fs::create_directories(fs::u8path(storeFolder() + folder) / "s");
        moveStoreTo("s");
    }
    void TearDown() override
    {
        fs::current_path(mWorkedIn);
        TarnMutexTest::TearDown();
    }
    void workIn(const char* folder) { fs::current_path(fs::u8path(storeFolder() + folder)); }

    fs::path mWorkedIn;
};

TEST_F(RelativeStoreFolderTest, TheMutexIsTheOneOfTheFolderEachAccessReaches)
{
    workIn("A");
    {
        TarnMutex inA;
        ASSERT_TRUE(inA.open("CascadeMutex"));
        ASSERT_TRUE(inA.lock(-1));
    }
    workIn("B");
    TarnMutex inB;
    ASSERT_TRUE(inB.open("CascadeMutex"));
    ASSERT_TRUE(inB.lock(-1));
    EXPECT_EQ(ChildProcess::start("findTheMutexBusy").wait(), 0) << "a process working in B took B's mutex";
    workIn("A");
    EXPECT_EQ(ChildProcess::start("takeTheMutexAtOnce").wait(), 0) << "A's mutex is not B's";
    workIn("B");
    inB.release();
    EXPECT_EQ(ChildProcess::start("takeTheMutexAtOnce").wait(), 0);
#if !defined(_WIN32)
    EXPECT_TRUE(fileExists(storeFolder() + "A/s/CascadeMutex.lock"));
    EXPECT_TRUE(fileExists(storeFolder() + "B/s/CascadeMutex.lock"));
#endif
}

TEST_F(TarnMutexTest, ThreadWaitingWithoutLimitGetsItWhenReleased)
{
    TarnMutex holder;
    ASSERT_TRUE(holder.open("CascadeMutex"));
    ASSERT_TRUE(holder.lock(-1));
    std::atomic<int> state{0};   // 1 waiting, 2 got it
    std::thread waiter([&state] {
        TarnMutex mutex;
        if (!mutex.open("CascadeMutex")) return;
        state = 1;
        if (mutex.lock(-1)) state = 2;
    });
    ASSERT_TRUE(tarn::test::waitUntil([&state] { return state.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state.load(), 1);
    holder.release();
    waiter.join();
    EXPECT_EQ(state.load(), 2);
}

TEST_F(TarnMutexTest, ReopeningGivesUpTheEarlierLock)
{
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("First"));
    ASSERT_TRUE(mutex.tryLock());
    ASSERT_TRUE(mutex.open("Second"));
    EXPECT_FALSE(mutex.isHeld());
    EXPECT_TRUE(takenFromAnotherThread("First"));
    // A refused name leaves the open mutex usable.
    EXPECT_FALSE(mutex.open("bad/name"));
    EXPECT_TRUE(mutex.tryLock());
}

TEST_F(TarnMutexTest, OtherProcessHoldingItExcludesUsUntilItDies)
{
    ChildProcess holder = startHolder("CascadeMutex");
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("CascadeMutex"));
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_FALSE(mutex.lock(30));
    holder.kill();
    EXPECT_EQ(holder.wait(), 128 + 9);
    // The kernel dropped the dead holder's lock (Windows: it is abandoned,
    // which counts as taken): no waiting needed.
    EXPECT_TRUE(mutex.tryLock());
}

TEST_F(TarnMutexTest, OtherProcessWaitsForUs)
{
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("CascadeMutex"));
    ASSERT_TRUE(mutex.lock(-1));
    ChildProcess blocked = ChildProcess::start("findTheMutexBusy");
    EXPECT_EQ(blocked.wait(), 0);
    mutex.release();
    ChildProcess free = ChildProcess::start("takeTheMutexAtOnce");
    EXPECT_EQ(free.wait(), 0);
}

#if !defined(_WIN32)
TEST_F(TarnMutexTest, LockFileIsOpenToEveryAccount)
{
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("CascadeMutex"));
    EXPECT_EQ(tarn::os::filePermissions(lockPath("CascadeMutex")), 0666);
}

TEST_F(TarnMutexTest, AnotherAccountSharesTheMutex)
{
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("CascadeMutex"));
    ASSERT_TRUE(mutex.tryLock());
    auto tryFromNobody = [] {
        ChildProcess child = ChildProcess::start(
            [] {
                TarnMutex other;
                if (!other.open("CascadeMutex")) return 1;
                return other.tryLock() ? 0 : 2;
            },
            "nobody");
        return child.wait();
    };
    EXPECT_EQ(tryFromNobody(), 2);
    mutex.release();
    EXPECT_EQ(tryFromNobody(), 0);
}

TEST_F(TarnMutexTest, LinkPlantedAtTheLockFileIsNotFollowed)
{
    const std::string target = storeFolder() + "victim";
    writeFile(target, "content");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, lockPath("CascadeMutex"));

    TarnMutex mutex;
    EXPECT_FALSE(mutex.open("CascadeMutex"));
    EXPECT_FALSE(mutex.tryLock());
    EXPECT_EQ(readFile(target), "content");
    EXPECT_EQ(tarn::os::filePermissions(target), 0600);
}

TEST_F(TarnMutexTest, MissingFolderIsCreated)
{
    const std::string folder = storeFolder() + "not/yet/";
    moveStoreTo(folder);
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("CascadeMutex"));
    EXPECT_TRUE(tarn::os::isFolder(folder));
    EXPECT_EQ(tarn::os::filePermissions(folder) & 0700, 0700);
    EXPECT_EQ(tarn::os::filePermissions(folder) & 0007, 0);
    EXPECT_TRUE(fileExists(folder + "CascadeMutex.lock"));
    EXPECT_TRUE(mutex.tryLock());
}
#endif

#if defined(_WIN32)
// Another kind of object holding the global name (here an event) leaves the
// session's own mutex of the name: it still excludes this session's
// processes, and the object says that it excludes no more.
TEST_F(TarnMutexTest, WindowsASquattedGlobalNameGivesTheSessionsMutexAndSaysSo)
{
    // The default store's folder: its mutexes keep their plain names.
    moveStoreTo(tarn::os::machineDataFolder() + "tarn\\cascade\\");
    const std::string name = "TarnMutexTestSquatted" + std::to_string(tarn::os::currentProcessId());
    HANDLE squatter = ::CreateEventW(nullptr, TRUE, FALSE, fs::u8path("Global\\" + name).wstring().c_str());
    ASSERT_NE(squatter, nullptr);
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open(TStr(name)));
    EXPECT_FALSE(mutex.isMachineWide());
    ASSERT_TRUE(mutex.tryLock());
    EXPECT_FALSE(takenFromAnotherThread(name.c_str()));
    mutex.release();
    EXPECT_TRUE(takenFromAnotherThread(name.c_str()));
    ::CloseHandle(squatter);

    TarnMutex unsquatted;
    ASSERT_TRUE(unsquatted.open(TStr(name)));
    EXPECT_TRUE(unsquatted.isMachineWide());
    EXPECT_FALSE(mutex.isMachineWide()) << "a mutex opened under the session's name stays one";
}
#endif

// The mutex belongs to its folder on every system (Windows: it is named by
// the folder's identity), so a folder that cannot be made has none.
TEST_F(TarnMutexTest, FolderThatCannotBeMadeFailsTheOpen)
{
    writeFile(storeFolder() + "file", "x");
    const std::string folder = storeFolder() + "file/below/";
    moveStoreTo(folder);
    TarnMutex mutex;
    EXPECT_FALSE(mutex.open("CascadeMutex"));
    EXPECT_FALSE(mutex.lock(-1));   // returns at once, not waiting on nothing
}

} // namespace

// The OS layer: process and account answers, files, lock files, the fault seam.
#include <console/console.h>
#include <os/os.h>
#include <os/os_seam.h>
#include <tarnutil/tstr.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/windows_security.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tarn::test::CaseName;
using tarn::test::ChildProcess;

namespace os = tarn::os;

namespace {

// Gives bare names, not paths, of all entries in the folder, temporary files included. The
// iterator promises no order, so callers compare a list of one name or just the count. A missing
// folder makes the iterator throw, which fails the calling test.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Asks for the name as UTF-16 and returns it as a byte string. A failed query gives an empty
// string, which compares unequal to the account names and numbers that the child processes below
// check for.
std::string accountOfThisProcess()
{
    char16_t buffer[256];
    unsigned long size = 256;
    if (!os::accountName(buffer, &size)) return std::string();
    return TStr(buffer).str();
}

// Stays up until the parent kills it, so that a test can ask about a process that is surely still
// running.
TARN_CHILD_ROLE(waitToBeKilled) { return tarn::test::sleepUntilKilled(); }

// Ends at once with status 0, for tests that need a process which has ended and been waited for.
TARN_CHILD_ROLE(endWithZero) { return 0; }

// ---- processes ---------------------------------------------------------------

TEST(OsProcess, OwnProcessIsAlive)
{
    EXPECT_TRUE(os::isProcessAlive(static_cast<long long>(os::currentProcessId())));
}

// The id is a long long so that values outside the range of int reach isProcessAlive() without
// being cut down on the way.
struct PidCase {
    const char* name;
    long long pid;
};

// googletest finds this by argument-dependent lookup and prints the id in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const PidCase& c, std::ostream* out) { *out << c.pid; }

class InvalidPidTest : public ::testing::TestWithParam<PidCase> {};

TEST_P(InvalidPidTest, IsNeverAlive)
{
    // The range must be checked before any cast to a 32-bit id. (1LL << 32) + 1 is 4294967297 and
    // would be cut down to 1, an id that is in use on a running Unix system; LLONG_MAX would
    // become -1 and LLONG_MIN 0.
    EXPECT_FALSE(os::isProcessAlive(GetParam().pid));
}

// 0 and negative ids address process groups; larger ones wrap in a narrowing cast.
INSTANTIATE_TEST_SUITE_P(Ids, InvalidPidTest,
                         ::testing::Values(PidCase{"Zero", 0LL}, PidCase{"MinusOne", -1LL}, PidCase{"MinusTwo", -2LL},
                                           PidCase{"AboveIntMax", static_cast<long long>(INT_MAX) + 1},
                                           PidCase{"Smallest", LLONG_MIN}, PidCase{"Largest", LLONG_MAX},
                                           PidCase{"OneAbove32Bits", (1LL << 32) + 1}),
                         CaseName());

// An id in range that no process has ever had: above every system's largest
// id (Linux's pid_max is at most 2^22; Windows ids are multiples of 4 and far
// smaller).
TEST(OsProcess, IdThatNeverExistedIsNotAlive)
{
    // INT_MAX - 3 is 2147483644, which fits a 32-bit id and is a multiple of 4. Neither a range
    // check nor a look at the id's form can refuse it, so the answer has to come from the system.
    EXPECT_FALSE(os::isProcessAlive(static_cast<long long>(INT_MAX) - 3));
}

TEST(OsProcess, ChildIsAliveUntilItEnds)
{
    ChildProcess child = ChildProcess::start("waitToBeKilled");
    EXPECT_TRUE(os::isProcessAlive(child.pid()));
    child.kill();
    // A killed child is reported in the shell's way, 128 plus the signal number: SIGKILL is 9, so
    // 137. The same sum is expected on Windows. The wait also reaps the child, so that no zombie
    // is left for later tests.
    EXPECT_EQ(child.wait(), 128 + 9);
}

TEST(OsProcess, ReapedChildIsNotAlive)
{
    ChildProcess child = ChildProcess::start("endWithZero");
    // Copied before the wait, so that the question below does not depend on what the child object
    // reports about itself once the child is gone.
    const long pid = child.pid();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(os::isProcessAlive(pid));
}

TEST(OsProcess, ZombieIsNotAlive)
{
    // A zombie has ended but keeps its id until its parent waits for it, and on POSIX a probe with
    // signal 0 still succeeds for it. The answer must therefore come from more than such a probe.
    // Reaping has to follow the question, since it removes the very entry being asked about.
    ChildProcess zombie = tarn::test::startZombie();
    EXPECT_FALSE(os::isProcessAlive(zombie.pid()));
    tarn::test::reap(zombie);
}

#if !defined(_WIN32)
// Seen from another account, a running process answers "not permitted"
// (alive) and a zombie still counts as ended.
TEST(OsProcess, ProcessesOfAnotherAccount)
{
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    // Taken here and captured by value: inside the observer, currentProcessId() would give the
    // observer's own id.
    const long long parent = static_cast<long long>(os::currentProcessId());
    ChildProcess zombie = tarn::test::startZombie();
    const long long zombiePid = zombie.pid();
    // The observer runs as the other account and tells by its exit status which answer was wrong:
    // 1 when the running parent counted as dead, 2 when the zombie counted as alive. The zombie is
    // reaped after the observer has ended, so that it exists for the whole check.
    ChildProcess observer = ChildProcess::start(
        [parent, zombiePid] {
            if (!os::isProcessAlive(parent)) return 1;
            if (os::isProcessAlive(zombiePid)) return 2;
            return 0;
        },
        "nobody");
    EXPECT_EQ(observer.wait(), 0);
    tarn::test::reap(zombie);
}
#endif

#if !defined(_WIN32)
// ---- fork handlers ---------------------------------------------------------------

// What the handlers below did, in order: "p", "a" or "c" (prepare, parent,
// child) and the handler's letter.
std::string gForkSteps;

// The handlers take no arguments, so the letter to record travels as a template parameter: each
// letter gives three functions of its own, and all of them append to the one string gForkSteps.
template <char Name>
struct RecordingHandlers {
    static void prepare() { gForkSteps += std::string(" p") + Name; }
    static void parent() { gForkSteps += std::string(" a") + Name; }
    static void child() { gForkSteps += std::string(" c") + Name; }
};

template <char Name>
void registerRecording(bool outer)
{
    // The test has no step that takes a registration back, so the handlers stay in this process
    // and record later forks as well.
    os::atFork(RecordingHandlers<Name>::prepare, RecordingHandlers<Name>::parent, RecordingHandlers<Name>::child, outer);
}

// The prepares take the outer locks first, whatever the order in which the
// components registered (lazily, on first use); parent and child undo in the
// opposite order.
TEST(OsFork, OuterHandlersPrepareFirstAndFinishLast)
{
    // Inner and outer registrations alternate, so that neither plain registration order nor its
    // reverse gives the expected result. With A and C inner, B and D outer, the prepares run the
    // outer ones newest first (D, B) and then the inner ones newest first (C, A); afterwards the
    // order is exactly reversed (A, C, B, D).
    registerRecording<'A'>(false);
    registerRecording<'B'>(true);
    registerRecording<'C'>(false);
    registerRecording<'D'>(true);
    // Cleared after the registrations and right before the fork, so that the string holds the
    // steps of this one fork.
    gForkSteps.clear();
    // The child gets a copy of the string as it stood at the fork, with the four prepare steps in
    // it, and adds its own "c" steps. The parent's copy goes on separately with the "a" steps, so
    // each process has to check its own string.
    ChildProcess child = ChildProcess::start([] { return gForkSteps == " pD pB pC pA cA cC cB cD" ? 0 : 1; });
    EXPECT_EQ(" pD pB pC pA aA aC aB aD", gForkSteps);
    EXPECT_EQ(0, child.wait());
}
#endif

// ---- the account name ---------------------------------------------------------

// Any account learns its own name: the user database's name for its
// effective user id (the id's number without an entry). As root, a second
// account is tried too.
TEST(OsAccount, NameOfTheCallingAccount)
{
    EXPECT_EQ(accountOfThisProcess(), tarn::test::userDatabaseName());
#if !defined(_WIN32)
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) return;
    ChildProcess child = ChildProcess::start([] { return accountOfThisProcess() == "nobody" ? 0 : 1; }, "nobody");
    EXPECT_EQ(child.wait(), 0);
#endif
}

#if !defined(_WIN32)
TEST(OsAccount, AccountWithoutEntryGetsItsNumber)
{
    if (!tarn::test::isRoot()) GTEST_SKIP() << "needs root to change the user id";
    ChildProcess child = ChildProcess::start([] {
        if (!tarn::test::becomeUid(54321, 54321)) return 2;
        return accountOfThisProcess() == "54321" ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
}
#endif

#if !defined(_WIN32)
// The opens of the user database's file while `calls` runs, as inotify sees them.
int accountDatabaseOpens(const std::function<void()>& calls)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, "/etc/passwd", IN_OPEN) < 0) {
        if (watch >= 0) ::close(watch);
        return -1;
    }
    calls();
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0) break;
        for (const char* at = buffer; at < buffer + got;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(at);
            if (event->mask & IN_OPEN) ++opens;
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    ::close(watch);
    return opens;
}

// The account database is read once per process and effective account,
// however often the name is asked for; a process that changes its account
// reads the new account's name (the first call of each is in the child).
TEST(OsAccount, TheDatabaseIsReadOncePerProcessAndAccount)
{
    const auto askFiveTimes = [] {
        for (int call = 0; call < 5; ++call) accountOfThisProcess();
    };
    ChildProcess same = ChildProcess::start([&] {
        const int opens = accountDatabaseOpens(askFiveTimes);
        return opens < 0 ? 0 : (opens <= 1 ? 0 : 10 + opens);
    });
    EXPECT_EQ(0, same.wait());
    if (!tarn::test::isRoot()) GTEST_SKIP() << "needs root to change the user id";
    ChildProcess other = ChildProcess::start([&] {
        accountOfThisProcess();
        if (!tarn::test::becomeUid(54321, 54321)) return 2;
        std::string name;
        const int opens = accountDatabaseOpens([&] {
            askFiveTimes();
            name = accountOfThisProcess();
        });
        if (name != "54321") return 3;
        return opens < 0 ? 0 : (opens == 1 ? 0 : 10 + opens);
    });
    EXPECT_EQ(0, other.wait());
}
#endif

TEST(OsAccount, TooSmallBufferIsLeftUntouched)
{
    char16_t buffer[256];
    unsigned long size = 256;
    // The size goes in as the capacity and comes back as the number of units used, terminator
    // included: for "root" it goes in as 256 and comes back as 5, with the zero unit at index 4.
    ASSERT_TRUE(os::accountName(buffer, &size));
    const unsigned long needed = size;   // the name and its terminator
    // One unit would be an empty name. At least two also keeps needed - 1 from being 0, so the
    // first capacity tried below is a real one.
    ASSERT_GE(needed, 2u);
    EXPECT_EQ(buffer[needed - 1], 0);

    // One unit short, a single unit and none at all. Each call must fail and still report the full
    // size, so that a caller can get a larger buffer and ask again.
    for (unsigned long capacity : {needed - 1, 1ul, 0ul}) {
        // The array is larger than the capacity announced, so a write past that capacity lands in
        // the '#' units and is noticed. All 256 are checked afterwards: a name cut short to fit
        // would count as a failure too.
        char16_t small[256];
        for (char16_t& unit : small) unit = u'#';
        unsigned long smallSize = capacity;
        EXPECT_FALSE(os::accountName(small, &smallSize));
        EXPECT_EQ(smallSize, needed);
        for (char16_t unit : small) ASSERT_EQ(unit, u'#');
    }

    // A capacity of exactly the reported size must do. A comparison that is off by one in
    // accountName() shows here, not in the loop above.
    char16_t exact[256];
    unsigned long exactSize = needed;
    EXPECT_TRUE(os::accountName(exact, &exactSize));
    EXPECT_EQ(exactSize, needed);
    EXPECT_EQ(std::u16string(exact), std::u16string(buffer));

    // Each call has one null pointer and one usable argument, so the refusal can be put down to
    // the null.
    unsigned long any = 256;
    EXPECT_FALSE(os::accountName(nullptr, &any));
    EXPECT_FALSE(os::accountName(buffer, nullptr));
}

// ---- files ------------------------------------------------------------------------

class OsFileTest : public tarn::test::TempStoreTest {
protected:
    void TearDown() override
    {
        // Faults are state of the whole process, not of a test. One left over from a test that
        // stopped early would hit the clean-up or the next test, so they go before the base class
        // does its part.
        os::clearFaults();
        TempStoreTest::TearDown();
    }

    // Puts a link to `target` in the place of the file at `name`; every read
    // of it is refused, and nothing of the target is told.
    static void expectALinkInItsPlaceRefused(const std::string& name, const std::string& target);
};

// maxBytes is inclusive: a file of exactly that size is read, one byte more gives TOO_LARGE.
struct ReadCase {
    const char* name;
    std::size_t fileBytes;
    std::size_t maxBytes;
    os::Error expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.fileBytes << " bytes, bound " << c.maxBytes; }

class ReadBoundTest : public OsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadBoundTest, RefusesFilesAboveTheBoundAndKeepsTheOutput)
{
    const ReadCase& c = GetParam();
    const std::string path = storeFolder() + "data";
    std::string bytes(c.fileBytes, '\0');
    // Since 7 and 256 have no common factor, the pattern runs through all 256 byte values in the
    // large files, among them zero, line ends and the control characters that a text-mode read
    // would change. The first byte is zero, so treating the content as a C string would lose
    // everything.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    writeFile(path, bytes);
    std::string content = "untouched";
    EXPECT_EQ(os::readWholeFile(path, c.maxBytes, content), c.expected);
    // The output is replaced on success alone. A refused read must not leave part of the file in
    // it, as callers may still hold good content there.
    EXPECT_EQ(content, c.expected == os::OK ? bytes : std::string("untouched"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadBoundTest,
                         ::testing::Values(ReadCase{"EmptyAtZero", 0, 0, os::OK},
                                           ReadCase{"EmptyFile", 0, 10, os::OK},
                                           ReadCase{"AtTheBound", 10, 10, os::OK},
                                           ReadCase{"OneByteOver", 11, 10, os::TOO_LARGE},
                                           ReadCase{"OneOverZero", 1, 0, os::TOO_LARGE},
                                           ReadCase{"LargeAtBound", 100000, 100000, os::OK},
                                           ReadCase{"LargeOneOver", 100000, 99999, os::TOO_LARGE}),
                         CaseName());

TEST_F(OsFileTest, ReadRefusesWhatIsNotARegularFile)
{
    std::string content = "untouched";
    // A missing file has an error of its own, so that a caller can tell "not there yet" from
    // "there, but not readable as a file".
    EXPECT_EQ(os::readWholeFile(storeFolder() + "missing", 100, content), os::NOT_FOUND);
    EXPECT_EQ(os::readWholeFile(storeFolder(), 100, content), os::IO_ERROR);
    // A device is refused, not read (on POSIX one that never ends).
#if defined(_WIN32)
    EXPECT_EQ(os::readWholeFile(os::NULL_DEVICE, 100, content), os::IO_ERROR);
#else
    // Such a device reports a size of 0, which is within any bound. Checking the size before
    // reading would let it through, so the kind of file has to be checked.
    EXPECT_EQ(os::readWholeFile("/dev/zero", 100, content), os::IO_ERROR);
#endif
    EXPECT_EQ(content, "untouched");
}

TEST_F(OsFileTest, AccessQueriesOfAMissingFileSayNo)
{
    EXPECT_FALSE(os::everyoneHasAccess(storeFolder() + "missing"));
    // -1 stands for "no answer" and cannot be mistaken for a mode, not even for 0, which is a file
    // without any permissions.
    EXPECT_EQ(os::filePermissions(storeFolder() + "missing"), -1);
}

// The whole replacement cycle over an existing file: the new content, open
// to every account, and no temporary file left.
TEST_F(OsFileTest, AtomicReplacementCycle)
{
    const std::string target = storeFolder() + "CascadeInfo.cas";
    writeFile(target, "old");
    os::TempFile file;
    // The temporary file is made in the target's own folder, because a rename is atomic only
    // within one file system.
    ASSERT_EQ(os::createTempFile(storeFolder(), "CascadeInfo.cas.", file), os::OK);
    ASSERT_NE(file.handle, os::NO_HANDLE);
    // rfind with start position 0 can match at the beginning alone, so this is a "starts with"
    // check: the name is the given prefix plus a suffix chosen by the layer.
    EXPECT_EQ(file.path.rfind(storeFolder() + "CascadeInfo.cas.", 0), 0u);
    EXPECT_EQ(os::writeAll(file, "new", 3), os::OK);
    // Content and grant come before the rename. Synced first, the new name cannot point at data
    // that a crash would lose; granted first, no other account meets a target that it may not
    // open.
    EXPECT_EQ(os::syncFile(file), os::OK);
    EXPECT_EQ(os::grantEveryoneAccess(file), os::OK);
    // Closed before the rename, since Windows can refuse to move a file that is still open.
    // Closing resets the handle but keeps the path, which replaceFile() and the check at the end
    // still need.
    os::closeFile(file);
    EXPECT_EQ(file.handle, os::NO_HANDLE);
    EXPECT_EQ(os::replaceFile(file.path, target), os::OK);
    // The rename is a change to the folder, not to the file. On POSIX systems the folder has to be
    // synced as well before the new entry is sure to outlast a crash.
    EXPECT_EQ(os::syncFolder(storeFolder()), os::OK);
    EXPECT_EQ(readFile(target), "new");
#if defined(_WIN32)
    // Windows gives the grant as the file is made; Wine turns it into Unix
    // mode bits narrowed by the umask, where it does not show.
    if (tarn::test::accessListsAreKept(storeFolder())) {
        EXPECT_TRUE(os::everyoneHasAccess(target));
    }
#else
    EXPECT_TRUE(os::everyoneHasAccess(target));
#endif
    EXPECT_FALSE(os::pathExists(file.path));
    EXPECT_EQ(namesIn(storeFolder()), std::vector<std::string>{"CascadeInfo.cas"});
}

// Names and contents outside ASCII reach the OS unchanged (UTF-16 on Windows).
TEST_F(OsFileTest, PathsOutsideAsciiAreKept)
{
    const std::string folder = storeFolder() + "\xc3\xa9t\xc3\xa9 \xe2\x82\xac/";
    ASSERT_EQ(os::makeFolderChain(folder, 0700), os::OK);
    const std::string path = folder + "\xf0\x9f\x94\x91.cas";
    writeFile(path, "x");
    std::string content;
    EXPECT_EQ(os::readWholeFile(path, 10, content), os::OK);
    EXPECT_EQ(content, "x");
    std::vector<std::string> names;
    EXPECT_EQ(os::listFolder(folder, names), os::OK);
    EXPECT_EQ(names, std::vector<std::string>{"\xf0\x9f\x94\x91.cas"});
    EXPECT_EQ(os::removeFile(path), os::OK);
    EXPECT_FALSE(os::pathExists(path));
}

// The size and time a read gives are those of the file it read, taken from
// its handle; a file too large to read still tells them.
TEST_F(OsFileTest, ReadTellsTheSizeAndTimeOfTheFileItRead)
{
    const std::string path = storeFolder() + "data";
    writeFile(path, "abcdef");
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(path, when);
    long long expected = 0;
    ASSERT_TRUE(os::fileModifiedTime(path, expected));
    for (std::size_t bound : {std::size_t(10), std::size_t(3)}) {
        SCOPED_TRACE(bound);
        std::string content;
        os::FileFacts facts;
        EXPECT_EQ(os::readWholeFile(path, bound, content, facts), bound == 10 ? os::OK : os::TOO_LARGE);
        EXPECT_EQ(facts.size, 6u);
        EXPECT_EQ(facts.modifiedSeconds, expected);
    }
    std::uint64_t size = 0;
    EXPECT_FALSE(os::fileSize(storeFolder() + "missing", size));
    EXPECT_FALSE(os::fileSize(storeFolder(), size));
}

// A link at the name is never followed: not to read, not to tell a size or
// a time, wherever it points (a file of someone else's, nothing, a folder);
// on Windows a file link, which a standard account may make under Developer
// Mode, and which Wine opens as its target even when asked for the link.
TEST_F(OsFileTest, ReadSizeAndTimeRefuseALinkWhereverItPoints)
{
    tarn::test::TempFolder elsewhere;
    writeFile(elsewhere.path() + "id_key", "someone else's key");
    fs::create_directory(fs::u8path(elsewhere.path() + "folder"));
    const struct {
        const char* name;
        const char* target;
    } cases[] = {{"to a file", "id_key"}, {"to nothing", "missing"}, {"to a folder", "folder"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = storeFolder() + "CascadeInfo.cas";
#if defined(_WIN32)
        tarn::test::removeFileLink(link);
        if (!tarn::test::makeFileLink(link, elsewhere.path() + c.target)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this account cannot make a file link here\n";
            continue;
        }
        // Wine follows a link even when asked for the link itself, and a
        // link to nothing then opens as nothing; Windows opens the link.
        if (std::string(c.target) == "missing" && ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
            std::cout << "[ SKIPPED  ] " << c.name << ": Wine opens a link to nothing as nothing\n";
            continue;
        }
#else
        fs::remove(link);
        fs::create_symlink(elsewhere.path() + c.target, link);
#endif
        std::string content = "untouched";
        os::FileFacts facts;
        facts.size = 99;
        EXPECT_EQ(os::readWholeFile(link, 100, content, facts), os::IS_LINK);
        EXPECT_EQ(content, "untouched");
        EXPECT_EQ(facts.size, 99u);
        std::uint64_t size = 0;
        long long seconds = 0;
        EXPECT_FALSE(os::fileSize(link, size));
        EXPECT_FALSE(os::fileModifiedTime(link, seconds));
    }
    EXPECT_EQ(readFile(elsewhere.path() + "id_key"), "someone else's key");
#if defined(_WIN32)
    tarn::test::removeFileLink(storeFolder() + "CascadeInfo.cas");
#endif
}

// A file read at the name once, or put there by this process, and then
// put aside for a link to another file: the link is refused all the same
// (on Windows the process remembers the file it found or put at the name,
// and that is not the file the link opens).
TEST_F(OsFileTest, ALinkInThePlaceOfAFileFoundThereBeforeIsRefused)
{
    tarn::test::TempFolder elsewhere;
    writeFile(elsewhere.path() + "id_key", "someone else's key");
    const std::string name = storeFolder() + "CascadeInfo.cas";
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written there by this process" : "read there");
        std::string content;
        os::FileFacts facts;
        if (written) {
            os::TempFile temp;
            ASSERT_EQ(os::createTempFile(storeFolder(), ".t.", temp), os::OK);
            ASSERT_EQ(os::writeAll(temp, "the store", 9), os::OK);
            ASSERT_EQ(os::commitTempFile(temp, name), os::OK);
        } else {
            writeFile(name, "the store");
        }
        ASSERT_EQ(os::readWholeFile(name, 100, content, facts), os::OK);
        ASSERT_EQ(content, "the store");
        expectALinkInItsPlaceRefused(name, elsewhere.path() + "id_key");
    }
}

void OsFileTest::expectALinkInItsPlaceRefused(const std::string& name, const std::string& target)
{
#if defined(_WIN32)
    ASSERT_TRUE(::DeleteFileW(tarn::test::widePath(name).c_str()));
    if (!tarn::test::makeFileLink(name, target)) {
        std::cout << "[ SKIPPED  ] this account cannot make a file link here\n";
        return;
    }
#else
    fs::remove(name);
    fs::create_symlink(target, name);
#endif
    std::string content = "untouched";
    os::FileFacts facts;
    EXPECT_EQ(os::readWholeFile(name, 100, content, facts), os::IS_LINK);
    EXPECT_EQ(content, "untouched");
    std::uint64_t size = 0;
    EXPECT_FALSE(os::fileSize(name, size));
#if defined(_WIN32)
    tarn::test::removeFileLink(name);
#else
    fs::remove(name);
#endif
}

TEST_F(OsFileTest, FolderChainErrors)
{
    writeFile(storeFolder() + "file", "x");
    // A file in the way is the same error whether it stands at the end of the path or in the
    // middle of it. The file itself is left alone, as the last check shows.
    EXPECT_EQ(os::makeFolderChain(storeFolder() + "file", 0700), os::ALREADY_EXISTS);
    EXPECT_EQ(os::makeFolderChain(storeFolder() + "file/below", 0700), os::ALREADY_EXISTS);
    EXPECT_EQ(os::makeFolderChain("", 0700), os::NOT_FOUND);
    // Both missing levels are made in one call, and the last one counts even though no separator
    // follows it.
    EXPECT_EQ(os::makeFolderChain(storeFolder() + "new/chain", 0700), os::OK);
    EXPECT_TRUE(os::isFolder(storeFolder() + "new/chain"));
    EXPECT_FALSE(os::isFolder(storeFolder() + "file"));
}

#if !defined(_WIN32)
struct UmaskCase {
    const char* name;
    mode_t mask;
};

void PrintTo(const UmaskCase& c, std::ostream* out) { *out << c.name; }

class OsFolderModeTest : public OsFileTest, public ::testing::WithParamInterface<UmaskCase> {};

// Every folder the chain makes has the mode asked for whatever the umask;
// a folder that was there keeps its own, also when a link stands for it.
TEST_P(OsFolderModeTest, FoldersMadeHaveTheModeAskedForAndOthersKeepTheirs)
{
    const std::string kept = storeFolder() + "kept";
    const std::string target = storeFolder() + "target";
    // Both existing folders get an explicit mode of 0700, which differs from the 0770 asked for
    // later. A change to either would therefore show, whatever umask the test was started with.
    fs::create_directory(kept);
    fs::create_directory(target);
    fs::permissions(kept, fs::perms::owner_all);
    fs::permissions(target, fs::perms::owner_all);
    fs::create_directory_symlink(target, storeFolder() + "link");

    // The umask belongs to the whole process, so it is set for the two calls alone. Their results
    // are kept in variables and checked after it is restored, so that no check runs under the
    // changed mask.
    const mode_t previous = ::umask(GetParam().mask);
    const os::Error chain = os::makeFolderChain(kept + "/made/below/", 0770);
    const os::Error throughLink = os::makeFolderChain(storeFolder() + "link/made", 0770);
    ::umask(previous);

    // Under umask 022 a plain mkdir with 0770 gives 0750, under 077 it gives 0700. The 0770
    // expected below can come about only if the mode is set again after the folder is made.
    EXPECT_EQ(os::OK, chain);
    EXPECT_EQ(os::OK, throughLink);
    EXPECT_EQ(0700, os::filePermissions(kept));
    EXPECT_EQ(0770, os::filePermissions(kept + "/made"));
    EXPECT_EQ(0770, os::filePermissions(kept + "/made/below"));
    EXPECT_EQ(0700, os::filePermissions(target));
    EXPECT_EQ(0770, os::filePermissions(target + "/made"));
}

// An umask that takes away the owner's right to read: the folder made cannot
// be opened to set its mode, which is then set by name. (Root reads any
// folder, so as root the chain is made by the account nobody.)
TEST_F(OsFileTest, FoldersMadeUnderAnUmaskThatTakesAwayReadingGetTheModeAskedFor)
{
    const std::string shared = storeFolder() + "shared/";
    fs::create_directory(shared);
    // Open to all, because as root the folders are made by another account, which has to be able
    // to add entries here.
    fs::permissions(shared, fs::perms::all);
    auto make = [shared] {
        ::umask(0477);
        // 0770 less the mask 0477 leaves 0300: the owner may enter the folder and add to it but
        // not open it for reading. Status 1 means that the chain failed, 2 that a mode is wrong.
        // The mask is set in the child and ends with it, so nothing has to be restored.
        if (os::makeFolderChain(shared + "made/below", 0770) != os::OK) return 1;
        return os::filePermissions(shared + "made") == 0770 && os::filePermissions(shared + "made/below") == 0770 ? 0 : 2;
    };
    if (tarn::test::isRoot()) {
        if (!tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "no account nobody to run as";
        EXPECT_EQ(0, ChildProcess::start(make, "nobody").wait());
    } else {
        EXPECT_EQ(0, ChildProcess::start(make).wait());
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, OsFolderModeTest,
                         ::testing::Values(UmaskCase{"Umask022", 022}, UmaskCase{"Umask077", 077}), CaseName());
#endif

#if !defined(_WIN32)
TEST_F(OsFileTest, RemoveFileDeletesTheLinkNotItsTarget)
{
    writeFile(storeFolder() + "target", "t");
    fs::create_symlink(storeFolder() + "target", storeFolder() + "link");
    EXPECT_EQ(os::removeFile(storeFolder() + "link"), os::OK);
    EXPECT_EQ(readFile(storeFolder() + "target"), "t");
    // The second removal finds nothing, which shows that the first took away the link, while the
    // target could still be read in between.
    EXPECT_EQ(os::removeFile(storeFolder() + "link"), os::NOT_FOUND);
    EXPECT_FALSE(os::pathExists(storeFolder() + "link"));
}

// The whole replacement cycle, over a link planted at the target's name.
TEST_F(OsFileTest, AtomicReplacementReplacesALinkInsteadOfFollowingIt)
{
    const std::string elsewhere = storeFolder() + "elsewhere";
    writeFile(elsewhere, "precious");
    const std::string target = storeFolder() + "CascadeInfo.cas";
    fs::create_symlink(elsewhere, target);

    os::TempFile file;
    ASSERT_EQ(os::createTempFile(storeFolder(), "CascadeInfo.cas.", file), os::OK);
    // On POSIX the handle is a file descriptor: 0 is a valid one, and -1 stands for closed.
    ASSERT_GE(file.handle, 0);
    EXPECT_EQ(file.path.rfind(storeFolder() + "CascadeInfo.cas.", 0), 0u);
    // The file is private while it is being written. Other accounts get access through the
    // explicit grant, after the content is complete, which is what turns 0600 into the 0666
    // checked on the target below.
    EXPECT_EQ(os::filePermissions(file.path), 0600);
    EXPECT_EQ(os::writeAll(file, "new", 3), os::OK);
    EXPECT_EQ(os::syncFile(file), os::OK);
    EXPECT_EQ(os::grantEveryoneAccess(file), os::OK);
    os::closeFile(file);
    EXPECT_EQ(file.handle, -1);
    EXPECT_EQ(os::replaceFile(file.path, target), os::OK);
    EXPECT_EQ(os::syncFolder(storeFolder()), os::OK);

    // symlink_status does not follow links, so this looks at the name itself. A rename replaces
    // the link, whereas opening the target for writing would have gone through it and overwritten
    // the other file.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(os::filePermissions(target), 0666);
    EXPECT_EQ(readFile(elsewhere), "precious");
    EXPECT_FALSE(os::pathExists(file.path));
}

#endif

TEST_F(OsFileTest, TempFilesAreDistinct)
{
    // Both are open at the same time with the same prefix, so the second name cannot be a reuse of
    // the first. Closing does not delete them, hence the two names counted at the end.
    os::TempFile first, second;
    ASSERT_EQ(os::createTempFile(storeFolder(), "t.", first), os::OK);
    ASSERT_EQ(os::createTempFile(storeFolder(), "t.", second), os::OK);
    EXPECT_NE(first.path, second.path);
    os::closeFile(first);
    os::closeFile(second);
    EXPECT_EQ(namesIn(storeFolder()).size(), 2u);
}

TEST_F(OsFileTest, TempFileNeverOpensAFileAtItsName)
{
    writeFile(storeFolder() + "t.file", "file");
    // Makes the first name tried "t.file", which is taken. The create has to notice the collision
    // and go on to a name that is not queued.
    os::queueTempFileSuffixes({"file"});
    os::TempFile file;
    ASSERT_EQ(os::createTempFile(storeFolder(), "t.", file), os::OK);
    EXPECT_EQ(os::writeAll(file, "written", 7), os::OK);
    os::closeFile(file);
    EXPECT_NE(file.path, storeFolder() + "t.file");
    EXPECT_EQ(readFile(storeFolder() + "t.file"), "file");
    EXPECT_EQ(readFile(file.path), "written");
}

#if !defined(_WIN32)
TEST_F(OsFileTest, TempFileNeverOpensWhatIsPlantedAtItsName)
{
    const std::string target = storeFolder() + "target";
    writeFile(target, "target");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, storeFolder() + "t.link");
    fs::create_symlink(storeFolder() + "absent", storeFolder() + "t.dangling");
    writeFile(storeFolder() + "t.file", "file");

    // Three collisions in a row: a link to a file, a link to nothing, and a plain file. An
    // exclusive create refuses all three. The dangling link is the hard case, as checking whether
    // the path exists says no, and a create that is not exclusive would make the file it points
    // to.
    os::queueTempFileSuffixes({"link", "dangling", "file"});
    os::TempFile file;
    ASSERT_EQ(os::createTempFile(storeFolder(), "t.", file), os::OK);
    EXPECT_EQ(os::writeAll(file, "written", 7), os::OK);
    os::closeFile(file);

    EXPECT_NE(file.path, storeFolder() + "t.link");
    EXPECT_NE(file.path, storeFolder() + "t.dangling");
    EXPECT_NE(file.path, storeFolder() + "t.file");
    EXPECT_EQ(readFile(target), "target");
    EXPECT_EQ(os::filePermissions(target), 0600);
    EXPECT_FALSE(os::pathExists(storeFolder() + "absent"));   // a dangling link is not followed into a new file
    EXPECT_EQ(readFile(storeFolder() + "t.file"), "file");
    EXPECT_EQ(readFile(file.path), "written");
}

#endif

TEST_F(OsFileTest, TempFileGivesUpAfterBoundedCollisions)
{
    writeFile(storeFolder() + "t.taken", "taken");
    // All 1000 queued suffixes are the same taken one. If the create tried more often than that,
    // it would run out of them, find a free name and succeed, so the expected error shows that it
    // stops within 1000 tries.
    os::queueTempFileSuffixes(std::vector<std::string>(1000, "taken"));
    os::TempFile file;
    // A value that the call would not give by chance, to show that a failed create does not touch
    // the caller's structure.
    file.handle = 77;
    EXPECT_EQ(os::createTempFile(storeFolder(), "t.", file), os::ALREADY_EXISTS);
    EXPECT_EQ(file.handle, 77);   // left as it was
    EXPECT_EQ(readFile(storeFolder() + "t.taken"), "taken");
    EXPECT_EQ(namesIn(storeFolder()).size(), 1u);

    os::TempFile other;
    // An error other than a name collision is handed to the caller as it is: another suffix would
    // not help when the folder is missing.
    EXPECT_EQ(os::createTempFile(storeFolder() + "missing/", "t.", other), os::NOT_FOUND);
}

#if !defined(_WIN32)
// A file-size limit must give an error, not end the process with SIGXFSZ.
TEST_F(OsFileTest, FileSizeLimitGivesNoSpace)
{
    const std::string folder = storeFolder();
    // The limit holds for a whole process, so it is set in a child. Status 3, 4 or 5 means that
    // the set-up failed, 1 that a write gave another error. If the signal ended the child, the
    // status would not be 0 either.
    ChildProcess child = ChildProcess::start([folder] {
        if (!tarn::test::setFileSizeLimit(1000)) return 3;
        os::TempFile file;
        if (os::createTempFile(folder, "big.", file) != os::OK) return 4;
        // The limit is 1000 bytes, so the first part of these 5000 fits and the rest does not.
        // writeAll() has to report the failure even when an earlier part of its data was accepted.
        std::string data(5000, 'x');
        os::Error error = os::writeAll(file, data.data(), data.size());
        os::closeFile(file);
        // The process goes on; a second write fails the same way.
        os::TempFile again;
        if (os::createTempFile(folder, "big.", again) != os::OK) return 5;
        os::Error second = os::writeAll(again, data.data(), data.size());
        return error == os::NO_SPACE && second == os::NO_SPACE ? 0 : 1;
    });
    EXPECT_EQ(child.wait(), 0);
}
#endif

TEST_F(OsFileTest, LargeWriteIsComplete)
{
    std::string data(3 << 20, '\0');
    // 3 << 20 is 3145728 bytes, more than a write call need accept in one go. The period 251 is
    // prime, so it does not line up with blocks of a power of two: a block of 4096 bytes lost or
    // doubled shifts the pattern by 80 and shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    os::TempFile file;
    ASSERT_EQ(os::createTempFile(storeFolder(), "t.", file), os::OK);
    EXPECT_EQ(os::writeAll(file, data.data(), data.size()), os::OK);
    os::closeFile(file);
    EXPECT_EQ(readFile(file.path), data);
    // After closeFile() the structure still holds the path, but a write must fail and not open the
    // file again.
    EXPECT_EQ(os::writeAll(file, "x", 1), os::IO_ERROR);   // closed
}

// ---- the fault seam ------------------------------------------------------------------

// One step's operation on a fresh set-up, and a check that it changed nothing.
struct StepRun {
    // May be called several times: the tests run it until the injected fault is used up and then
    // expect it to do its real work.
    std::function<os::Error()> run;
    // Asked after failed runs and before the one that succeeds, since success is what changes the
    // files.
    std::function<bool()> unchanged;
};

class FaultSeamTest : public OsFileTest, public ::testing::WithParamInterface<os::FaultStep> {
protected:
    // Does all the set-up that itself goes through the layer, such as making the file to be
    // written. The tests must call it before they inject a fault, or the set-up would use up the
    // fault. The functions returned outlive this call, so they capture the paths by value and
    // reach the temporary file and the content through the fixture.
    StepRun prepare(os::FaultStep step)
    {
        const std::string folder = storeFolder();
        const std::string target = folder + "target";
        const std::string source = folder + "source";
        writeFile(target, "old");
        writeFile(source, "new");
        switch (step) {
        case os::FAULT_CREATE:
            // The two files counted are "target" and "source", so a temporary file left behind by
            // a failed create would make three.
            return {[this, folder] { return os::createTempFile(folder, "t.", mFile); },
                    [folder] { return namesIn(folder).size() == 2; }};
        case os::FAULT_WRITE:
            if (os::createTempFile(folder, "w.", mFile) != os::OK) ADD_FAILURE();
            return {[this] { return os::writeAll(mFile, "abc", 3); },
                    [this] {
                        // Starts at 1, so that a query which leaves the size alone cannot pass for
                        // an empty file.
                        std::uint64_t size = 1;
                        return os::fileSize(mFile.path, size) && size == 0;
                    }};
        case os::FAULT_SYNC:
            if (os::createTempFile(folder, "s.", mFile) != os::OK) ADD_FAILURE();
            // A sync has no effect that could be seen from here, so there is nothing to compare
            // and the check always agrees. The same goes for syncing the folder below.
            return {[this] { return os::syncFile(mFile); }, [] { return true; }};
        case os::FAULT_RENAME:
            // This one can succeed only once per set-up, since success moves the source away. A
            // further run fails for want of a source.
            return {[source, target] { return os::replaceFile(source, target); },
                    [source, target] { return readFile(target) == "old" && readFile(source) == "new"; }};
        case os::FAULT_SYNC_FOLDER:
            return {[folder] { return os::syncFolder(folder); }, [] { return true; }};
        case os::FAULT_READ:
            mContent = "as it was";
            return {[this, target] { return os::readWholeFile(target, 100, mContent); },
                    [this] { return mContent == "as it was"; }};
        default:
            // A step without a case here fails both ways: its run does not give OK and its check
            // does not agree. A step added to the list of parameters therefore needs a case above.
            return {[] { return os::IO_ERROR; }, [] { return false; }};
        }
    }

    void TearDown() override
    {
        // Closed before the base class cleans up, because Windows does not normally delete a file
        // that is open. This also runs for steps that made no temporary file, so closeFile() has
        // to accept a structure that was not opened.
        os::closeFile(mFile);
        OsFileTest::TearDown();
    }

    os::TempFile mFile;
    std::string mContent;
};

TEST_P(FaultSeamTest, StepFailsOnceAndChangesNothing)
{
    StepRun step = prepare(GetParam());
    // Without an error argument the step fails with INJECTED, which can be told from any real
    // failure. The count of 1 is used up by the first run, so the second reaches the system.
    os::injectFault(GetParam(), 1);
    EXPECT_EQ(step.run(), os::INJECTED);
    EXPECT_TRUE(step.unchanged());
    EXPECT_EQ(step.run(), os::OK);
}

TEST_P(FaultSeamTest, CountAndErrorAreThoseGiven)
{
    StepRun step = prepare(GetParam());
    // With a count of 2 the first two runs fail with the error given here and the third succeeds.
    // The caller sees the injected error as if the system had reported it.
    os::injectFault(GetParam(), 2, os::NO_SPACE);
    EXPECT_EQ(step.run(), os::NO_SPACE);
    EXPECT_EQ(step.run(), os::NO_SPACE);
    EXPECT_TRUE(step.unchanged());
    EXPECT_EQ(step.run(), os::OK);
}

TEST_P(FaultSeamTest, SwitchedOffByZeroCountOrClear)
{
    StepRun step = prepare(GetParam());
    os::injectFault(GetParam(), 5);
    // A new call for the same step replaces the count set before instead of adding to it, so 0
    // switches the step off.
    os::injectFault(GetParam(), 0);
    EXPECT_EQ(step.run(), os::OK);
    os::injectFault(GetParam(), 5);
    os::clearFaults();
    // Compared with INJECTED and not with OK, because this is the second real run: the rename has
    // already moved its source away and fails for that reason.
    EXPECT_NE(step.run(), os::INJECTED);
}

// A fault on one step leaves the others alone.
TEST_P(FaultSeamTest, OtherStepsAreUnaffected)
{
    StepRun step = prepare(GetParam());
    // Goes through every step up to FAULT_STEP_COUNT, also those that are not among the
    // parameters, so that a step which checks another one's fault is found.
    for (int other = 0; other < os::FAULT_STEP_COUNT; ++other)
        if (other != GetParam()) os::injectFault(static_cast<os::FaultStep>(other), 3);
    EXPECT_EQ(step.run(), os::OK);
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultSeamTest,
                         ::testing::Values(os::FAULT_CREATE, os::FAULT_WRITE, os::FAULT_SYNC, os::FAULT_RENAME,
                                           os::FAULT_SYNC_FOLDER, os::FAULT_READ),
                         [](const ::testing::TestParamInfo<os::FaultStep>& info) {
                             // googletest allows just letters, digits and underscores in these
                             // names. Each listed step gets a readable one, and the default keeps
                             // names distinct by number should a case be forgotten.
                             switch (info.param) {
                             case os::FAULT_CREATE: return std::string("Create");
                             case os::FAULT_WRITE: return std::string("Write");
                             case os::FAULT_SYNC: return std::string("Sync");
                             case os::FAULT_RENAME: return std::string("Rename");
                             case os::FAULT_SYNC_FOLDER: return std::string("SyncFolder");
                             case os::FAULT_READ: return std::string("Read");
                             default: return "Step_" + std::to_string(info.param);
                             }
                         });

TEST_F(OsFileTest, FaultsAreSharedByAllThreads)
{
    // Four threads make 50 calls each, 200 in all, for 100 faults, so exactly 100 must fail. Were
    // the count kept per thread, all 200 would fail, as no thread uses up its 100; were it lowered
    // without synchronisation, two threads could take the same fault and more than 100 would fail.
    os::injectFault(os::FAULT_SYNC_FOLDER, 100);
    std::atomic<int> injected{0};
    std::vector<std::thread> threads;
    const std::string folder = storeFolder();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&injected, folder] {
            for (int i = 0; i < 50; ++i)
                if (os::syncFolder(folder) == os::INJECTED) ++injected;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(injected.load(), 100);
}

#if defined(_WIN32)
// Antivirus programs and indexers open files without sharing them, for
// moments: the opens, the replacement and the deletion wait for them.
class WindowsFileHeldTest : public OsFileTest {
protected:
    // Holds the file open without sharing it, from another thread, for holdMs.
    void holdUnshared(const std::string& path, int holdMs)
    {
        const std::wstring name = std::filesystem::u8path(path).wstring();
        // The share mode of 0 refuses other opens while the handle lives. The file is opened here
        // and not in the thread, so it is surely held when this function returns; the thread just
        // waits and closes. Callers must join mHolder before calling again, since assigning to a
        // thread that is still joinable ends the program.
        HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        mHolder = std::thread([handle, holdMs] {
            ::Sleep(static_cast<DWORD>(holdMs));
            ::CloseHandle(handle);
        });
    }
    void TearDown() override
    {
        // A joinable thread must not be destroyed, as that ends the program. Joining also makes
        // sure that the file is closed before the base class clears the folder away.
        if (mHolder.joinable()) mHolder.join();
        OsFileTest::TearDown();
    }
    std::thread mHolder;
};

TEST_F(WindowsFileHeldTest, ReadReplaceAndDeleteWaitForAShortHolder)
{
    const std::string target = storeFolder() + "target";
    writeFile(target, "old");
    holdUnshared(target, 150);
    std::string content;
    // The read starts while the file is held and has to outlast the 150 ms by trying again. An
    // attempt made just once would fail at this point.
    EXPECT_EQ(os::readWholeFile(target, 10, content), os::OK);
    EXPECT_EQ(content, "old");
    mHolder.join();

    writeFile(storeFolder() + "source", "new");
    holdUnshared(target, 150);
    EXPECT_EQ(os::replaceFile(storeFolder() + "source", target), os::OK);
    EXPECT_EQ(readFile(target), "new");
    mHolder.join();

    holdUnshared(target, 150);
    EXPECT_EQ(os::removeFile(target), os::OK);
    EXPECT_FALSE(os::pathExists(target));
}

TEST_F(WindowsFileHeldTest, AHolderThatStaysIsReportedAndChangesNothing)
{
    const std::string target = storeFolder() + "target";
    writeFile(target, "old");
    writeFile(storeFolder() + "source", "new");
    holdUnshared(target, 4000);   // longer than the ten retries wait (1.4 s)
    // The replacement and the read below each go through all their retries, about 2.8 s together,
    // and so both end within the 4 s for which the file is held.
    EXPECT_EQ(os::replaceFile(storeFolder() + "source", target), os::ACCESS_DENIED);
    std::string content;
    EXPECT_EQ(os::readWholeFile(target, 10, content), os::ACCESS_DENIED);
    mHolder.join();
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(readFile(storeFolder() + "source"), "new");
}

// The store folder the library makes lets every account list it, add a file
// and delete an entry; the folder it makes above it lets every account list
// it and pass through, and no more, so that no account may remove the store
// folder and put a junction in its place. (Wine keeps access lists as Unix
// mode bits: what it shows is what each class of account may do.)
TEST_F(OsFileTest, WindowsOnlyTheStoreFolderIsShared)
{
    const std::string above = storeFolder() + "tarn";
    const std::string folder = above + "\\cascade\\";
    ASSERT_EQ(os::makeFolderChain(folder, 0770), os::OK);
    const DWORD storeNeeds = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;
    EXPECT_EQ(tarn::test::worldRightsOn(folder) & storeNeeds, storeNeeds);
    const DWORD passThrough = FILE_LIST_DIRECTORY | FILE_TRAVERSE;
    EXPECT_EQ(tarn::test::worldRightsOn(above) & passThrough, passThrough);
    EXPECT_EQ(tarn::test::worldRightsOn(above) & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE), 0u);
}

// The entries themselves, where the file system keeps them as set (Windows).
TEST_F(OsFileTest, WindowsStoreAccessListsAreExactlyWhatTheStoreNeeds)
{
    if (!tarn::test::accessListsAreKept(storeFolder()))
        GTEST_SKIP() << "access lists are kept as Unix mode bits here (Wine): entries and inheritance do not show";
    const std::string folder = storeFolder() + "tarn\\cascade\\";
    ASSERT_EQ(os::makeFolderChain(folder, 0770), os::OK);
    const DWORD fileRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
    std::vector<tarn::test::WorldEntry> entries;
    ASSERT_TRUE(tarn::test::worldEntries(folder, entries));
    std::vector<tarn::test::WorldEntry> own;
    for (const tarn::test::WorldEntry& entry : entries)
        if (!(entry.flags & INHERITED_ACE)) own.push_back(entry);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_TRUE(own[0].allows && own[1].allows);
    EXPECT_EQ(own[0].rights, FILE_GENERIC_READ | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD);
    EXPECT_EQ(own[0].flags, 0);
    EXPECT_EQ(own[1].rights, fileRights);
    EXPECT_EQ(own[1].flags, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
    EXPECT_EQ(tarn::test::worldRightsOn(folder) & (DELETE | FILE_ADD_SUBDIRECTORY | WRITE_DAC | WRITE_OWNER), 0u);
    EXPECT_EQ(tarn::test::worldRightsOn(storeFolder() + "tarn") & (FILE_ADD_FILE | FILE_DELETE_CHILD | DELETE), 0u);

    // Each folder made inherits nothing (no CREATOR OWNER entry that would
    // give the account that made it full control), and its owner gets no
    // more than the OWNER RIGHTS entry gives: no right to change the list,
    // delete the folder or remove an entry of tarn\.
    const std::wstring kSystem = L"S-1-5-18", kAdministrators = L"S-1-5-32-544", kOwnerRights = L"S-1-3-4",
                       kEveryone = L"S-1-1-0";
    const DWORD storeRights = FILE_GENERIC_READ | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;
    const DWORD upperRights = FILE_GENERIC_READ | FILE_TRAVERSE;
    const BYTE everything = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const BYTE filesOnly = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE;
    struct Expected {
        std::string folder;
        std::vector<tarn::test::AccessEntry> entries;
    };
    const Expected expected[] = {
        {folder,
         {{kSystem, true, FILE_ALL_ACCESS, everything},
          {kAdministrators, true, FILE_ALL_ACCESS, everything},
          {kOwnerRights, true, storeRights, 0},
          {kOwnerRights, true, fileRights, filesOnly},
          {kEveryone, true, storeRights, 0},
          {kEveryone, true, fileRights, filesOnly}}},
        {storeFolder() + "tarn",
         {{kSystem, true, FILE_ALL_ACCESS, everything},
          {kAdministrators, true, FILE_ALL_ACCESS, everything},
          {kOwnerRights, true, upperRights | FILE_ADD_SUBDIRECTORY, CONTAINER_INHERIT_ACE},
          {kEveryone, true, upperRights, 0}}},
    };
    for (const Expected& each : expected) {
        std::vector<tarn::test::AccessEntry> read;
        bool isProtected = false;
        ASSERT_TRUE(tarn::test::accessEntries(each.folder, read, isProtected)) << each.folder;
        EXPECT_TRUE(isProtected) << each.folder;
        ASSERT_EQ(read.size(), each.entries.size()) << each.folder;
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].sid, each.entries[i].sid) << each.folder << " entry " << i;
            EXPECT_EQ(read[i].allows, each.entries[i].allows) << each.folder << " entry " << i;
            EXPECT_EQ(read[i].rights, each.entries[i].rights) << each.folder << " entry " << i;
            EXPECT_EQ(read[i].flags, each.entries[i].flags) << each.folder << " entry " << i;
        }
    }

    // A temporary file has the store file's grant from the moment it is
    // made, in the store folder and in a folder that passes nothing on.
    for (const std::string& place : {folder, storeFolder()}) {
        os::TempFile file;
        ASSERT_EQ(os::createTempFile(place, "t.", file), os::OK);
        EXPECT_EQ(tarn::test::worldRightsOn(file.path) & fileRights, fileRights) << place;
        os::closeFile(file);
    }
}

// A grant that cannot be given is reported, and the folders made go again:
// a folder other accounts could not use is never reported as made.
TEST_F(OsFileTest, WindowsAStoreFolderGrantThatFailsIsReported)
{
    const std::string folder = storeFolder() + "tarn\\cascade\\";
    os::injectFault(os::FAULT_FOLDER_ACCESS, 1, os::ACCESS_DENIED);
    EXPECT_EQ(os::makeFolderChain(folder, 0770), os::ACCESS_DENIED);
    // The chain had made two levels, and both must be gone, not just the store folder whose grant
    // failed. The next call then starts afresh, and as the fault was used up it succeeds.
    EXPECT_FALSE(os::pathExists(storeFolder() + "tarn"));
    EXPECT_EQ(os::makeFolderChain(folder, 0770), os::OK);
    // A folder that is there is left as it is: nothing to grant, nothing to fail.
    os::injectFault(os::FAULT_FOLDER_ACCESS, 1);
    EXPECT_EQ(os::makeFolderChain(folder, 0770), os::OK);
}

// A junction on the way to the store folder: at the store folder itself,
// wherever the store lives, and at any folder below the machine's data
// folder (ProgramData), as one planted at tarn\ above a real cascade\.
struct JunctionCase {
    const char* name;
    bool belowMachineDataFolder;   // the store below ProgramData, as the default store is; else in the test's folder
    const char* link;              // the folder that is a junction, from the base
    const char* storeFolder;       // the store folder, from the base, through the junction
};

void PrintTo(const JunctionCase& c, std::ostream* out) { *out << c.name; }

// Every operation on the store folder's files is refused, and nothing
// happens where the junction points.
class WindowsJunctionTest : public OsFileTest, public ::testing::WithParamInterface<JunctionCase> {
protected:
    void SetUp() override
    {
        OsFileTest::SetUp();
        const JunctionCase& c = GetParam();
        mBase = storeFolder();
        if (c.belowMachineDataFolder) {
            mBase = os::machineDataFolder() + "tarncascade-test-" + std::to_string(os::currentProcessId()) + "\\";
            ASSERT_TRUE(fs::create_directory(fs::u8path(mBase)));
            mMadeBase = true;
        }
        mLink = mBase + c.link;
        fs::create_directories(fs::u8path(mLink).parent_path());
        mFolder = mBase + c.storeFolder;
        // Where it points: the folders below the junction as the store expects them, and a store file.
        mPointedAt = mTarget.path() + std::string(c.storeFolder).substr(std::strlen(c.link));
        fs::create_directories(fs::u8path(mPointedAt));
        mPointedAt = (fs::u8path(mPointedAt) / "").u8string();
        writeFile(mPointedAt + "CascadeInfo.cas", "kept");
        ASSERT_TRUE(tarn::test::makeJunction(mLink, mTarget.path())) << "cannot make a junction here";
    }
    void TearDown() override
    {
        tarn::test::removeJunction(mLink);
        std::error_code error;
        if (mMadeBase) fs::remove_all(fs::u8path(mBase), error);
        OsFileTest::TearDown();
    }
    tarn::test::TempFolder mTarget;
    std::string mBase;
    bool mMadeBase = false;
    std::string mLink;
    std::string mFolder;
    std::string mPointedAt;
};

TEST_P(WindowsJunctionTest, EveryOperationInTheFolderIsRefused)
{
    const std::string file = mFolder + "\\CascadeInfo.cas";
    writeFile(storeFolder() + "source", "new");
    struct Operation {
        const char* name;
        std::function<os::Error()> run;
    };
    os::TempFile made;
    std::string content = "untouched";
    std::vector<std::string> names;
    const Operation operations[] = {
        {"create", [&] { return os::createTempFile(mFolder + "\\", "t.", made); }},
        {"read", [&] { return os::readWholeFile(file, 100, content); }},
        {"read through a dot", [&] { return os::readWholeFile(mFolder + "\\.\\CascadeInfo.cas", 100, content); }},
        {"replace", [&] { return os::replaceFile(storeFolder() + "source", file); }},
        {"remove", [&] { return os::removeFile(file); }},
        {"list", [&] { return os::listFolder(mFolder, names); }},
        {"make", [&] { return os::makeFolderChain(mFolder + "\\", 0770); }},
        // Below the machine's data folder every folder on the way is checked,
        // so a store folder made below the junction is refused too.
        {"make below", [&] { return os::makeFolderChain(mFolder + "\\below\\", 0770); }},
    };
    for (const Operation& operation : operations) {
        if (!GetParam().belowMachineDataFolder && std::string(operation.name) == "make below") continue;
        EXPECT_EQ(operation.run(), os::IS_LINK) << operation.name;
    }
    EXPECT_EQ(content, "untouched");
    EXPECT_EQ(made.handle, os::NO_HANDLE);
    EXPECT_EQ(namesIn(mPointedAt), std::vector<std::string>{"CascadeInfo.cas"});
    EXPECT_EQ(readFile(mPointedAt + "CascadeInfo.cas"), "kept");
    EXPECT_EQ(readFile(storeFolder() + "source"), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Places, WindowsJunctionTest,
    ::testing::Values(JunctionCase{"StoreFolder", false, "cascade", "cascade"},
                      JunctionCase{"StoreFolderBelowProgramData", true, "tarn\\cascade", "tarn\\cascade"},
                      JunctionCase{"FolderAboveTheStoreBelowProgramData", true, "tarn", "tarn\\cascade"},
                      JunctionCase{"FirstFolderBelowProgramData", true, "vendor", "vendor\\tarn\\cascade"}),
    CaseName());

// ---- the named mutex of a moved store

struct SpellingCase {
    const char* name;
    // Another spelling of base + "Lizenzverwaltung\\Zähler".
    std::function<std::string(const std::string& base)> spell;
};

void PrintTo(const SpellingCase& c, std::ostream* out) { *out << c.name; }

// Has a letter outside ASCII, for the spelling in the other case, and a first part longer than
// eight characters, so that its short form differs from it where the volume keeps short names.
const char* const kLicenceFolder = "Lizenzverwaltung\\Z\xc3\xa4hler";

// GetShortPathNameW gives 0 when it fails, and the size needed when the buffer is too small, so
// just a length between those counts. Otherwise the path comes back unchanged and the case repeats
// the one named AsMade.
std::string shortSpelling(const std::string& path)
{
    const std::wstring longName = fs::u8path(path).wstring();
    wchar_t buffer[1024];
    const DWORD length = ::GetShortPathNameW(longName.c_str(), buffer, 1024);
    return length > 0 && length < 1024 ? fs::path(buffer).u8string() : path;
}

class WindowsMutexSpellingTest : public OsFileTest, public ::testing::WithParamInterface<SpellingCase> {};

// Each spelling, opened by a second handle, is excluded while the first
// holds the mutex, and gets it once released. (A kernel mutex is recursive
// for its thread: the second handle waits in another thread.)
TEST_P(WindowsMutexSpellingTest, OneFolderHasOneMutex)
{
    const std::string folder = storeFolder() + kLicenceFolder;
    ASSERT_EQ(os::makeFolderChain(folder, 0770), os::OK);
    const std::string spelled = GetParam().spell(storeFolder());
    // Confirms that the spelling leads to a folder that exists. Otherwise the second open could
    // make a new folder, and two mutexes of two folders would tell nothing about spellings.
    ASSERT_TRUE(os::isFolder(spelled)) << spelled;
    const std::string name = "OsTestSpelling" + std::to_string(os::currentProcessId());
    os::Handle mine = os::openNamedMutex(folder, name);
    ASSERT_NE(mine, os::NO_HANDLE);
    ASSERT_TRUE(os::lockNamedMutex(mine, 0));
    auto takenFromAnotherThread = [&] {
        bool taken = false;
        std::thread other([&] {
            // Opening, locking and unlocking all happen in this one thread, since Windows lets a
            // mutex be released by the thread that holds it and no other. The time-out of 0 makes
            // it an attempt without waiting, and the unlock leaves the mutex free for the next
            // check.
            os::Handle theirs = os::openNamedMutex(spelled, name);
            taken = os::lockNamedMutex(theirs, 0);
            if (taken) os::unlockNamedMutex(theirs);
            os::closeNamedMutex(theirs);
        });
        other.join();
        return taken;
    };
    EXPECT_FALSE(takenFromAnotherThread()) << spelled;
    os::unlockNamedMutex(mine);
    // The same attempt must now succeed. This shows that the refusal above came from the lock
    // being held and not from a spelling that cannot be opened.
    EXPECT_TRUE(takenFromAnotherThread()) << spelled;
    os::closeNamedMutex(mine);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, WindowsMutexSpellingTest,
    ::testing::Values(
        SpellingCase{"AsMade", [](const std::string& base) { return base + kLicenceFolder; }},
        SpellingCase{"TrailingDot", [](const std::string& base) { return base + kLicenceFolder + "\\."; }},
        SpellingCase{"StepUpAndBack",
                     [](const std::string& base) { return base + "Lizenzverwaltung\\..\\" + kLicenceFolder; }},
        SpellingCase{"Verbatim", [](const std::string& base) { return "\\\\?\\" + base + kLicenceFolder; }},
        SpellingCase{"ShortNames", [](const std::string& base) { return shortSpelling(base + kLicenceFolder); }},
        SpellingCase{"OtherCaseOutsideAscii",
                     [](const std::string& base) { return base + "LIZENZVERWALTUNG\\Z\xc3\x84HLER"; }},
        SpellingCase{"ForwardSlashes",
                     [](const std::string& base) {
                         std::string spelled = base + kLicenceFolder + "/";
                         // Turns round the backslashes of the base folder too, so the whole path
                         // is spelled with forward slashes, not just its last part.
                         std::replace(spelled.begin(), spelled.end(), '\\', '/');
                         return spelled;
                     }}),
    CaseName());

// The mutex is opened before the first save makes the folder: the open makes
// it (as the store would, with its grant), so that it is named by the folder
// the store then uses; where no folder can be made there is no mutex.
TEST_F(OsFileTest, WindowsMutexOfAMissingFolderIsTheMadeFolders)
{
    const std::string folder = storeFolder() + "not\\yet\\";
    const std::string name = "OsTestMissing" + std::to_string(os::currentProcessId());
    // The trailing dot gives a second spelling while the folder does not exist yet. The open must
    // make the folder first and then name the mutex, or the plain spelling used below would lead
    // to another one.
    os::Handle before = os::openNamedMutex(folder + ".", name);
    ASSERT_NE(before, os::NO_HANDLE);
    EXPECT_TRUE(os::isFolder(folder));
    EXPECT_EQ(tarn::test::worldRightsOn(folder) & FILE_ADD_FILE, static_cast<DWORD>(FILE_ADD_FILE));
    ASSERT_TRUE(os::lockNamedMutex(before, 0));
    bool taken = true;
    std::thread other([&] {
        os::Handle after = os::openNamedMutex(folder, name);
        taken = os::lockNamedMutex(after, 0);
        os::closeNamedMutex(after);
    });
    other.join();
    EXPECT_FALSE(taken);
    os::closeNamedMutex(before);

    writeFile(storeFolder() + "file", "x");
    // A file stands where a folder is needed, so no mutex can be given. The file must come through
    // with its content, which the next line checks.
    EXPECT_EQ(os::openNamedMutex(storeFolder() + "file\\below\\", name), os::NO_HANDLE);
    EXPECT_EQ(readFile(storeFolder() + "file"), "x");
}

// The default store's mutex is "Global\<name>", whatever the spelling of its
// folder, so that other modules opening "CascadeMutex" meet it.
TEST(OsWindows, DefaultStoreMutexKeepsThePlainName)
{
    const std::string folder = os::machineDataFolder() + "tarn\\cascade\\";
    std::string upper = folder;
    // The cast to unsigned char is needed because toupper is undefined for negative values, and
    // bytes outside ASCII are negative where char is signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string name = "OsTestDefault" + std::to_string(os::currentProcessId());
    for (const std::string& spelled : {folder, upper}) {
        os::Handle mine = os::openNamedMutex(spelled, name);
        ASSERT_NE(mine, os::NO_HANDLE) << spelled;
        ASSERT_TRUE(os::lockNamedMutex(mine, 0));
        // Keeps this value if the plain name cannot be opened. As it differs from WAIT_TIMEOUT, a
        // missing mutex then fails the check instead of passing for a busy one.
        DWORD seen = WAIT_FAILED;
        std::thread other([&] {
            // Goes to Windows directly and not through the layer, in the way of a module that
            // knows nothing but the global name. SYNCHRONIZE is the right needed for waiting.
            HANDLE plain = ::OpenMutexW(SYNCHRONIZE, FALSE, fs::u8path("Global\\" + name).wstring().c_str());
            if (!plain) return;
            seen = ::WaitForSingleObject(plain, 0);
            if (seen == WAIT_OBJECT_0 || seen == WAIT_ABANDONED) ::ReleaseMutex(plain);
            ::CloseHandle(plain);
        });
        other.join();
        // A time-out is the one result that shows both things: a mutex of that plain name exists,
        // and it is the one that this thread holds.
        EXPECT_EQ(seen, static_cast<DWORD>(WAIT_TIMEOUT)) << spelled;
        os::closeNamedMutex(mine);
    }
}

// ---- child processes

// Signals the event whose handle value the parent passed, if this process has it.
TARN_CHILD_ROLE(signalTheEventOfThisHandle)
{
    // The number is a handle value of the parent. An inherited handle has the same value in the
    // child, so SetEvent would work there if the handle had come across; otherwise it fails and
    // the status is 1.
    const HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(arguments.at(0))));
    return ::SetEvent(event) ? 0 : 1;
}

TARN_CHILD_ROLE(writeToStandardOutput)
{
    // The text may still be in the buffer after fputs, so the flush is what shows whether it could
    // be written. Its result becomes the exit status.
    std::fputs(arguments.at(0).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// An inheritable handle of the parent, other than its standard streams, does
// not reach a started process.
TEST(OsWindows, AStartedProcessInheritsNoOtherHandle)
{
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ChildProcess child =
        ChildProcess::start("signalTheEventOfThisHandle", {std::to_string(reinterpret_cast<std::uintptr_t>(event))});
    EXPECT_EQ(child.wait(), 1);
    // Checks the event as well as the status, because the number might by chance be the value of
    // some other handle in the child. Only an event that is still unset shows that the parent's
    // own was out of reach.
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::CloseHandle(event);
}

// The standard streams still reach it: its own, and a file named for one.
TEST_F(OsFileTest, WindowsAStartedProcessGetsItsStandardStreams)
{
    const std::string program = os::executablePath();
    for (const bool named : {true, false}) {
        const std::string path = storeFolder() + (named ? "named" : "own");
        os::ProcessStreams streams;
        HANDLE own = nullptr;
        // Kept so that the test's own output can be put back: the second pass points the standard
        // output of this whole process at a file.
        HANDLE previous = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (named) {
            streams.output = path;
        } else {
            // Not inheritable itself: the layer passes a copy.
            own = ::CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(own, INVALID_HANDLE_VALUE);
            ::SetStdHandle(STD_OUTPUT_HANDLE, own);
        }
        os::Process process;
        const os::Error started = os::startProcess(
            program, tarn::test::detail::childRoleCommandLine("writeToStandardOutput", {"through the stream"}),
            process, streams);
        // Restored before any check that may end the test, or the test program's further output
        // would go to the file. The flags show that the layer did not make the caller's own handle
        // inheritable in order to pass it on.
        if (own) {
            ::SetStdHandle(STD_OUTPUT_HANDLE, previous);
            DWORD flags = 0;
            EXPECT_TRUE(::GetHandleInformation(own, &flags));
            EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
        }
        ASSERT_EQ(started, os::OK) << (named ? "named" : "own");
        EXPECT_EQ(os::waitProcess(process, 20000), 0);
        if (own) ::CloseHandle(own);
        EXPECT_EQ(readFile(path), "through the stream") << (named ? "named" : "own");
    }
}

TEST(OsWindows, MachineDataFolderIsProgramData)
{
    const std::string folder = os::machineDataFolder();
    ASSERT_FALSE(folder.empty());
    // The trailing separator is part of the result: callers append folder names to it directly, as
    // the test of the default store's mutex does.
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_TRUE(os::isFolder(folder));
    EXPECT_NE(folder.find("ProgramData"), std::string::npos) << folder;
}
#endif

// ---- the named mutex -------------------------------------------------------------------

TEST(OsNamedMutex, AnotherThreadWaitsUntilItIsReleased)
{
    tarn::test::TempFolder folder;
    const std::string name = "OsTestMutex" + std::to_string(os::currentProcessId());
    os::Handle mine = os::openNamedMutex(folder.path(), name);
    ASSERT_NE(mine, os::NO_HANDLE);
    ASSERT_TRUE(os::lockNamedMutex(mine, -1));
    // The other thread moves from 0 to 1 when its limited wait runs out and to 2 when it gets the
    // mutex. If it cannot open the mutex or gets it too early, the state stays 0 and both checks
    // of it fail.
    std::atomic<int> state{0};   // 1: timed out once, 2: then held
    std::thread other([&] {
        os::Handle theirs = os::openNamedMutex(folder.path(), name);
        if (theirs == os::NO_HANDLE) return;
        if (!os::lockNamedMutex(theirs, 30)) state = 1;
        if (state == 1 && os::lockNamedMutex(theirs, -1)) {
            state = 2;
            os::unlockNamedMutex(theirs);
        }
        os::closeNamedMutex(theirs);
    });
    // The release has to come after state 1 is seen. Released earlier, the mutex could be had
    // within the 30 ms, and the wait without limit would not be tried.
    EXPECT_TRUE(tarn::test::waitUntil([&] { return state.load() == 1; }));
    os::unlockNamedMutex(mine);
    other.join();
    EXPECT_EQ(state.load(), 2);
    os::closeNamedMutex(mine);
    EXPECT_FALSE(os::lockNamedMutex(os::NO_HANDLE, 0));
    EXPECT_EQ(os::openNamedMutex(folder.path(), ""), os::NO_HANDLE);
}

// ---- lock files ----------------------------------------------------------------------

#if !defined(_WIN32)
class OsLockFileTest : public tarn::test::TempStoreTest {};

TEST_F(OsLockFileTest, CreatedForEveryAccountRegardlessOfTheUmask)
{
    const std::string path = storeFolder() + "m.lock";
    int handle = os::openLockFile(path);
    ASSERT_GE(handle, 0);
    // With the usual umask of 022 a create with 0666 gives 0644, so the mode has to be set again
    // after the file is made.
    EXPECT_EQ(os::filePermissions(path), 0666);
    os::closeLockFile(handle);

    // An existing lock file of ours gets the same mode back.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    handle = os::openLockFile(path);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(os::filePermissions(path), 0666);
    os::closeLockFile(handle);
}

TEST_F(OsLockFileTest, NeverFollowsALinkOrOpensAFolder)
{
    const std::string target = storeFolder() + "target";
    writeFile(target, "content");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, storeFolder() + "m.lock");
    // Refused although the target is an ordinary file: going through the link would lock the
    // target and give it the mode of a lock file. Its 0600 is checked below for that reason.
    EXPECT_EQ(os::openLockFile(storeFolder() + "m.lock"), -1);
    EXPECT_EQ(readFile(target), "content");
    EXPECT_EQ(os::filePermissions(target), 0600);

    fs::create_symlink(storeFolder() + "absent", storeFolder() + "d.lock");
    // The link points at nothing. A create that followed it would make the file "absent", so the
    // refusal alone is not enough and the next line looks for that file.
    EXPECT_EQ(os::openLockFile(storeFolder() + "d.lock"), -1);
    EXPECT_FALSE(os::pathExists(storeFolder() + "absent"));

    fs::create_directory(storeFolder() + "f.lock");
    EXPECT_EQ(os::openLockFile(storeFolder() + "f.lock"), -1);
    // openLockFile() does not make a missing folder; that is left to its caller.
    EXPECT_EQ(os::openLockFile(storeFolder() + "missing/m.lock"), -1);
}

TEST_F(OsLockFileTest, TwoHandlesExcludeEachOther)
{
    const std::string path = storeFolder() + "m.lock";
    int first = os::openLockFile(path);
    // Opened twice within one process, on purpose. The lock has to belong to the opening and not
    // to the process, as it does with fcntl record locks, where the second request would be
    // granted.
    int second = os::openLockFile(path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(os::lockFile(first, 0));
    EXPECT_FALSE(os::lockFile(second, 0));
    EXPECT_FALSE(os::lockFile(second, 30));   // the time-out expires
    os::unlockFile(first);
    EXPECT_TRUE(os::lockFile(second, 0));
    os::closeLockFile(second);                // closing releases
    EXPECT_TRUE(os::lockFile(first, 30));
    os::closeLockFile(first);
    EXPECT_FALSE(os::lockFile(-1, 0));
}

TEST_F(OsLockFileTest, WaitWithoutLimitEndsWhenReleased)
{
    const std::string path = storeFolder() + "m.lock";
    int holder = os::openLockFile(path);
    ASSERT_TRUE(os::lockFile(holder, -1));
    std::atomic<bool> got{false};
    std::thread waiter([&got, path] {
        int handle = os::openLockFile(path);
        got = os::lockFile(handle, -1);
        os::closeLockFile(handle);
    });
    // Gives the waiter time to reach the lock. If it is slower than that, the check below still
    // holds, as the lock has not been released yet, so a slow machine does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    os::unlockFile(holder);
    waiter.join();
    EXPECT_TRUE(got.load());
    os::closeLockFile(holder);
}

// A lock file that another account made and that we may not write opens
// for reading, which locks as well; its mode is not ours to change.
TEST_F(OsLockFileTest, LockFileOfAnotherAccountStillLocks)
{
    if (!tarn::test::isRoot() || !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    // Lets the account 54321 make a file in a folder that belongs to root.
    fs::permissions(storeFolder(), fs::perms::all);
    const std::string path = storeFolder() + "m.lock";
    ChildProcess maker = ChildProcess::start([path] {
        if (!tarn::test::becomeUid(54321, 54321)) return 2;
        writeFile(path, "");   // 0644 under the umask 022
        return os::pathExists(path) ? 0 : 1;
    });
    ASSERT_EQ(maker.wait(), 0);
    // Sets 0644 by name, so that the rest does not depend on the umask under which the file was
    // made.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);

    int mine = os::openLockFile(path);
    ASSERT_GE(mine, 0);
    // Root could change this mode but must not: only a lock file of one's own gets 0666 back, as
    // in the test of the umask above.
    EXPECT_EQ(os::filePermissions(path), 0644);
    ASSERT_TRUE(os::lockFile(mine, 0));
    auto tryFromNobody = [path] {
        ChildProcess child = ChildProcess::start(
            [path] {
                // This account is neither owner nor in the file's group by any step here, and
                // others have just the right to read, so the open has to fall back to reading.
                // Status 1 means that it could not be opened at all, 2 that it opened but the lock
                // is taken.
                int handle = os::openLockFile(path);
                if (handle < 0) return 1;
                return os::lockFile(handle, 0) ? 0 : 2;
            },
            "nobody");
        return child.wait();
    };
    EXPECT_EQ(tryFromNobody(), 2);   // opened, but we hold it
    os::unlockFile(mine);
    EXPECT_EQ(tryFromNobody(), 0);
    os::closeLockFile(mine);
}

#endif

// ---- environment ---------------------------------------------------------------------

TEST(OsEnvironment, ValueOrEmpty)
{
    // The value has an equals sign in it, so the name must end at the first one and the rest must
    // be kept whole.
    tarn::os::setEnvironment("TARN_OS_TEST_VALUE", "v=1");
    EXPECT_EQ(os::environment("TARN_OS_TEST_VALUE"), "v=1");
    tarn::os::setEnvironment("TARN_OS_TEST_VALUE", "");
    EXPECT_EQ(os::environment("TARN_OS_TEST_VALUE"), "");
    EXPECT_EQ(os::environment(nullptr), "");
}

} // namespace

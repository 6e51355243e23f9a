// Write faults through the library's interface: every change an exported
// function or an engine operation makes, with each step of the save failing
// (through the OS layer's fault seam), and on POSIX under a real file-size
// limit, on a real file system that is full, and in a folder the caller may
// not write.
// Each reports its status, leaves the previous file byte for byte and no
// temporary file, and the same change succeeds once the fault is gone.
#include "reliability_support.h"

#include <os/os.h>
#include <os/os_seam.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarn::test::ChildProcess;

namespace {

// A process id that never runs, for the clean-up to drop.
const char* const ENDED_PID = "90000001";

struct Change {
    const char* name;
    std::function<tarnCASCADESTATUS()> call;
};

// One change of each kind, each of which writes the store when it succeeds
// on the store that prepareStore() leaves.
std::vector<Change> everyChange()
{
    return {
        {"set a checkout", [] { return tarncascadeSetCheckoutInfo("solver:2.0", "alice", "300", "3"); }},
        {"lower a checkout", [] { return tarnCascadeRemoveCheckoutInfo("alice", "solver:2.0", "100", "1"); }},
        {"remove a checkout", [] { return tarnCascadeRemoveCheckoutInfo("alice", "solver:2.0", "", "0"); }},
        {"set a borrow", [] { return tarncascadeSetBorrowInfo("new", "alice", "1893456000"); }},
        {"remove a borrow", [] { return tarnCascadeRemoveBorrowInfo("alice", "cad"); }},
        {"engine checkout", [] { return CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1"); }},
        {"engine check-in", [] { return CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKIN, "D", "1"); }},
        {"engine clean-up", [] { return CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""); }},
        {"engine borrow", [] { return CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_BORROW, "b", nullptr); }},
        {"engine return", [] { return CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_RETURN, "kept", nullptr); }},
    };
}

class WriteFault : public tarn::test::TempStoreTest {
protected:
    void TearDown() override
    {
        tarn::os::clearFaults();
        tarn::test::TempStoreTest::TearDown();
    }

    // Entries for alice and for the calling account, so that every change of
    // everyChange() has something to act on.
    static void prepareStore()
    {
        const TStr me = TStr(tarn::test::currentAccount());
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", "alice", "100;200", "2"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1893456000"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("D:1", me, TStr::number(tarn::os::currentProcessId()), "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Z:1", me, ENDED_PID, "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("kept", me, "2000000000"));
    }

    // The store file as it is, and a check that it still is.
    void expectUnchanged(const std::string& before, const std::string& folder)
    {
        EXPECT_TRUE(before == readFile(folder + "CascadeInfo.cas")) << "the store file changed";
        EXPECT_EQ(std::vector<std::string>(), tarn::test::temporaryFilesIn(folder));
    }
};

} // namespace

TEST_F(WriteFault, EachStepOfTheSaveFailingLeavesTheFileAsItWas)
{
    prepareStore();
    const std::string prepared = readFile(storeFile());
    struct Fault {
        const char* name;
        tarn::os::FaultStep step;
        tarn::os::Error error;
        tarnCASCADESTATUS expected;
    };
    const Fault faults[] = {
        {"create", tarn::os::FAULT_CREATE, tarn::os::INJECTED, CASCADE_FILE_UNAVAILABLE},
        {"create, no permission", tarn::os::FAULT_CREATE, tarn::os::ACCESS_DENIED, CASCADE_FILE_UNAVAILABLE},
        {"write", tarn::os::FAULT_WRITE, tarn::os::INJECTED, CASCADE_WRITE_ERROR},
        {"write, disk full", tarn::os::FAULT_WRITE, tarn::os::NO_SPACE, CASCADE_WRITE_ERROR},
        {"sync", tarn::os::FAULT_SYNC, tarn::os::IO_ERROR, CASCADE_WRITE_ERROR},
        {"rename", tarn::os::FAULT_RENAME, tarn::os::INJECTED, CASCADE_WRITE_ERROR},
    };
    int stepFaults = 0, folderSyncFaults = 0;
    for (const Change& change : everyChange()) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(change.name) + ", " + fault.name);
            writeFile(storeFile(), prepared);
            ++stepFaults;
            tarn::os::injectFault(fault.step, 1, fault.error);
            EXPECT_EQ(fault.expected, change.call());
            tarn::os::clearFaults();
            expectUnchanged(prepared, storeFolder());
        }
        SCOPED_TRACE(change.name);
        // A folder that cannot be synced after the rename: the change is made.
        writeFile(storeFile(), prepared);
        ++folderSyncFaults;
        tarn::os::injectFault(tarn::os::FAULT_SYNC_FOLDER, 1);
        EXPECT_EQ(CASCADE_SUCCESS, change.call());
        tarn::os::clearFaults();
        EXPECT_FALSE(prepared == readFile(storeFile()));
        EXPECT_EQ(CASCADE_SUCCESS, tarn::test::storeFileStatus());
    }
    std::printf("write faults: %d step faults through %d changes, %d folder-sync faults\n", stepFaults,
                static_cast<int>(everyChange().size()), folderSyncFaults);
}

// The cases below need what only POSIX offers (a file-size limit, a mounted
// file system, folder modes and other accounts); the Windows list leaves them
// out by name (windows_excluded.cmake).
#if !defined(_WIN32)

// The process's file-size limit: the write fails with EFBIG instead of the
// process ending by SIGXFSZ, and the save reports it.
TEST_F(WriteFault, AFileSizeLimitIsReportedNotASignal)
{
    prepareStore();
    const std::string before = readFile(storeFile());
    const unsigned long long limit = before.size() + 64;
    const std::string longer(4096, 'x');
    int limited = 0;
    for (const Change& change : std::vector<Change>{
             {"exported set", [&] { return tarncascadeSetBorrowInfo(TStr(longer), "alice", "1"); }},
             {"engine checkout", [&] {
                  return CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, TStr(longer), "1");
              }}}) {
        SCOPED_TRACE(change.name);
        ChildProcess child = ChildProcess::start([&] {
            if (!tarn::test::setFileSizeLimit(limit)) return 90;
            return static_cast<int>(change.call());
        });
        EXPECT_EQ(CASCADE_WRITE_ERROR, child.wait());
        expectUnchanged(before, storeFolder());
        ++limited;
    }
    std::printf("write faults: %d changes under a file-size limit\n", limited);
}

TEST_F(WriteFault, AFullFileSystemIsReportedAndLosesNothing)
{
    tarn::test::SmallFileSystem small(storeFolder(), 64);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    tarn::test::StoreLocation location(small.path());
    prepareStore();
    // The lock file exists before the disk is full, as on a machine in use.
    ASSERT_EQ(CASCADE_SUCCESS, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1"));
    const std::string before = readFile(small.path() + "CascadeInfo.cas");
    ASSERT_GT(small.fill("filler"), 0);

    int changes = 0;
    for (const Change& change : everyChange()) {
        SCOPED_TRACE(change.name);
        EXPECT_EQ(CASCADE_WRITE_ERROR, change.call());
        expectUnchanged(before, small.path());
        ++changes;
    }
    std::printf("write faults: %d changes on a full file system\n", changes);
    fs::remove(small.path() + "filler");
    EXPECT_EQ(CASCADE_SUCCESS, everyChange().front().call());
}

// An account that may not write the store folder changes nothing: the
// temporary file cannot be created, which is reported before anything is
// written (the store file itself is writable by every account). As root the
// changes run as the account nobody; otherwise as the calling account, on a
// folder of its own that it may only read.
TEST_F(WriteFault, AFolderTheAccountMayNotWriteFailsTheSave)
{
    const bool asNobody = tarn::test::isRoot();
    if (asNobody && !tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "no account nobody to run as";
    const std::string folder = tarn::test::makeSharedFolder(storeFolder(), "readonly");
    tarn::test::StoreLocation location(folder);
    prepareStore();
    ASSERT_EQ(CASCADE_SUCCESS, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1"));
    fs::permissions(folder, asNobody ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec
                                     : fs::perms::owner_read | fs::perms::owner_exec);
    const std::string before = readFile(folder + "CascadeInfo.cas");
    // The engine acts for nobody, who has nothing to check in, clean up or
    // return: those would write nothing.
    const std::set<std::string> notForNobody = {"engine check-in", "engine clean-up", "engine return"};
    int changes = 0;
    for (const Change& change : everyChange()) {
        if (asNobody && notForNobody.count(change.name)) continue;
        SCOPED_TRACE(change.name);
        const int status = asNobody ? ChildProcess::start([&] { return static_cast<int>(change.call()); }, "nobody").wait()
                                    : static_cast<int>(change.call());
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, status);
        expectUnchanged(before, folder);
        ++changes;
    }
    std::printf("write faults: %d changes in a folder the account may not write\n", changes);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

#endif

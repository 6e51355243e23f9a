// The store's folder on Windows: a store folder that is a junction, or below
// ProgramData a folder above it that is one, is refused, and a folder whose
// access list cannot be given is not reported as made.
#include "store_folder.h"

#include <tarncascade/store_api.h>
#include <os/os.h>
#include <os/os_seam.h>

#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/windows_security.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)

namespace fs = std::filesystem;

namespace {

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::u8path(folder))) names.insert(entry.path().filename().u8string());
    return names;
}

class StoreFolderTest : public tarn::test::TempStoreTest {
protected:
    void TearDown() override
    {
        tarn::os::clearFaults();
        // The fixture removes the folder it made: put it back where a test took it away.
        if (mReplaced) tarn::test::removeJunction(storeFolder());
        ::CreateDirectoryW(tarn::test::widePath(storeFolder()).c_str(), nullptr);
        TempStoreTest::TearDown();
    }

    // Puts a junction to `target` in the store folder's place, as an account
    // that could remove the folder would.
    void replaceTheStoreFolderBy(const std::string& target)
    {
        ASSERT_TRUE(::RemoveDirectoryW(tarn::test::withoutTrailingSeparator(tarn::test::widePath(storeFolder())).c_str()));
        mReplaced = true;
        ASSERT_TRUE(tarn::test::makeJunction(storeFolder(), target)) << "cannot make a junction here";
    }

    // Reads, changes, the integrity-failure delete and the making of the
    // folder all report 2; nothing is written or deleted in `pointedAt`, the
    // folder the store folder's path reaches through the junction, which
    // holds a store file.
    void expectEveryOperationRefused(const std::string& pointedAt)
    {
        const std::string before = readFile(pointedAt + "CascadeInfo.cas");
        TStr ids, count;
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetCheckoutInfo("Pro:1", "alice", ids, count));
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeSetCheckoutInfo("Basic:1", "alice", "100", "1"));
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarnCascadeRemoveCheckoutInfo("alice", "Pro:1", "100", "0"));
        TStr folder;
        bool made = true;
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeMakeStoreFolder(folder, made));
        EXPECT_FALSE(made);
        EXPECT_EQ(before, readFile(pointedAt + "CascadeInfo.cas"));
        EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, namesIn(pointedAt));

        // A file there that fails the integrity check is not deleted through it.
        writeFile(pointedAt + "CascadeInfo.cas", std::string(64, 'x'));
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetCheckoutInfo("Pro:1", "alice", ids, count));
        EXPECT_EQ(std::string(64, 'x'), readFile(pointedAt + "CascadeInfo.cas"));
    }

    bool mReplaced = false;
    // Where the junction points; it outlives the junction, removed in TearDown.
    tarn::test::TempFolder mElsewhere;
};

TEST_F(StoreFolderTest, AJunctionInTheStoreFoldersPlaceIsRefused)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
    const tarn::test::TempFolder& elsewhere = mElsewhere;
    fs::rename(fs::u8path(storeFile()), fs::u8path(elsewhere.path() + "CascadeInfo.cas"));
    // A process that holds the store's folders, as every host does after its
    // first operation: nobody can take the folder away.
    const std::wstring folder = tarn::test::withoutTrailingSeparator(tarn::test::widePath(storeFolder()));
    EXPECT_FALSE(::RemoveDirectoryW(folder.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
    // Once they are let go (a host that starts again), the junction put in
    // the folder's place is found by the next operation's check.
    tarn::os::releaseCheckedFolders();
    replaceTheStoreFolderBy(elsewhere.path());
    expectEveryOperationRefused(elsewhere.path());
}

// After its first operation a process holds its store's folders, the folder
// above included for a store outside ProgramData: nobody can remove or
// rename them while it runs. Naming another store folder lets them go.
struct TakeAway {
    const char* name;
    bool above;    // the folder above the store folder, else the store folder
    bool rename;   // renamed, else removed (its store file deleted first)
};

class HeldStoreFolderTest : public StoreFolderTest, public ::testing::WithParamInterface<TakeAway> {};

TEST_P(HeldStoreFolderTest, NoFolderOfTheChainCanBeTakenAwayUntilTheStoreMoves)
{
    const std::string above = mElsewhere.path() + "above";
    const std::string store = above + "\\store\\";
    ASSERT_TRUE(fs::create_directories(fs::u8path(store)));
    moveStoreTo(store);
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
    const std::wstring target =
        tarn::test::withoutTrailingSeparator(tarn::test::widePath(GetParam().above ? above : store));
    const auto takeAway = [&] {
        if (GetParam().rename) return ::MoveFileW(target.c_str(), (target + L"-moved").c_str()) != 0;
        ::DeleteFileW(tarn::test::widePath(store + "CascadeInfo.cas").c_str());
        return ::RemoveDirectoryW(target.c_str()) != 0;
    };
    EXPECT_FALSE(takeAway());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
    // The store works on while its folders are held.
    TStr ids, count;
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Basic:1", "alice", "100", "1"));
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("Basic:1", "alice", ids, count));

    moveStoreTo(storeFolder());
    EXPECT_TRUE(takeAway()) << ::GetLastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldStoreFolderTest,
                         ::testing::Values(TakeAway{"StoreFolderRemoved", false, false},
                                           TakeAway{"StoreFolderRenamed", false, true},
                                           TakeAway{"FolderAboveRenamed", true, true}),
                         [](const ::testing::TestParamInfo<TakeAway>& info) { return std::string(info.param.name); });

TARN_CHILD_ROLE(setACheckoutAndWaitToBeKilled)
{
    if (tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1") != CASCADE_SUCCESS) return 1;
    return tarn::test::sleepUntilKilled();
}

// The other party in its own process: while a host that used the store
// runs, this process (which never used it) can neither rename nor remove
// the store folder; once the host has ended, it can.
TEST_F(StoreFolderTest, AHostsFoldersCannotBeTakenAwayWhileItRuns)
{
    tarn::test::ChildProcess host = tarn::test::ChildProcess::start("setACheckoutAndWaitToBeKilled");
    for (int wait = 0; wait < 500 && !fileExists(storeFile()) && host.running(); ++wait) ::Sleep(20);
    ASSERT_TRUE(fileExists(storeFile()));
    const std::wstring folder = tarn::test::withoutTrailingSeparator(tarn::test::widePath(storeFolder()));
    const std::wstring moved = folder + L"-moved";
    EXPECT_FALSE(::MoveFileW(folder.c_str(), moved.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
    host.kill();
    host.wait();
    ASSERT_TRUE(::MoveFileW(folder.c_str(), moved.c_str())) << ::GetLastError();
    ASSERT_TRUE(::MoveFileW(moved.c_str(), folder.c_str())) << ::GetLastError();
}

// A program outside the system's sharing rules (under Wine, a Unix program)
// can still remove a held folder. The folder is made anew, by the next
// operation or first by the installer's call, and the new folder is held:
// it can no more be taken away than the first one.
class RemovedHeldFolderTest : public StoreFolderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedHeldFolderTest, IsMadeAndHeldAgain)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
    const std::wstring folder = tarn::test::withoutTrailingSeparator(tarn::test::widePath(storeFolder()));
    if (!tarn::test::runUnixProgram(L"/bin/rm", {L"-rf"}, {folder}))
        GTEST_SKIP() << "only a system that runs Unix programs can remove a folder that is held";
    for (int wait = 0; wait < 100 && tarn::os::pathExists(storeFolder()); ++wait) ::Sleep(20);
    ASSERT_FALSE(tarn::os::pathExists(storeFolder()));

    if (GetParam()) {
        TStr made;
        bool wasMade = false;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeMakeStoreFolder(made, wasMade));
        EXPECT_TRUE(wasMade);
    }
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Basic:1", "alice", "100", "1"));
    TStr ids, count;
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("Basic:1", "alice", ids, count));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("Pro:1", "alice", ids, count));
    ASSERT_TRUE(::DeleteFileW(tarn::test::widePath(storeFile()).c_str()));
    EXPECT_FALSE(::RemoveDirectoryW(folder.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
}

INSTANTIATE_TEST_SUITE_P(By, RemovedHeldFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TheInstallersCall" : "TheNextOperation");
                         });

// Below ProgramData every folder on the way counts: a junction at the
// tarn\ folder, leading to a folder that holds a real cascade\ folder with a
// store file.
TEST_F(StoreFolderTest, AJunctionAtTheFolderAboveTheStoreBelowProgramDataIsRefused)
{
    const std::string base =
        tarn::os::machineDataFolder() + "tarncascade-test-" + std::to_string(tarn::os::currentProcessId()) + "\\";
    ASSERT_TRUE(fs::create_directory(fs::u8path(base)));
    const std::string pointedAt = mElsewhere.path() + "cascade\\";
    moveStoreTo(pointedAt);
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
    const bool linked = tarn::test::makeJunction(base + "tarn", mElsewhere.path());
    if (linked) {
        moveStoreTo(base + "tarn\\cascade\\");
        expectEveryOperationRefused(pointedAt);
    }
    tarn::test::removeJunction(base + "tarn");
    std::error_code error;
    fs::remove_all(fs::u8path(base), error);
    EXPECT_TRUE(linked) << "cannot make a junction here";
}

// The first save and the installer's making of the folder report a folder
// whose grant fails as they report one that cannot be made, and leave none.
TEST_F(StoreFolderTest, AFolderWhoseGrantFailsIsNotMade)
{
    ASSERT_TRUE(::RemoveDirectoryW(tarn::test::withoutTrailingSeparator(tarn::test::widePath(storeFolder())).c_str()));
    tarn::os::injectFault(tarn::os::FAULT_FOLDER_ACCESS, 1);
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
    EXPECT_FALSE(tarn::os::pathExists(storeFolder()));

    tarn::os::injectFault(tarn::os::FAULT_FOLDER_ACCESS, 1);
    TStr folder;
    bool made = true;
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeMakeStoreFolder(folder, made));
    EXPECT_FALSE(made);
    EXPECT_FALSE(tarn::os::pathExists(storeFolder()));

    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeMakeStoreFolder(folder, made));
    EXPECT_TRUE(made);
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
}

// A store folder that was there before the installer ran (made by another
// account, with what it inherits from above) gets the owner and the
// protected list the library gives the folders it makes; a folder that has
// them is left as it is, and a junction in its place is refused, with
// nothing changed where it leads.
TEST_F(StoreFolderTest, FoldersThatWereThereGetTheListTheLibraryGivesItsOwn)
{
    std::vector<std::string> changed, refused;
    replaceTheStoreFolderBy(mElsewhere.path());
    const DWORD elsewhereBefore = tarn::test::worldRightsOn(mElsewhere.path());
    EXPECT_EQ(tarn::os::IS_LINK, tarn::os::giveFolderChainStoreAccess(storeFolder(), changed, refused));
    EXPECT_TRUE(changed.empty() && refused.empty());
    EXPECT_EQ(elsewhereBefore, tarn::test::worldRightsOn(mElsewhere.path()));
    tarn::test::removeJunction(storeFolder());
    mReplaced = false;

    ASSERT_TRUE(::CreateDirectoryW(tarn::test::widePath(storeFolder()).c_str(), nullptr));
    if (!tarn::test::accessListsAreKept(storeFolder()))
        GTEST_SKIP() << "this system keeps no access list as given (Wine turns it into mode bits), so the "
                        "library's list cannot be told from another";
    const DWORD storeNeeds = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;
    ASSERT_EQ(tarn::os::OK, tarn::os::giveFolderChainStoreAccess(storeFolder(), changed, refused));
    EXPECT_EQ(std::vector<std::string>{storeFolder()}, changed);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(storeNeeds, tarn::test::worldRightsOn(storeFolder()) & (storeNeeds | DELETE | WRITE_DAC));
    changed.clear();
    ASSERT_EQ(tarn::os::OK, tarn::os::giveFolderChainStoreAccess(storeFolder(), changed, refused));
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Pro:1", "alice", "100", "1"));
}

} // namespace

#endif

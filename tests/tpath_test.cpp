// TPath and the store folder's location.
#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <os/os.h>

#include "support/case_name.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using tarn::test::CaseName;

namespace {

class TPathTest : public tarn::test::TempStoreTest {};

TEST_F(TPathTest, ExistsForFilesFoldersAndLinksButNotMissingNames)
{
    const std::string folder = storeFolder();
    writeFile(folder + "file", "x");
    fs::create_directory(folder + "sub");
    EXPECT_TRUE(TPath(TStr(folder + "file")).exists());
    EXPECT_TRUE(TPath(TStr(folder + "sub")).exists());
#if !defined(_WIN32)
    fs::create_symlink(folder + "nowhere", folder + "dangling");
    EXPECT_TRUE(TPath(TStr(folder + "dangling")).exists());   // the link itself is something
#endif
    EXPECT_FALSE(TPath(TStr(folder + "missing")).exists());
    EXPECT_FALSE(TPath(TStr()).exists());
}

TEST_F(TPathTest, MkpathCreatesTheWholeChainWithTheMode)
{
    const std::string chain = storeFolder() + "a/b//c/";
    ASSERT_TRUE(TPath(TStr(chain)).mkpath(0700));
    EXPECT_TRUE(tarn::os::isFolder(storeFolder() + "a/b/c"));
#if !defined(_WIN32)
    EXPECT_EQ(tarn::os::filePermissions(storeFolder() + "a"), 0700);
    EXPECT_EQ(tarn::os::filePermissions(storeFolder() + "a/b/c"), 0700);
#endif
    // A chain that exists already is a success.
    EXPECT_TRUE(TPath(TStr(chain)).mkpath(0700));
}

TEST_F(TPathTest, MkpathFailsWhenAFileStandsInTheChain)
{
    writeFile(storeFolder() + "blocker", "x");
    EXPECT_FALSE(TPath(TStr(storeFolder() + "blocker")).mkpath(0700));
    EXPECT_FALSE(TPath(TStr(storeFolder() + "blocker/below")).mkpath(0700));
    EXPECT_EQ(readFile(storeFolder() + "blocker"), "x");
    EXPECT_FALSE(TPath(TStr()).mkpath(0700));
}

TEST_F(TPathTest, RemoveDeletesAFileOrALinkButNeverTheTarget)
{
    const std::string target = storeFolder() + "target";
    writeFile(target, "keep");
#if !defined(_WIN32)
    fs::create_symlink(target, storeFolder() + "link");
    EXPECT_TRUE(TPath(TStr(storeFolder() + "link")).remove());
    EXPECT_FALSE(fileExists(storeFolder() + "link"));
    EXPECT_EQ(readFile(target), "keep");
#endif

    EXPECT_TRUE(TPath(TStr(target)).remove());
    EXPECT_FALSE(fileExists(target));
    EXPECT_FALSE(TPath(TStr(target)).remove());   // nothing left to delete
}

// ---- the store folder ----------------------------------------------------------

struct LocationCase {
    const char* name;
    const char* setting;     // null: unset
    const char* subfolder;
    const char* expected;
};

void PrintTo(const LocationCase& c, std::ostream* out)
{
    *out << (c.setting ? ::testing::PrintToString(std::string(c.setting)) : std::string("unset")) << " + \"" << c.subfolder << "\"";
}

class FileLocationTest : public ::testing::TestWithParam<LocationCase> {
protected:
    void SetUp() override
    {
        mPrevious = tarn::os::environment("TARN_CASCADE_FILE_LOCATION");
    }
    void TearDown() override { tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", mPrevious); }

private:
    std::string mPrevious;
};

TEST_P(FileLocationTest, FolderEndsInASeparator)
{
    const LocationCase& c = GetParam();
    if (c.setting) tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", c.setting);
    else tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", "");
    EXPECT_EQ(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, c.subfolder), c.expected);
}

// A separator that is missing is the platform's; Windows takes "\\" as one too.
#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    Settings, FileLocationTest,
    ::testing::Values(LocationCase{"WithSeparator", "C:\\store\\", "", "C:\\store\\"},
                      LocationCase{"WithSlash", "C:/store/", "", "C:/store/"},
                      LocationCase{"WithoutSeparator", "C:\\store", "", "C:\\store\\"},
                      LocationCase{"Subfolder", "C:\\store", "locks", "C:\\store\\locks\\"},
                      LocationCase{"SubfolderWithSeparators", "C:\\store\\", "\\/locks/", "C:\\store\\locks/"}),
    CaseName());
#else
INSTANTIATE_TEST_SUITE_P(
    Settings, FileLocationTest,
    ::testing::Values(LocationCase{"Unset", nullptr, "", "/var/lib/tarn/cascade/"},
                      LocationCase{"EmptySetting", "", "", "/var/lib/tarn/cascade/"},   // counts as unset
                      LocationCase{"WithSeparator", "/tmp/store/", "", "/tmp/store/"},
                      LocationCase{"WithoutSeparator", "/tmp/store", "", "/tmp/store/"},
                      LocationCase{"Subfolder", "/tmp/store", "locks", "/tmp/store/locks/"},
                      LocationCase{"SubfolderWithSeparators", "/tmp/store/", "/locks/", "/tmp/store/locks/"},
                      LocationCase{"UnsetWithSubfolder", nullptr, "x", "/var/lib/tarn/cascade/x/"}),
    CaseName());
#endif

// Unset or empty, the setting gives the store's folder in the machine's
// folder for all users' data (Windows: ProgramData, wherever it is).
TEST(FileLocation, UnsetGivesTheMachinesStoreFolder)
{
    const std::string previous = tarn::os::environment("TARN_CASCADE_FILE_LOCATION");
    const char separator = tarn::os::pathSeparator();
    const std::string expected = tarn::os::machineDataFolder() + "tarn" + separator + "cascade" + separator;
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", "");
    EXPECT_EQ(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str(), expected);
    EXPECT_EQ(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "x").str(), expected + "x" + separator);
#if defined(_WIN32)
    EXPECT_NE(expected.find("ProgramData\\tarn\\cascade\\"), std::string::npos) << expected;
#else
    EXPECT_EQ(expected, "/var/lib/tarn/cascade/");
#endif
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", previous);
}

TEST(FileLocation, SettingIsReadAtEveryCall)
{
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", "/first/");
    EXPECT_EQ(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, ""), "/first/");
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", "/second/");
    EXPECT_EQ(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, ""), "/second/");
    tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", "");
}

} // namespace

// TPath and the store folder's location.
#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <os/os.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using tarn::test::CaseName;

namespace {

// Checks path operations against real files in a temporary store folder, then the text that names
// the store folder itself. Location cases with a named folder run in this process and compare one
// string. Cases about where the folder comes from each start a child process, because a process
// keeps the variable as first read. The child carries out its steps in order and writes the
// answers to a report file, which the parent compares as a whole once the child has exited with 0.
class TPathTest : public tarn::test::TempStoreTest {};

TEST_F(TPathTest, ExistsForFilesFoldersAndLinksButNotMissingNames)
{
    // Names are appended to storeFolder() directly, so these tests rely on it ending in a
    // separator.
    const std::string folder = storeFolder();
    writeFile(folder + "file", "x");
    fs::create_directory(folder + "sub");
    EXPECT_TRUE(TPath(TStr(folder + "file")).exists());
    EXPECT_TRUE(TPath(TStr(folder + "sub")).exists());
#if !defined(_WIN32)
    // "nowhere" is never created, so a check that followed the link would find nothing and return
    // false.
    fs::create_symlink(folder + "nowhere", folder + "dangling");
    EXPECT_TRUE(TPath(TStr(folder + "dangling")).exists());   // the link itself is something
#endif
    EXPECT_FALSE(TPath(TStr(folder + "missing")).exists());
    EXPECT_FALSE(TPath(TStr()).exists());
}

TEST_F(TPathTest, MkpathCreatesTheWholeChainWithTheMode)
{
    // The doubled and trailing separators make empty parts, which must be skipped: the result is
    // still a/b/c.
    const std::string chain = storeFolder() + "a/b//c/";
    ASSERT_TRUE(TPath(TStr(chain)).mkpath(0700));
    EXPECT_TRUE(tarn::os::isFolder(storeFolder() + "a/b/c"));
#if !defined(_WIN32)
    // The first and last folders are both checked, since the mode has to reach the parents made on
    // the way too. 0700 has owner bits only, so a usual umask leaves it unchanged.
    EXPECT_EQ(tarn::os::filePermissions(storeFolder() + "a"), 0700);
    EXPECT_EQ(tarn::os::filePermissions(storeFolder() + "a/b/c"), 0700);
#endif
    // A chain that exists already is a success.
    EXPECT_TRUE(TPath(TStr(chain)).mkpath(0700));
}

TEST_F(TPathTest, MkpathFailsWhenAFileStandsInTheChain)
{
    writeFile(storeFolder() + "blocker", "x");
    // The file stands first as the last part of the path, then as a parent. Reading it back
    // afterwards shows that neither failed call replaced or emptied it.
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
    // The target still exists here, so this is false only if the link itself is gone.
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
    const char* named;       // the folder named by the call
    // Empty asks for the store folder itself.
    const char* subfolder;
    const char* expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// LocationCase.
void PrintTo(const LocationCase& c, std::ostream* out)
{
    *out << ::testing::PrintToString(std::string(c.named)) << " + \"" << c.subfolder << "\"";
}

// The text of the named folder as getTarnFileLocation gives it back.
class FileLocationTest : public tarn::test::TempStoreTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(FileLocationTest, FolderEndsInASeparator)
{
    const LocationCase& c = GetParam();
    // The named folder stays in force for later calls in the process, so each case sets its own
    // before asking.
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, c.named);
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
// "/tmp/store" with "locks" needs a separator added at the join and at the end. "/tmp/store/" with
// "/locks/" brings two at the join, which must become one, and gets no second one at the end.
INSTANTIATE_TEST_SUITE_P(
    Settings, FileLocationTest,
    ::testing::Values(LocationCase{"WithSeparator", "/tmp/store/", "", "/tmp/store/"},
                      LocationCase{"WithoutSeparator", "/tmp/store", "", "/tmp/store/"},
                      LocationCase{"Subfolder", "/tmp/store", "locks", "/tmp/store/locks/"},
                      LocationCase{"SubfolderWithSeparators", "/tmp/store/", "/locks/", "/tmp/store/locks/"}),
    CaseName());
#endif

// Runs its steps in a process started anew, and writes what it is asked, one
// line each, to the file named first. Steps: "ask" (the store folder, and
// below it "x"), "name=FOLDER" (the call; "name=" withdraws it),
// "setenv=VALUE" (TARN_CASCADE_FILE_LOCATION, after the start).
TARN_CHILD_ROLE(reportStoreFolder)
{
    // Binary mode keeps each "\n" a single byte on Windows as well, which the parent's exact
    // comparison counts on.
    std::ofstream out(fs::u8path(arguments.at(0)), std::ios::binary);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& step = arguments[i];
        if (step == "ask") {
            out << TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str() << "\n"
                << TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "x").str() << "\n";
        } else if (step.rfind("name=", 0) == 0) {
            // rfind with position 0 matches only at the start, so it tests for a prefix. substr(5)
            // drops "name=", and a bare "name=" passes an empty folder.
            TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(step.substr(5)));
        } else if (step.rfind("setenv=", 0) == 0) {
            if (!tarn::os::setEnvironment("TARN_CASCADE_FILE_LOCATION", step.substr(7))) return 2;
        } else {
            return 3;
        }
    }
    // The exit code tells failures apart: 2 when the variable can't be set, 3 for an unknown step,
    // 4 for a failed report stream.
    return out.good() ? 0 : 4;
}

struct SourceCase {
    const char* name;
    const char* environment;              // TARN_CASCADE_FILE_LOCATION at the start; null: unset
    std::vector<std::string> steps;
    std::vector<std::string> answers;     // the folder each "ask" gives; "default": the machine's store folder
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

// Where the folder comes from, in a fresh process: the call, else the
// variable as the process first read it, else the machine's store folder.
class StoreFolderSourceTest : public tarn::test::TempStoreTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(StoreFolderSourceTest, CallThenVariableThenDefault)
{
    const SourceCase& c = GetParam();
    const char separator = tarn::os::pathSeparator();
    // The literals below pin this value, so that a wrong result from the os helpers can't slip
    // into the expected text. On Windows only the tail is compared, as the drive may differ.
    const std::string machines = tarn::os::machineDataFolder() + "tarn" + separator + "cascade" + separator;
#if defined(_WIN32)
    EXPECT_NE(machines.find("ProgramData\\tarn\\cascade\\"), std::string::npos) << machines;
#else
    EXPECT_EQ(machines, "/var/lib/tarn/cascade/");
#endif
    const std::string report = storeFolder() + "report";
    // The report path must come first: the child takes argument 0 as its output file and treats
    // the rest as steps.
    std::vector<std::string> arguments{report};
    arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());

    // Must be set before the child starts, which inherits the environment, and stays in scope
    // until the test ends.
    tarn::test::ScopedEnvironment variable("TARN_CASCADE_FILE_LOCATION", c.environment ? c.environment : "");
    tarn::test::ChildProcess child = tarn::test::ChildProcess::startAnew("reportStoreFolder", arguments);
    // Waiting comes before reading the report, which is complete only once the child has ended.
    ASSERT_EQ(child.wait(), 0);

    std::string expected;
    for (const std::string& answer : c.answers) {
        // Each answer stands for the two lines of one "ask": with "/" as separator, "/env/"
        // becomes "/env/" and "/env/x/".
        const std::string folder = answer == "default" ? machines : answer;
        expected += folder + "\n" + folder + "x" + separator + "\n";
    }
    EXPECT_EQ(readFile(report), expected);
}

// In the fourth case the first "ask" returns "/named/", yet the last returns "/env/" and not
// "/later/". The variable must therefore be read by the first ask even while a named folder wins
// over it.
INSTANTIATE_TEST_SUITE_P(
    Sources, StoreFolderSourceTest,
    ::testing::Values(
        SourceCase{"NothingGivesTheMachinesStoreFolder", nullptr, {"ask"}, {"default"}},
        SourceCase{"VariableIsReadOnce", "/env/", {"ask", "setenv=/later/", "ask"}, {"/env/", "/env/"}},
        SourceCase{"VariableIsReadAtTheFirstAskNotAtTheStart", nullptr, {"setenv=/late/", "ask"}, {"/late/"}},
        SourceCase{"CallWinsAndItsWithdrawalGivesTheVariableAsFirstRead", "/env/",
                   {"name=/named/", "ask", "setenv=/later/", "name=", "ask"}, {"/named/", "/env/"}},
        SourceCase{"CallWithdrawnWithoutVariableGivesTheDefault", nullptr, {"name=/named/", "ask", "name=", "ask"},
                   {"/named/", "default"}}),
    CaseName());

} // namespace

// The sweep of temporary files that writers left in the store folder, with
// the other party present: a writer's file is never swept while the writer
// holds it, whoever sweeps (a process in another PID namespace, processes
// beside a writer stopped mid-write, a process while the writer holds its
// file on Windows), and a file that no writer holds any more still goes.
#include "cascade_document.h"

#include "support/child_process.h"
#include "support/temp_store.h"

#include <console/console.h>
#include <os/os.h>
#include <os/os_seam.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace os = tarn::os;
using tarn::test::ChildProcess;
using tarn::test::TempStoreTest;

namespace {

const char* const TEMP_PREFIX = ".CascadeInfo.cas.";
const std::string FIRST_HALF = "the first half of a save, ";
const std::string SECOND_HALF = "and the second half.";

// A save into the store as a host makes it: the process's first into the
// folder, which sweeps the folder.
int saveIntoTheStore()
{
    CascadeDocument document;
    if (document.createNew() != CASCADE_SUCCESS) return 4;
    return document.save() == CASCADE_SUCCESS ? 0 : 5;
}

// The names in the folder of the temporary files of the writer with that
// process id.
std::vector<std::string> temporaryFilesOf(const std::string& folder, long writer)
{
    const std::string start = TEMP_PREFIX + std::to_string(writer) + "-";
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, start.size(), start) == 0) names.push_back(name);
    }
    return names;
}

std::vector<std::string> allTemporaryFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, std::strlen(TEMP_PREFIX), TEMP_PREFIX) == 0) names.push_back(name);
    }
    return names;
}

} // namespace

// The sweeper of another PID namespace: the writer's id, which names no
// process there, is its first argument; it saves only once it has seen so.
TARN_CHILD_ROLE(saveWhereTheWriterLooksDead)
{
    if (arguments.empty() || os::isProcessAlive(std::stoll(arguments[0]))) return 3;
    return saveIntoTheStore();
}

TARN_CHILD_ROLE(saveIntoTheStoreOnce) { return saveIntoTheStore(); }

class TempFileSweepTest : public TempStoreTest {
protected:
    void TearDown() override
    {
        os::clearFaults();
        TempStoreTest::TearDown();
    }

    std::string storeFolderMade()
    {
        CascadeDocument document;
        EXPECT_EQ(CASCADE_SUCCESS, document.createNew());
        return storeFolder();
    }
};

// A writer's file is held from its creation to its rename, also when the
// writer's name carries the id of a process that does not run: another
// process's save sweeps the folder, the file stays, and the writer's
// replacement succeeds afterwards. On Windows the writer's open handle, which
// shares no deletion, is what refuses the sweep's deletion.
TEST_F(TempFileSweepTest, AHeldFileNamedForAnEndedProcessSurvivesAnotherProcesssSweep)
{
    const std::string folder = storeFolderMade();
    os::queueTempFileSuffixes({"90000001-heldbythetest"});
    os::TempFile file;
    ASSERT_EQ(os::OK, os::createTempFile(folder, TEMP_PREFIX, file));
    ASSERT_EQ(folder + TEMP_PREFIX + "90000001-heldbythetest", file.path);
    ASSERT_FALSE(os::isProcessAlive(90000001));
    ASSERT_EQ(os::OK, os::writeAll(file, FIRST_HALF.data(), FIRST_HALF.size()));

    ChildProcess sweeper = ChildProcess::start("saveIntoTheStoreOnce");
    ASSERT_EQ(0, sweeper.wait());
    EXPECT_TRUE(fileExists(file.path)) << "the sweep took a file its writer holds";

    ASSERT_EQ(os::OK, os::writeAll(file, SECOND_HALF.data(), SECOND_HALF.size()));
    ASSERT_EQ(os::OK, os::syncFile(file));
    EXPECT_EQ(os::OK, os::commitTempFile(file, storeFile()));
    EXPECT_EQ(FIRST_HALF + SECOND_HALF, readFile(storeFile()));
    EXPECT_TRUE(allTemporaryFiles(folder).empty());
}

#if !defined(_WIN32)

namespace {

// The state letter of /proc/<pid>/stat ('T' for a stopped process), 0 when unreadable.
char processState(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A writer that follows the store's write path (create, write, grant, sync,
// rename while held) and stops itself with SIGSTOP halfway through its
// write. Without unnamed files it names and locks its file under the
// folder's lock instead.
int writeStoppingHalfway(const std::string& folder, bool withoutUnnamedFiles)
{
    if (withoutUnnamedFiles) os::injectFault(os::FAULT_UNNAMED_FILE, 1);
    os::TempFile file;
    if (os::createTempFile(folder, TEMP_PREFIX, file) != os::OK) return 2;
    if (os::writeAll(file, FIRST_HALF.data(), FIRST_HALF.size()) != os::OK) return 3;
    std::raise(SIGSTOP);
    if (os::writeAll(file, SECOND_HALF.data(), SECOND_HALF.size()) != os::OK) return 4;
    os::grantEveryoneAccess(file);
    if (os::syncFile(file) != os::OK) return 5;
    if (os::commitTempFile(file, folder + CascadeDocument::FILE_NAME) != os::OK) return 6;
    os::syncFolder(folder);
    return 0;
}

// Starts the writer and waits until it has stopped halfway; its temporary file's path.
std::string startStoppedWriter(ChildProcess& writer, const std::string& folder, bool withoutUnnamedFiles)
{
    writer = ChildProcess::start([folder, withoutUnnamedFiles] { return writeStoppingHalfway(folder, withoutUnnamedFiles); });
    const long pid = writer.pid();
    EXPECT_TRUE(tarn::test::waitUntil([pid] { return processState(pid) == 'T'; })) << "the writer did not stop";
    const std::vector<std::string> names = temporaryFilesOf(folder, pid);
    EXPECT_EQ(1u, names.size());
    return names.empty() ? std::string() : folder + names[0];
}

} // namespace

// A writer stopped mid-write in this PID namespace keeps its file through any
// number of sweeps, by other processes' saves and by the sweep's own call,
// and its save completes once it goes on; killed instead, it holds nothing
// and the next sweep removes its file.
TEST_F(TempFileSweepTest, AWriterStoppedMidWriteKeepsItsFileThroughEverySweep)
{
    struct Case {
        const char* name;
        bool withoutUnnamedFiles;
        bool killed;
    };
    const Case cases[] = {
        {"the file made unnamed, then linked", false, false},
        {"the file named under the folder's lock", true, false},
        {"the writer killed while stopped", false, true},
    };
    const std::string folder = storeFolderMade();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess writer;
        const std::string held = startStoppedWriter(writer, folder, c.withoutUnnamedFiles);
        ASSERT_FALSE(held.empty());

        for (int round = 0; round < 3; ++round) {
            ChildProcess sweeper = ChildProcess::start([] { return saveIntoTheStore(); });
            EXPECT_EQ(0, sweeper.wait());
            EXPECT_FALSE(os::removeTempFileIfLeft(held, 90000001));
        }
        EXPECT_TRUE(fileExists(held)) << "a sweep took the file of a writer that is stopped, not ended";

        if (c.killed) {
            writer.kill();
            EXPECT_EQ(137, writer.wait());
            ChildProcess sweeper = ChildProcess::start([] { return saveIntoTheStore(); });
            EXPECT_EQ(0, sweeper.wait());
            EXPECT_FALSE(fileExists(held)) << "the file of a killed writer stays";
        } else {
            writer.kill(SIGCONT);
            EXPECT_EQ(0, writer.wait());
            EXPECT_EQ(FIRST_HALF + SECOND_HALF, readFile(storeFile()));
        }
        EXPECT_TRUE(allTemporaryFiles(folder).empty());
    }
}

// The reproduction across PID namespaces (as a container that bind-mounts the
// store folder has them): a save made in another PID namespace, where the
// writer's id names no process, leaves the stopped writer's file, and the
// writer's rename succeeds.
TEST_F(TempFileSweepTest, ASaveFromAnotherPidNamespaceLeavesALiveWritersFile)
{
    if (!tarn::test::isRoot()) GTEST_SKIP() << "needs root: only root may make a PID namespace (unshare --pid)";
    const std::string unshare = "/usr/bin/unshare";
    os::Process probe;
    if (os::startProcess(unshare, {"--pid", "--fork", "/bin/true"}, probe) != os::OK || os::waitProcess(probe, 20000) != 0)
        GTEST_SKIP() << "unshare --pid --fork cannot make a PID namespace here (no unshare, or not allowed)";

    const std::string folder = storeFolderMade();
    ChildProcess writer;
    const std::string held = startStoppedWriter(writer, folder, false);
    ASSERT_FALSE(held.empty());

    std::vector<std::string> arguments = {"--pid", "--fork", os::executablePath()};
    for (const std::string& word : tarn::test::detail::childRoleCommandLine(
             "saveWhereTheWriterLooksDead", {std::to_string(writer.pid())}))
        arguments.push_back(word);
    os::Process sweeper;
    ASSERT_EQ(os::OK, os::startProcess(unshare, arguments, sweeper));
    EXPECT_EQ(0, os::waitProcess(sweeper, 60000)) << "3: the writer's id named a process in the new namespace";
    EXPECT_TRUE(fileExists(held)) << "the other namespace's sweep took a live writer's file";

    writer.kill(SIGCONT);
    EXPECT_EQ(0, writer.wait()) << "6: the writer's rename failed";
    EXPECT_EQ(FIRST_HALF + SECOND_HALF, readFile(storeFile()));
}

// Writers that save again and again while another thread sweeps the folder
// without pause: no moment of a writer's file is open to the sweep, neither
// when it is made unnamed nor when it is named under the folder's lock.
TEST_F(TempFileSweepTest, SweepingWithoutPauseNeverTakesAFileBeingWritten)
{
    const std::string folder = storeFolderMade();
    std::atomic<bool> sweeping{true};
    std::thread sweeper([&sweeping, folder] {
        while (sweeping.load()) {
            std::error_code ignored;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
                const std::string name = entry.path().filename().string();
                if (name.compare(0, std::strlen(TEMP_PREFIX), TEMP_PREFIX) == 0)
                    os::removeTempFileIfLeft(folder + name, 90000001);
            }
        }
    });
    std::vector<ChildProcess> writers;
    for (const bool withoutUnnamedFiles : {false, true})
        writers.push_back(ChildProcess::start([folder, withoutUnnamedFiles] {
            if (withoutUnnamedFiles) os::injectFault(os::FAULT_UNNAMED_FILE, 1000000);
            for (int save = 0; save < 300; ++save) {
                os::TempFile file;
                if (os::createTempFile(folder, TEMP_PREFIX, file) != os::OK) return 2;
                if (os::writeAll(file, FIRST_HALF.data(), FIRST_HALF.size()) != os::OK) return 3;
                if (os::commitTempFile(file, folder + CascadeDocument::FILE_NAME) != os::OK) return 6;
            }
            return 0;
        }));
    for (ChildProcess& writer : writers) EXPECT_EQ(0, writer.wait()) << "6: a sweep took a file being written";
    sweeping.store(false);
    sweeper.join();
}

// Both ways of making the held file give the file a save needs: its owner's
// alone until it is granted, the folder's group where the folder hands its
// group on (setgid, as a store shared by a group has it), and the store
// file's mode for every account once renamed into place.
TEST_F(TempFileSweepTest, BothWaysOfMakingTheFileGiveItTheModeAndGroupASaveNeeds)
{
    const std::string folder = storeFolderMade();
    const bool root = tarn::test::isRoot();
    const unsigned folderGroup = 65534;
    if (root) {
        ASSERT_EQ(0, ::chown(folder.c_str(), static_cast<uid_t>(-1), folderGroup));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 02770));
    }
    for (const bool withoutUnnamedFiles : {false, true}) {
        SCOPED_TRACE(withoutUnnamedFiles ? "named under the folder's lock" : "made unnamed, then linked");
        if (withoutUnnamedFiles) os::injectFault(os::FAULT_UNNAMED_FILE, 1);
        os::TempFile file;
        ASSERT_EQ(os::OK, os::createTempFile(folder, TEMP_PREFIX, file));
        struct stat made {};
        ASSERT_EQ(0, ::stat(file.path.c_str(), &made));
        EXPECT_EQ(0600u, made.st_mode & 07777);
        EXPECT_EQ(::geteuid(), made.st_uid);
        if (root) {
            EXPECT_EQ(folderGroup, made.st_gid) << "the folder's group is not handed on";
        }
        ASSERT_EQ(os::OK, os::writeAll(file, FIRST_HALF.data(), FIRST_HALF.size()));
        ASSERT_EQ(os::OK, os::grantEveryoneAccess(file));
        ASSERT_EQ(os::OK, os::syncFile(file));
        ASSERT_EQ(os::OK, os::commitTempFile(file, storeFile()));
        EXPECT_EQ(0666, os::filePermissions(storeFile()));
        EXPECT_EQ(FIRST_HALF, readFile(storeFile()));
    }
    EXPECT_TRUE(allTemporaryFiles(folder).empty());
}

// What the sweep's call removes: what no writer holds under the name, a
// closed file, a link (not its target) or a FIFO (without waiting on it);
// never a file its writer holds.
TEST_F(TempFileSweepTest, WhatNoWriterHoldsIsRemovedAndNothingElse)
{
    const std::string folder = storeFolderMade();
    tarn::test::TempFolder elsewhere;
    const std::string victim = elsewhere.path() + "victim";
    writeFile(victim, "not to be touched");
    struct Case {
        const char* name;
        std::function<std::string()> plant;
        bool removed;
    };
    os::TempFile open;
    const Case cases[] = {
        {"a file its writer closed", [&] {
             os::TempFile closed;
             EXPECT_EQ(os::OK, os::createTempFile(folder, TEMP_PREFIX, closed));
             os::closeFile(closed);
             return closed.path;
         }, true},
        {"a file its writer holds", [&] {
             EXPECT_EQ(os::OK, os::createTempFile(folder, TEMP_PREFIX, open));
             return open.path;
         }, false},
        {"a link to a file elsewhere", [&] {
             const std::string link = folder + TEMP_PREFIX + "90000002-alink";
             fs::create_symlink(victim, link);
             return link;
         }, true},
        {"a FIFO, which must not make the sweep wait", [&] {
             const std::string fifo = folder + TEMP_PREFIX + "90000003-afifo";
             EXPECT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
             return fifo;
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.plant();
        EXPECT_EQ(c.removed, os::removeTempFileIfLeft(path, 90000001));
        EXPECT_EQ(!c.removed, os::pathExists(path));
    }
    EXPECT_EQ("not to be touched", readFile(victim));
    os::closeFile(open);
}

#endif

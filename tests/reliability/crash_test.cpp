// Crashes: a child process changes the store step by step, through the
// engine and through the exported functions, and is killed at a random
// moment (POSIX: SIGKILL; Windows: TerminateProcess), again and again. The child notes each step in a log only
// after the call returned. After every kill:
//   - the store file opens and parses (never a torn write: status 4 or 6),
//   - it holds exactly the steps the child reported, or those and the one
//     that was under way (it had completed, its report had not),
//   - the next process gets "CascadeMutex" at once (tryLock succeeds).
//
// Size: TARN_CRASH_KILLS (default 200).
#include "reliability_support.h"

#include <os/os.h>

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>
#include <tarnutil/tarn_mutex.h>
#include <tarnutil/timer_seam.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using tarn::test::ChildProcess;

namespace {

const char* const STORE_USER = "crash";

// The date of an engine borrow made by a step: a local time in 2040.
struct tm borrowDate(long long step)
{
    struct tm date {};
    date.tm_year = 2040 - 1900;
    date.tm_mday = 1;
    date.tm_sec = static_cast<int>(step % 100000);
    date.tm_isdst = -1;
    return date;
}

std::string engineExpiry(long long step)
{
    struct tm date = borrowDate(step);
    return std::to_string(static_cast<long long>(std::mktime(&date)));
}

// What the store holds, in the form reliability_support.h reads it: the
// engine's entries of the calling account, and the entries that the
// exported functions keep for STORE_USER.
struct StoreState {
    std::map<std::string, std::string> engineCheckouts, engineBorrows, storeCheckouts, storeBorrows;
    bool operator==(const StoreState& other) const
    {
        return engineCheckouts == other.engineCheckouts && engineBorrows == other.engineBorrows &&
               storeCheckouts == other.storeCheckouts && storeBorrows == other.storeBorrows;
    }
};

std::string describe(const std::map<std::string, std::string>& entries)
{
    std::string out;
    for (const auto& entry : entries) out += "[" + entry.first + ": " + entry.second + "] ";
    return out;
}

std::string describe(const StoreState& state)
{
    return "engine checkouts " + describe(state.engineCheckouts) + "\nengine borrows " + describe(state.engineBorrows) +
           "\nstore checkouts " + describe(state.storeCheckouts) + "\nstore borrows " + describe(state.storeBorrows);
}

StoreState readStore(const std::string& me)
{
    StoreState state;
    state.engineCheckouts = tarn::test::storedCheckouts(me);
    state.engineBorrows = tarn::test::storedBorrows(me);
    state.storeCheckouts = tarn::test::storedCheckouts(STORE_USER);
    state.storeBorrows = tarn::test::storedBorrows(STORE_USER);
    return state;
}

// The steps, each one store change: five kinds in turn, two of them
// alternating between two forms, so that the store stays small however many
// steps run.
//   0  engine: check E:1 out
//   1  exported: borrow b<k> until the step's number / engine: borrow e
//   2  engine: check E:1 in
//   3  exported: set checkout c to the step's number / remove it
//   4  engine: clean-up of the checkouts of ended processes
tarnCASCADESTATUS runStep(CTarnCascadeUtil& util, long long step)
{
    const bool firstForm = (step / 5) % 2 == 0;
    const TStr number = TStr(std::to_string(step));
    switch (step % 5) {
    case 0:
        return util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1");
    case 1:
        if (firstForm) return tarncascadeSetBorrowInfo(TStr("b" + std::to_string((step / 10) % 4)), STORE_USER, number);
        else {
            struct tm date = borrowDate(step);
            return util.UpdateBorrowedTable(REQUEST_BORROW, "e", &date);
        }
    case 2:
        return util.UpdateCheckoutsTable(REQUEST_CHECKIN, "E", "1");
    case 3:
        if (firstForm) return tarncascadeSetCheckoutInfo("c", STORE_USER, number, number);
        return tarnCascadeRemoveCheckoutInfo(STORE_USER, "c", "", "0");
    default:
        return util.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", "");
    }
}

// The same steps on a model of the store. `pid` is the process that ran the
// step; every process that ran an earlier step has ended.
class StoreModel {
public:
    void apply(long long step, const std::string& pid)
    {
        const bool firstForm = (step / 5) % 2 == 0;
        switch (step % 5) {
        case 0:
            mCount += 1;
            mIds.push_back(pid);
            break;
        case 1:
            if (firstForm) mState.storeBorrows["b" + std::to_string((step / 10) % 4)] = std::to_string(step);
            else mState.engineBorrows["e"] = engineExpiry(step);
            break;
        case 2:
            if (mCount > 0) {
                // Every id of the process goes, the count drops by one.
                mIds.erase(std::remove(mIds.begin(), mIds.end(), pid), mIds.end());
                if (--mCount <= 0) clearKey();
            }
            break;
        case 3:
            if (firstForm) {
                auto entry = mStoreIds.find("c");
                mStoreIds["c"] = entry == mStoreIds.end() ? std::to_string(step) : entry->second + ";" + std::to_string(step);
                mStoreCounts["c"] = std::to_string(step);
            } else {
                mStoreIds.erase("c");
                mStoreCounts.erase("c");
            }
            break;
        default: {
            // The ids of ended processes go, one count each.
            const auto ended = std::count_if(mIds.begin(), mIds.end(), [&](const std::string& id) { return id != pid; });
            mIds.erase(std::remove_if(mIds.begin(), mIds.end(), [&](const std::string& id) { return id != pid; }),
                       mIds.end());
            mCount -= static_cast<int>(ended);
            if (mCount <= 0) clearKey();
            break;
        }
        }
    }

    StoreState state() const
    {
        StoreState state = mState;
        if (mCount > 0) {
            std::string ids;
            for (const std::string& id : mIds) ids += (ids.empty() ? "" : ":") + id;
            state.engineCheckouts["E:1"] = std::to_string(mCount) + " " + tarn::test::sortedIds(ids);
        }
        for (const auto& entry : mStoreIds)
            state.storeCheckouts[entry.first] = mStoreCounts.at(entry.first) + " " + tarn::test::sortedIds(entry.second);
        return state;
    }

private:
    void clearKey()
    {
        mCount = 0;
        mIds.clear();
    }

    StoreState mState;
    int mCount = 0;
    std::vector<std::string> mIds;
    std::map<std::string, std::string> mStoreIds, mStoreCounts;
};

// The killed writer: runs the steps from the first one given on, noting
// each one in the log at the path given after it has returned, until it is
// killed. Arguments: the first step, the log's path.
TARN_CHILD_ROLE(writeStepsUntilKilled)
{
    if (arguments.size() != 2) return 91;
    const long long first = std::stoll(arguments[0]);
    // Nothing but the steps changes the store: the clean-up timer never fires.
    tarn::seam::setTimerUnitMs(100000000);
    tarn::test::CompletionLog log(arguments[1]);
    CTarnCascadeUtil util;
    for (long long step = first; step < first + 100000; ++step) {
        const tarnCASCADESTATUS status = runStep(util, step);
        if (status != CASCADE_SUCCESS) return 100 + status;
        if (!log.append(step)) return 90;
    }
    return tarn::test::sleepUntilKilled();
}

TARN_CHILD_ROLE(waitToBeKilled)
{
    (void)arguments;
    return tarn::test::sleepUntilKilled();
}

// A writer under way: holds a temporary file of the store's in the folder
// (the first argument) as a save does, until it is killed.
TARN_CHILD_ROLE(holdATemporaryFileUntilKilled)
{
    if (arguments.size() != 1) return 91;
    tarn::os::TempFile file;
    if (tarn::os::createTempFile(arguments[0], ".CascadeInfo.cas.", file) != tarn::os::OK) return 92;
    return tarn::test::sleepUntilKilled();
}

class Crash : public tarn::test::TempStoreTest {};

} // namespace

TEST_F(Crash, KilledAtRandomMomentsTheStoreKeepsEveryReportedChangeAndNothingTorn)
{
    const int kills = tarn::test::sizeFromEnvironment("TARN_CRASH_KILLS", 200);
    const std::string me = tarn::test::currentAccount();
    const std::string logPath = storeFolder() + "completed.log";
    std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
    // The delay before the kill: from at once to several steps in.
    std::uniform_int_distribution<int> delayMicroseconds(0, 8000);

    StoreModel committed;
    long long next = 0;
    int inFlightCompleted = 0;
    int killedInASave = 0;
    for (int kill = 0; kill < kills; ++kill) {
        std::remove(logPath.c_str());
        const long long first = next;
        ChildProcess child = ChildProcess::start("writeStepsUntilKilled", {std::to_string(first), logPath});
        const std::string pid = std::to_string(child.pid());
#if defined(_WIN32)
        // A new process takes Windows far longer to start than a fork takes
        // POSIX: the delay counts from the moment the child opened its log,
        // just before its first step, or the kills would mostly hit its start.
        tarn::test::waitUntil([&] { return fileExists(logPath) || !child.running(); });
#endif
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        child.kill(9);
        ASSERT_EQ(128 + 9, child.wait()) << "the child ended by itself at kill " << kill;

        const std::vector<long long> reported = tarn::test::CompletionLog::read(logPath);
        for (std::size_t i = 0; i < reported.size(); ++i) ASSERT_EQ(first + static_cast<long long>(i), reported[i]);
        const long long done = first + static_cast<long long>(reported.size());

        // The lock of the killed child is gone with it.
        {
            TarnMutex mutex;
            ASSERT_TRUE(mutex.open("CascadeMutex"));
            ASSERT_TRUE(mutex.tryLock()) << "the mutex is still held after kill " << kill;
        }
        const tarnCASCADESTATUS status = tarn::test::storeFileStatus();
        ASSERT_TRUE(status == CASCADE_SUCCESS || (status == CASCADE_FILE_UNAVAILABLE && done == 0))
            << "status " << status << " after kill " << kill;

        StoreModel reportedModel = committed;
        for (long long step = first; step < done; ++step) reportedModel.apply(step, pid);
        StoreModel oneMore = reportedModel;
        oneMore.apply(done, pid);
        const StoreState actual = readStore(me);
        if (actual == reportedModel.state()) {
            committed = reportedModel;
            next = done;
        } else if (actual == oneMore.state()) {
            committed = oneMore;
            next = done + 1;
            ++inFlightCompleted;
        } else {
            FAIL() << "after kill " << kill << " with steps " << first << " to " << done - 1
                   << " reported, the store holds\n"
                   << describe(actual) << "\nexpected\n"
                   << describe(reportedModel.state()) << "\nor\n"
                   << describe(oneMore.state());
        }
        // A temporary file of the killed child's: it was killed inside a save.
        for (const std::string& name : tarn::test::temporaryFilesIn(storeFolder()))
            if (name.find("." + pid + "-") != std::string::npos) ++killedInASave;
    }
    std::printf("crash: %d kills survived, %lld steps completed, %d kills after a change was made and before it "
                "was reported, %d kills inside a save\n",
                kills, next, inFlightCompleted, killedInASave);
    // What killed writers left behind goes with the next save.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("last", STORE_USER, "1"));
    EXPECT_EQ(std::vector<std::string>(), tarn::test::temporaryFilesIn(storeFolder()));
}

// A save removes the temporary files of writers that have ended, and only
// those: not a running writer's, nor names the store does not give.
TEST_F(Crash, ASaveRemovesTheTemporaryFilesOfEndedWritersOnly)
{
    ChildProcess running = ChildProcess::start("holdATemporaryFileUntilKilled", {storeFolder()});
    const std::string prefix = storeFolder() + ".CascadeInfo.cas.";
    const std::string mark = "." + std::to_string(running.pid()) + "-";
    std::string writing;
    ASSERT_TRUE(tarn::test::waitUntil([&] {
        for (const std::string& name : tarn::test::temporaryFilesIn(storeFolder()))
            if (name.find(mark) != std::string::npos) writing = storeFolder() + name;
        return !writing.empty();
    })) << "the writer made no temporary file";
    const std::string ended = prefix + "90000001-abcdefghijkl";
    const std::vector<std::string> planted = {prefix + "link", prefix + "-abc", prefix + "123",
                                              storeFolder() + "CascadeInfo.cas.90000001-abc"};
    writeFile(ended, "left by a killed writer");
    for (const std::string& path : planted) writeFile(path, "kept");
    std::vector<std::string> kept = planted;
    kept.push_back(writing);

    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", STORE_USER, "1"));
    EXPECT_FALSE(fileExists(ended));
    for (const std::string& path : kept) EXPECT_TRUE(fileExists(path)) << path;
    running.kill(9);
    running.wait();
}

// A symbolic link under an ended writer's name, to nothing, goes as well.
TEST_F(Crash, ASaveRemovesALinkLeftUnderAnEndedWritersName)
{
    const std::string link = storeFolder() + ".CascadeInfo.cas.90000002-link";
    std::string error;
    ASSERT_TRUE(tarn::test::makeSymbolicLink(storeFolder() + "nonexistent", link, error)) << error;

    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", STORE_USER, "1"));
    EXPECT_FALSE(tarn::os::pathExists(link));
}

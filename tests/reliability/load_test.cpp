// Load: many processes of several accounts, each with several threads, check
// features out and in, borrow and return them through CTarnCascadeUtil on one
// store while every process's clean-up timer fires. Afterwards the store
// holds exactly what the rounds imply, and the clean-up has dropped the
// entries of ended processes and passed dates that were there before.
//
// Other accounts take part only on POSIX, run as root (childAccounts()); on
// Windows, as without root, every process runs as the calling account.
//
// Sizes: TARN_STRESS_PROCESSES (default 16), TARN_STRESS_THREADS (2),
// TARN_STRESS_ROUNDS (8). The rate of updates is printed, not asserted.
#include "reliability_support.h"

#include <os/os.h>

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>
#include <tarnutil/timer_seam.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tarn::test::ChildProcess;

namespace {

// A local date in 2040 plus `seconds`, as the engine takes it.
struct tm dateIn2040(int seconds)
{
    struct tm date {};
    date.tm_year = 2040 - 1900;
    date.tm_mon = 0;
    date.tm_mday = 1;
    date.tm_sec = seconds;
    date.tm_isdst = -1;
    return date;
}

std::string expiryText(int seconds)
{
    struct tm date = dateIn2040(seconds);
    return std::to_string(static_cast<long long>(std::mktime(&date)));
}

std::string key(int thread) { return "K" + std::to_string(thread); }
std::string dated(int thread) { return "F" + std::to_string(thread); }
std::string returned(int child, int thread) { return "R" + std::to_string(child) + "-" + std::to_string(thread); }

// Updates one thread makes in `rounds` rounds: checkout, two borrows and a
// return every round, a check-in in every round but the last.
int updatesPerThread(int rounds) { return 5 * rounds - 1; }

// One thread's rounds. In the last round the checkout stays and the dated
// borrow keeps its last date; the other borrow is always returned.
int runRounds(CTarnCascadeUtil& util, int child, int thread, int rounds)
{
    int failures = 0;
    const TStr name = TStr(key(thread));
    for (int round = 0; round < rounds; ++round) {
        struct tm date = dateIn2040(round);
        failures += util.UpdateCheckoutsTable(REQUEST_CHECKOUT, name, "1") != CASCADE_SUCCESS;
        failures += util.UpdateBorrowedTable(REQUEST_BORROW, TStr(dated(thread)), &date) != CASCADE_SUCCESS;
        failures += util.UpdateBorrowedTable(REQUEST_BORROW, TStr(returned(child, thread)), &date) != CASCADE_SUCCESS;
        TStr candidates;
        failures += util.GenerateCandidates(REQUEST_CANDIDATES, name, "1", name + ":1;Q:1", candidates) != CASCADE_SUCCESS;
        failures += candidates.find(name + ":1") < 0;
        failures += util.UpdateBorrowedTable(REQUEST_RETURN, TStr(returned(child, thread)), nullptr) != CASCADE_SUCCESS;
        if (round + 1 < rounds)
            failures += util.UpdateCheckoutsTable(REQUEST_CHECKIN, name, "1") != CASCADE_SUCCESS;
    }
    return failures;
}

// One process of the load: `threads` threads run their rounds while the
// clean-up timer fires; then it notes its failing calls in the file
// "done-<child>" of the folder and waits to be killed, so that its checkouts
// stay while the parent reads the store.
int runLoadProcess(int child, int threads, int rounds, const std::string& folder)
{
    // The clean-up timer fires every 120 ms.
    tarn::seam::setTimerUnitMs(1);
    std::atomic<int> failures{0};
    CTarnCascadeUtil shared;
    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread) {
        workers.emplace_back([&, thread] {
            // Thread 0 works on the object the others share the containers
            // with; the others on their own.
            std::unique_ptr<CTarnCascadeUtil> own(thread ? new CTarnCascadeUtil() : nullptr);
            failures += runRounds(own ? *own : shared, child, thread, rounds);
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::ofstream(folder + "done-" + std::to_string(child)) << failures.load();
    return tarn::test::sleepUntilKilled(300000);
}

// Arguments: the child's number, threads, rounds, the store folder.
TARN_CHILD_ROLE(loadProcess)
{
    if (arguments.size() != 4) return 91;
    return runLoadProcess(std::stoi(arguments[0]), std::stoi(arguments[1]), std::stoi(arguments[2]), arguments[3]);
}

// One change, by a process of its own.
TARN_CHILD_ROLE(saveOnce)
{
    return tarncascadeSetBorrowInfo("after", "load", "1");
}

class Load : public tarn::test::TempStoreTest {};

} // namespace

TEST_F(Load, ProcessesOfSeveralAccountsLoseNoUpdateWhileTheCleanupRuns)
{
    const int processes = tarn::test::sizeFromEnvironment("TARN_STRESS_PROCESSES", 16);
    const int threads = tarn::test::sizeFromEnvironment("TARN_STRESS_THREADS", 2);
    const int rounds = tarn::test::sizeFromEnvironment("TARN_STRESS_ROUNDS", 8);
    std::vector<std::string> accounts = tarn::test::childAccounts();
    if (accounts.size() > static_cast<std::size_t>(processes)) accounts.resize(processes);
    // The library makes missing folders with mode 0770: one of 0777, made
    // here, lets every account work in it.
    const std::string folder = tarn::test::makeSharedFolder(storeFolder(), "shared");
    tarn::test::StoreLocation location(folder);

    // Entries that the clean-up must drop: a checkout of an ended process
    // and a borrow whose date has passed, for every account.
    for (const std::string& account : accounts) {
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Z:1", TStr(account), "90000001", "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("old", TStr(account), "1000"));
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<ChildProcess> children;
    std::map<std::string, std::vector<std::string>> pidsOf;
    for (int child = 0; child < processes; ++child) {
        const std::string& account = accounts[child % accounts.size()];
        const std::vector<std::string> roleArguments = {std::to_string(child), std::to_string(threads),
                                                        std::to_string(rounds), folder};
#if !defined(_WIN32)
        // A child of another account switches to it in the fork, which only the closure form does.
        if (account != tarn::test::currentAccount())
            children.push_back(ChildProcess::start([=] { return runLoadProcess(child, threads, rounds, folder); }, account));
        else
#endif
            children.push_back(ChildProcess::start("loadProcess", roleArguments));
        pidsOf[account].push_back(std::to_string(children.back().pid()));
    }

    for (int child = 0; child < processes; ++child) {
        const std::string done = folder + "done-" + std::to_string(child);
        ASSERT_TRUE(tarn::test::waitUntil([&] { return !readFile(done).empty() || !children[child].running(); },
                                          600000))
            << "child " << child;
        ASSERT_EQ("0", readFile(done)) << "child " << child << " had failing calls or ended early";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long updates = static_cast<long long>(processes) * threads * updatesPerThread(rounds);
    std::printf("load: %d processes x %d threads x %d rounds, %zu accounts: %lld updates in %.2f s, %.1f updates/s\n",
                processes, threads, rounds, accounts.size(), updates, seconds, updates / seconds);
    RecordProperty("updates_per_second", static_cast<int>(updates / seconds));

    for (const std::string& account : accounts) {
        SCOPED_TRACE(account);
        std::vector<std::string> pids = pidsOf[account];
        std::string ids;
        for (const std::string& pid : pids) ids += (ids.empty() ? "" : ":") + pid;
        std::map<std::string, std::string> checkouts, borrows;
        for (int thread = 0; thread < threads; ++thread) {
            checkouts[key(thread) + ":1"] = std::to_string(pids.size()) + " " + tarn::test::sortedIds(ids);
            borrows[dated(thread)] = expiryText(rounds - 1);
        }
        // The clean-up timers of the account's processes drop the stale entries.
        EXPECT_TRUE(tarn::test::waitUntil([&] { return tarn::test::storedCheckouts(account).count("Z:1") == 0; }));
        EXPECT_TRUE(tarn::test::waitUntil([&] { return tarn::test::storedBorrows(account).count("old") == 0; }));
        EXPECT_EQ(checkouts, tarn::test::storedCheckouts(account));
        EXPECT_EQ(borrows, tarn::test::storedBorrows(account));
    }
    EXPECT_EQ(CASCADE_SUCCESS, tarn::test::storeFileStatus());

    // Killed, a child may leave the temporary file of a save under way: the
    // first save of a process started after it removes it. (This process has
    // saved into the folder already, and sweeps it again only a minute later.)
    for (ChildProcess& child : children) {
        child.kill(9);
        child.wait();
    }
    ChildProcess later = ChildProcess::start("saveOnce");
    ASSERT_EQ(CASCADE_SUCCESS, later.wait());
    EXPECT_EQ(std::vector<std::string>(), tarn::test::temporaryFilesIn(folder));
}

// The checkouts table: checkouts and check-ins of several processes, what the
// store holds afterwards, the empty-store statuses, load failures, and the
// write-back in one store cycle.
#include "engine_fixture.h"
#include "support/case_name.h"

#include <tarncascade/store_api.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <climits>
#include <functional>
#include <string>
#include <vector>

using tarn::test::CaseName;
using tarn::test::EngineTest;
using tarn::test::ENDED_PID_A;
using tarn::test::ENDED_PID_B;

namespace {

typedef CTarnCascadeUtilTestAccess Access;

struct Step {
    unsigned long pid;
    RequestType type;
    const char* feature;
    const char* version;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    // The user's stored checkouts afterwards ("feature count ids" | ...), empty for none.
    const char* stored;
};

const RequestType CO = REQUEST_CHECKOUT;
const RequestType CI = REQUEST_CHECKIN;

std::vector<SequenceCase> sequenceCases()
{
    return {
        {"FirstCheckout", {{100, CO, "A", "1.0"}}, "A:1.0 1 100"},
        {"SecondProcess", {{100, CO, "A", "1.0"}, {200, CO, "A", "1.0"}}, "A:1.0 2 100:200"},
        {"SameProcessAgain", {{100, CO, "A", "1.0"}, {200, CO, "A", "1.0"}, {100, CO, "A", "1.0"}},
         "A:1.0 3 100:200:100"},
        // A check-in removes every id of the process and the count by one.
        {"CheckInDropsAllIds",
         {{100, CO, "A", "1.0"}, {200, CO, "A", "1.0"}, {100, CO, "A", "1.0"}, {100, CI, "A", "1.0"}},
         "A:1.0 2 200"},
        {"CountOutlivesIds", {{100, CO, "A", "1.0"}, {100, CO, "A", "1.0"}, {100, CI, "A", "1.0"}}, "A:1.0 1 "},
        // A checkout after the ids went starts with the separator.
        {"CheckoutAfterIds",
         {{100, CO, "A", "1.0"}, {100, CO, "A", "1.0"}, {100, CI, "A", "1.0"}, {200, CO, "A", "1.0"}},
         "A:1.0 2 :200"},
        {"CheckInToZero", {{100, CO, "A", "1"}, {100, CO, "B", "1"}, {100, CI, "A", "1"}}, "B:1 1 100"},
        {"LastKeyRemovesAll", {{100, CO, "A", "1"}, {100, CI, "A", "1"}}, ""},
        {"CheckInOfOtherKey", {{100, CO, "A", "1"}, {100, CI, "B", "1"}}, "A:1 1 100"},
        {"CheckInByOtherPid", {{100, CO, "A", "1"}, {200, CI, "A", "1"}}, ""},
        {"EmptyVersion", {{100, CO, "A", ""}, {200, CO, "A", ""}}, "A 2 100:200"},
        // Versions are separate keys, in the order of their first checkouts.
        {"SeparateVersions",
         {{100, CO, "B", "2"}, {100, CO, "A", "1"}, {100, CO, "B", ""}, {100, CO, "A", "1"}},
         "B:2 1 100 | A:1 2 100:100 | B 1 100"},
        // A request type for borrows treats the key as the clean-up does.
        {"BorrowRequestType",
         {{ENDED_PID_A, CO, "A", "1"}, {ENDED_PID_A, CO, "B", "1"}, {100, REQUEST_BORROW, "A", "1"}},
         "B:1 1 90000001"},
    };
}

class CheckoutsTable : public EngineTest {};

class CheckoutSequence : public EngineTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CheckoutSequence, StoreAndTableHoldWhatTheStepsImply)
{
    CTarnCascadeUtil util;
    for (const Step& step : GetParam().steps) {
        Access::setProcessId(step.pid);
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(step.type, step.feature, step.version));
    }
    EXPECT_EQ(GetParam().stored, storedCheckouts(me()));
    EXPECT_EQ(GetParam().stored, tableCheckouts());
}

INSTANTIATE_TEST_SUITE_P(Steps, CheckoutSequence, ::testing::ValuesIn(sequenceCases()), CaseName());

TEST_F(CheckoutsTable, LastKeyLeavesNoEntryInTheTable)
{
    CTarnCascadeUtil util;
    Access::setProcessId(100);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    ASSERT_EQ(1u, Access::checkoutsTable().size());
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CI, "A", "1"));
    EXPECT_TRUE(Access::checkoutsTable().empty());
    tarnCASCADESTATUS status;
    EXPECT_EQ("", storedCheckouts(me(), &status));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, status);
}

TEST_F(CheckoutsTable, OtherUsersRecordsAreLeftAlone)
{
    storeCheckout("someone-else", "A:1", "7", 1);
    storeBorrow(me(), "B", "4000000000");
    CTarnCascadeUtil util;
    Access::setProcessId(100);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CI, "A", "1"));
    EXPECT_EQ("A:1 1 7", storedCheckouts("someone-else"));
    EXPECT_EQ("B 4000000000", storedBorrows(me()));
}

TEST_F(CheckoutsTable, RecordsWithoutAPositiveCountAreDroppedAtTheNextUpdate)
{
    storeCheckout(me(), "Z", "5", 0);
    storeCheckout(me(), "Y", "6", -2);
    storeCheckout(me(), "A", "7", 1);
    CTarnCascadeUtil util;
    Access::setProcessId(100);
    ASSERT_EQ(CASCADE_SUCCESS, Access::loadCheckoutsTable(util));
    EXPECT_EQ("A 1 7", tableCheckouts());
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "B", ""));
    EXPECT_EQ("A 1 7 | B 1 100", storedCheckouts(me()));
}

// A store that fails the integrity check is deleted by the store and counts
// as empty: the checkout starts a new file holding only the new key.
TEST_F(CheckoutsTable, StoreFailingTheIntegrityCheckCountsAsEmpty)
{
    writeForeignStore();
    CTarnCascadeUtil util;
    Access::setProcessId(100);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    EXPECT_EQ("A:1 1 100", storedCheckouts(me()));
}

TEST_F(CheckoutsTable, LoadFailureIsReturnedAndNothingIsWritten)
{
    // A user element without its checkout list.
    writeStoreDocument("<USERS><USER ID=\"" + me().str() + "\"><BORROWLICENSES/></USER></USERS>");
    const std::string before = readFile(storeFile());
    CTarnCascadeUtil util;
    EXPECT_EQ(CASCADE_NO_CHECKOUT_LIST, util.UpdateCheckoutsTable(CO, "A", "1"));
    EXPECT_EQ(before, readFile(storeFile()));
    EXPECT_TRUE(Access::checkoutsTable().empty());
}

// The user's records are written back in one store cycle: a write that fails
// leaves every stored record as it was, instead of losing the records after
// the failing one or doubling the ids of those before it.
TEST_F(CheckoutsTable, FailedWriteBackLeavesTheStoreAsItWas)
{
    CTarnCascadeUtil util;
    for (unsigned long pid : {100ul, 200ul}) {
        Access::setProcessId(pid);
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "B", "1"));
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "C", "1"));
    }
    const std::string before = readFile(storeFile());

    tarn::os::injectFault(tarn::os::FAULT_WRITE, 1);
    EXPECT_NE(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "D", "1"));
    tarn::os::clearFaults();

    EXPECT_EQ(before, readFile(storeFile()));
    EXPECT_EQ("A:1 2 100:200 | B:1 2 100:200 | C:1 2 100:200", storedCheckouts(me()));
}

// An account name the engine cannot have would be an empty user, which the
// store never finds: every write would add another user element.
TEST_F(CheckoutsTable, UnknownAccountChangesNothing)
{
    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    const std::string before = readFile(storeFile());

    const std::u16string tooLong(Access::maxUserNameLength(), u'x');
    const std::u16string empty;
    for (const std::u16string* name : {&tooLong, &empty}) {
        Access::setAccountName(name);
        for (RequestType type : {CO, CI, REQUEST_CLEANUP_CHECKOUTS})
            EXPECT_EQ(CASCADE_USER_NOT_FOUND, util.UpdateCheckoutsTable(type, "A", "1"));
    }
    EXPECT_EQ(before, readFile(storeFile()));
}

TEST_F(CheckoutsTable, UnknownAccountOnAnEmptyMachineCreatesNoFile)
{
    const std::u16string empty;
    Access::setAccountName(&empty);
    CTarnCascadeUtil util;
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, util.UpdateCheckoutsTable(CO, "A", "1"));
    EXPECT_FALSE(fileExists(storeFile()));
}

TEST_F(CheckoutsTable, ClearUserRemovesOnlyThatUsersCheckouts)
{
    storeCheckout(me(), "A", "1", 1);
    storeCheckout("someone-else", "A", "2", 1);
    storeBorrow(me(), "B", "4000000000");
    CTarnCascadeUtil util;
    Access::clearUserCheckoutsTable(util, me());
    tarnCASCADESTATUS status;
    EXPECT_EQ("", storedCheckouts(me(), &status));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, status);
    EXPECT_EQ("A 1 2", storedCheckouts("someone-else"));
    EXPECT_EQ("B 4000000000", storedBorrows(me()));
}

// ---- the clean-up of ended processes ----------------------------------------

TEST_F(CheckoutsTable, CleanupDropsEndedProcessesOneCountEach)
{
    CTarnCascadeUtil util;
    const unsigned long alive = myPid();
    Access::setProcessId(ENDED_PID_A);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "B", "1"));
    Access::setProcessId(alive);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "A", "1"));
    Access::setProcessId(ENDED_PID_B);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "B", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(CO, "C", "1"));

    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""));
    EXPECT_EQ("A:1 1 " + text(alive).str(), storedCheckouts(me()));
}

struct ListCase {
    const char* name;
    const char* list;
    const char* pid;
    const char* expected;
};

class RemovePid : public EngineTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(RemovePid, RemovesEveryOccurrenceKeepingTheOrder)
{
    CTarnCascadeUtil util;
    EXPECT_EQ(GetParam().expected, Access::removePID(util, GetParam().list, GetParam().pid).str());
}

INSTANTIATE_TEST_SUITE_P(Lists, RemovePid,
                         ::testing::Values(ListCase{"EveryOccurrence", "100:200:100", "100", "200"},
                                           ListCase{"InTheMiddle", "100:200:300", "200", "100:300"},
                                           ListCase{"TheOnlyId", "100", "100", ""},
                                           ListCase{"Absent", "100", "200", "100"},
                                           ListCase{"EmptyList", "", "100", ""},
                                           ListCase{"EmptyFirstItem", ":200", "100", ":200"},
                                           ListCase{"EmptyLastItem", "100:", "200", "100"},
                                           ListCase{"LongerIdKept", "1000:100", "100", "1000"}),
                         CaseName());

// A count at an end of int's range, set through the store functions, then
// one engine request by process 100 (whose id is not in the list): the count
// never wraps, so the key is neither lost at the next load nor kept for ever.
struct CountLimitCase {
    const char* name;
    const char* storedCount;
    RequestType type;
    const char* stored;   // the key's record afterwards, empty for none
};

class CountLimit : public EngineTest, public ::testing::WithParamInterface<CountLimitCase> {};

TEST_P(CountLimit, CountNeverWraps)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", me(), "7", GetParam().storedCount));
    CTarnCascadeUtil util;
    Access::setProcessId(100);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(GetParam().type, "A", "1"));
    EXPECT_EQ(GetParam().stored, storedCheckouts(me()));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CountLimit,
    ::testing::Values(CountLimitCase{"CheckoutAtTheHighestCountKeepsIt", "2147483647", CO, "A:1 2147483647 7:100"},
                      CountLimitCase{"CheckInAtTheHighestCountLowersIt", "2147483647", CI, "A:1 2147483646 7"},
                      // A count of 0 or less is not loaded, and the update's save drops it.
                      CountLimitCase{"CheckInAtTheLowestCountDropsIt", "-2147483648", CI, ""},
                      CountLimitCase{"CheckoutAtTheLowestCountStartsAfresh", "-2147483648", CO, "A:1 1 100"}),
    CaseName());

TEST_F(CheckoutsTable, CheckProcessListKeepsRunningIdsAndCountsTheOthers)
{
    CTarnCascadeUtil util;
    const std::string alive = text(myPid()).str();
    struct Case {
        std::string list;
        int count;
        std::string expectedList;
        int expectedCount;
    };
    const Case cases[] = {
        {alive + ":90000001", 2, alive, 1},
        {"90000001:90000002", 2, "", 0},
        {":" + alive, 2, alive, 1},             // the empty id of a check-in's leftover counts as ended
        {"abc:" + alive + ":-5:0", 4, alive, 1},  // text that is not a running pid
        {alive + ":" + alive, 1, alive + ":" + alive, 1},
        {"", 3, "", 3},
        {"90000001:90000002", INT_MIN + 1, "", INT_MIN},  // the count stops at the end of its range
        // A check-in from a process that holds no id left the count below the
        // ids: the ended ones go, and the count stops at the running ids.
        {alive + ":90000001", 1, alive, 1},
        {alive + ":90000001:90000002", 1, alive, 1},
        {alive + ":" + alive + ":90000001", 2, alive + ":" + alive, 2},
        {alive + ":" + alive + ":90000001", 1, alive + ":" + alive, 1},  // never above what it was
    };
    for (const Case& c : cases) {
        TStr list = c.list;
        int count = c.count;
        Access::checkProcessList(util, count, list);
        EXPECT_EQ(c.expectedList, list.str()) << c.list;
        EXPECT_EQ(c.expectedCount, count) << c.list;
    }
}

// ---- the store as the updates find it ---------------------------------------------

// A store that cannot be read or opened lists as empty, so an update with
// nothing to write (a check-in of a key not held, a clean-up) succeeds; one
// with a record to write reports the store's status; a return finds nothing
// borrowed. None writes over the file.
TEST_F(CheckoutsTable, UpdatesOnAStoreThatCannotBeReadOrOpenedWriteNothing)
{
    struct State {
        const char* name;
        tarnCASCADESTATUS status;
        std::function<void()> prepare;   // on a valid store
    };
    const State states[] = {
        {"malformed ciphertext", CASCADE_OPEN_ERROR,
         [this] {
             const std::string valid = readFile(storeFile());
             writeStoreBytes(valid.substr(0, valid.size() - 1));
         }},
        {"a read that fails", CASCADE_FILE_UNAVAILABLE,
         [] { tarn::os::injectFault(tarn::os::FAULT_READ, 1, tarn::os::IO_ERROR); }},
    };
    const auto temporaryFiles = [this] {
        std::vector<std::string> names, temporary;
        tarn::os::listFolder(storeFolder(), names);
        for (const std::string& name : names)
            if (name.rfind(".CascadeInfo.cas.", 0) == 0) temporary.push_back(name);
        return temporary;
    };
    struct Request {
        const char* name;
        std::function<tarnCASCADESTATUS(CTarnCascadeUtil&)> run;
        bool writes;   // has a record to write: reports the store's status
    };
    const Request requests[] = {
        {"checkout", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CO, "A", "1"); }, true},
        {"borrow", [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_BORROW, "B", nullptr); },
         true},
        {"check-in", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CI, "A", "1"); }, false},
        {"clean-up",
         [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""); }, false},
        {"clean-up of borrows",
         [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr); },
         false},
    };
    for (const State& state : states) {
        for (const Request& request : requests) {
            SCOPED_TRACE(std::string(state.name) + ", " + request.name);
            storeCheckout("bob", "A:1", "7", 1);
            state.prepare();
            const std::string before = readFile(storeFile());
            CTarnCascadeUtil util;
            EXPECT_EQ(request.writes ? state.status : CASCADE_SUCCESS, request.run(util));
            tarn::os::clearFaults();
            EXPECT_EQ(before, readFile(storeFile()));
            EXPECT_EQ(std::vector<std::string>(), temporaryFiles());
            std::remove(storeFile().c_str());
        }
        SCOPED_TRACE(std::string(state.name) + ", return");
        storeCheckout("bob", "A:1", "7", 1);
        state.prepare();
        const std::string before = readFile(storeFile());
        CTarnCascadeUtil util;
        EXPECT_EQ(CASCADE_NOT_BORROWED, util.UpdateBorrowedTable(REQUEST_RETURN, "B", nullptr));
        tarn::os::clearFaults();
        EXPECT_EQ(before, readFile(storeFile()));
        std::remove(storeFile().c_str());
    }
}

#if !defined(_WIN32)
// Counts, through inotify on the store folder, the opens of the store file
// (a load reads it through one open) and the renames onto it (a save writes
// it through one rename), as the kernel sees them.
class StoreFileAccesses {
public:
    explicit StoreFileAccesses(const std::string& folder) : mHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The closes are watched too, though not counted: the kernel merges an
        // event into the one before it when the two are alike, so that two
        // opens in a row would show as one.
        const uint32_t events = IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_MOVED_TO;
        if (mHandle >= 0 && ::inotify_add_watch(mHandle, folder.c_str(), events) < 0) {
            ::close(mHandle);
            mHandle = -1;
        }
    }
    ~StoreFileAccesses()
    {
        if (mHandle >= 0) ::close(mHandle);
    }
    bool watching() const { return mHandle >= 0; }
    // The accesses since the last call, as "reads R, writes W".
    std::string take()
    {
        int reads = 0, writes = 0;
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(mHandle, buffer, sizeof buffer);
            if (got <= 0) break;
            for (const char* at = buffer; at < buffer + got;) {
                const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(at);
                if (event->len > 0 && std::string(event->name) == "CascadeInfo.cas") {
                    if (event->mask & IN_OPEN) ++reads;
                    if (event->mask & IN_MOVED_TO) ++writes;
                }
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return "reads " + std::to_string(reads) + ", writes " + std::to_string(writes);
    }

private:
    int mHandle;
};

// An update loads the store once, whatever it does and however many keys the
// user holds (the listing of its load and the replacement of its save are one
// document), and saves it once when it changes the document, never when the
// document would come out as it went in. A clean-up run (both clean-ups), the
// checkout test (a clean-up and a load) and the candidates (two loads) read
// it once too. Another user's record is present throughout.
TEST_F(CheckoutsTable, EveryUpdateReadsTheStoreOnceAndWritesItOnlyWhenItChanges)
{
    struct Request {
        const char* name;
        std::function<tarnCASCADESTATUS(CTarnCascadeUtil&)> run;
        const char* accesses;
    };
    const Request requests[] = {
        {"checkout of a new key", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CO, "X", "1"); },
         "reads 1, writes 1"},
        {"checkout of a held key", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CO, "K0", "1"); },
         "reads 1, writes 1"},
        {"check-in", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CI, "K0", "1"); },
         "reads 1, writes 1"},
        {"check-in of a key not held", [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(CI, "Y", "1"); },
         "reads 1, writes 0"},
        {"clean-up",
         [](CTarnCascadeUtil& util) { return util.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""); },
         "reads 1, writes 0"},
        {"borrow", [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_BORROW, "B", nullptr); },
         "reads 1, writes 1"},
        {"return", [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_RETURN, "kept", nullptr); },
         "reads 1, writes 1"},
        {"return of a feature not borrowed",
         [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_RETURN, "other", nullptr); },
         "reads 1, writes 0"},
        {"clean-up of borrows",
         [](CTarnCascadeUtil& util) { return util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr); },
         "reads 1, writes 0"},
        {"clean-up run", [](CTarnCascadeUtil&) { return tarnCASCADESTATUS(Access::cleanupTables(nullptr)); },
         "reads 1, writes 0"},
        {"checkout test",
         [](CTarnCascadeUtil& util) {
             bool held = false;
             return util.IsCheckedOut("K0", held, "1");
         },
         "reads 1, writes 0"},
        {"candidates",
         [](CTarnCascadeUtil& util) {
             TStr candidates;
             return util.GenerateCandidates(REQUEST_CANDIDATES, "K0", "1", TStr(), candidates);
         },
         "reads 1, writes 0"},
    };
    for (int keys : {1, 10, 100}) {
        std::string xml = "<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                          "<CHECKOUTLICENSE FEATURE=\"A:1\"><PID>7</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
                          "</CHECKOUTLICENSES></USER><USER ID=\"" +
                          me().str() +
                          "\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"kept\"><DATE>4000000000</DATE>"
                          "</BORROWLICENSE></BORROWLICENSES><CHECKOUTLICENSES>";
        for (int k = 0; k < keys; ++k)
            xml += "<CHECKOUTLICENSE FEATURE=\"K" + std::to_string(k) + ":1\"><PID>" + text(myPid()).str() +
                   "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
        xml += "</CHECKOUTLICENSES></USER></USERS>";
        for (const Request& request : requests) {
            SCOPED_TRACE(std::to_string(keys) + " keys, " + request.name);
            writeStoreDocument(xml);
            StoreFileAccesses accesses(storeFolder());
            ASSERT_TRUE(accesses.watching());
            CTarnCascadeUtil util;
            ASSERT_EQ(CASCADE_SUCCESS, request.run(util));
            EXPECT_EQ(request.accesses, accesses.take());
        }
    }
}

// A clean-up run that drops an expired borrow and a checkout of an ended
// process reads the file once and writes it once for each clean-up; the
// second works on what the first wrote, and both drops reach the file.
TEST_F(CheckoutsTable, ACleanUpRunThatDropsFromBothListsWritesEachOnce)
{
    const std::string pid = text(myPid()).str();
    writeStoreDocument("<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                       "<CHECKOUTLICENSE FEATURE=\"A:1\"><PID>7</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
                       "</CHECKOUTLICENSES></USER><USER ID=\"" +
                       me().str() +
                       "\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"old\"><DATE>5</DATE></BORROWLICENSE>"
                       "<BORROWLICENSE FEATURE=\"kept\"><DATE>4000000000</DATE></BORROWLICENSE></BORROWLICENSES>"
                       "<CHECKOUTLICENSES><CHECKOUTLICENSE FEATURE=\"K:1\"><PID>" +
                       pid +
                       "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE><CHECKOUTLICENSE FEATURE=\"G:1\"><PID>" +
                       std::to_string(INT_MAX) + "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
                       "</CHECKOUTLICENSES></USER></USERS>");
    StoreFileAccesses accesses(storeFolder());
    ASSERT_TRUE(accesses.watching());
    {
        CTarnCascadeUtil util;
        ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
        EXPECT_EQ("reads 1, writes 2", accesses.take());
        // The next run finds nothing to drop.
        ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
        EXPECT_EQ("reads 1, writes 0", accesses.take());
    }
    EXPECT_EQ("kept 4000000000", storedBorrows(me()));
    EXPECT_EQ("K:1 1 " + pid, storedCheckouts(me()));
    EXPECT_EQ("A:1 1 7", storedCheckouts("bob"));
}

// What the tables' load leaves out, and the whole-table write then drops
// from the file, is still dropped by a clean-up that changes nothing else:
// such a store is written, and comes out as the load reads it.
TEST_F(CheckoutsTable, ACleanUpStillWritesWhatTheLoadLeftOut)
{
    const std::string pid = text(myPid()).str();
    const std::string held =
        "<CHECKOUTLICENSE FEATURE=\"K:1\"><PID>" + pid + "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    struct Case {
        const char* name;
        std::string checkouts;   // the user's checkout list as stored
        std::string left;        // storedCheckouts afterwards
    };
    const Case cases[] = {
        {"a record with a count of 0",
         held + "<CHECKOUTLICENSE FEATURE=\"Z:1\"><PID>" + pid + "</PID><REFCOUNT>0</REFCOUNT></CHECKOUTLICENSE>",
         "K:1 1 " + pid},
        {"a record with a negative count",
         "<CHECKOUTLICENSE FEATURE=\"Y:1\"><PID>1</PID><REFCOUNT>-2</REFCOUNT></CHECKOUTLICENSE>" + held,
         "K:1 1 " + pid},
        {"a count that is not a number",
         held + "<CHECKOUTLICENSE FEATURE=\"W:1\"><PID>" + pid + "</PID><REFCOUNT>x</REFCOUNT></CHECKOUTLICENSE>",
         "K:1 1 " + pid},
        {"a count written with a leading zero",
         "<CHECKOUTLICENSE FEATURE=\"K:1\"><PID>" + pid + "</PID><REFCOUNT>01</REFCOUNT></CHECKOUTLICENSE>",
         "K:1 1 " + pid},
        {"an entry with a child of its own",
         "<CHECKOUTLICENSE FEATURE=\"K:1\"><PID>" + pid +
             "</PID><REFCOUNT>1</REFCOUNT><NOTE>n</NOTE></CHECKOUTLICENSE>",
         "K:1 1 " + pid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeStoreDocument("<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                           "<CHECKOUTLICENSE FEATURE=\"A:1\"><PID>7</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
                           "</CHECKOUTLICENSES></USER><USER ID=\"" +
                           me().str() + "\"><BORROWLICENSES /><CHECKOUTLICENSES>" + c.checkouts +
                           "</CHECKOUTLICENSES></USER></USERS>");
        StoreFileAccesses accesses(storeFolder());
        ASSERT_TRUE(accesses.watching());
        {
            CTarnCascadeUtil util;
            ASSERT_EQ(CASCADE_SUCCESS, Access::cleanupTables(nullptr));
        }
        EXPECT_EQ("reads 1, writes 1", accesses.take());
        EXPECT_EQ(c.left, storedCheckouts(me()));
        EXPECT_EQ("A:1 1 7", storedCheckouts("bob"));
    }
}
#endif

} // namespace

// The eight exported store functions: their main paths, argument orders,
// text conversions, outputs on failure, the map forms' insertion rules, and
// threads of one process calling at once.
#include <tarncascade/store_api.h>

#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using tarn::test::TempStoreTest;

namespace {

// Drives the exported store functions end to end and checks the returned status, the output
// strings and the contents of the caller's maps. The tests rely on the fixture to start them
// without a store file: two of them read before any set and expect CASCADE_FILE_UNAVAILABLE, while
// a first set creates the store. The set functions and the single-entry reads take the feature and
// then the user, but the remove functions take the user first. The last test calls the same
// functions from several threads.
class StoreApiTest : public TempStoreTest {};

} // namespace

TEST_F(StoreApiTest, ACheckoutIsRecordedReadListedLoweredAndRemoved)
{
    // Two sets for one feature and user end in one entry. The process ids are joined with ';' to
    // "100;200", while the count is overwritten by the latest text, so it reads 2 and not the sum
    // 3.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", "alice", "100", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", "alice", "200", "2"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("mesher", "alice", "300", "1"));

    TStr processIds, refCount;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("solver:2.0", "alice", processIds, refCount));
    EXPECT_EQ(TStr("100;200"), processIds);
    EXPECT_EQ(TStr("2"), refCount);

    std::map<TStr, FeatureInfo> features;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("alice", features));
    ASSERT_EQ(2u, features.size());
    EXPECT_EQ(TStr("100;200"), features["solver:2.0"].processIds);
    EXPECT_EQ(TStr("1"), features["mesher"].refCount);

    // The last argument is the count to store, not an amount to take off: a subtraction of 0 could
    // not drop the entry as the next remove does. Id 100 leaves the list and 200 stays.
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("alice", "solver:2.0", "100", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("solver:2.0", "alice", processIds, refCount));
    EXPECT_EQ(TStr("200"), processIds);
    EXPECT_EQ(TStr("1"), refCount);

    // The count alone decides here: with "0" the whole entry goes, even though the id given is
    // empty and 200 is still listed.
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("alice", "solver:2.0", "", "0"));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("solver:2.0", "alice", processIds, refCount));
}

TEST_F(StoreApiTest, ABorrowIsRecordedReadListedAndRemoved)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1893456000"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cam", "alice", "1900000000"));
    // A second borrow of cad replaces its expiry; unlike process ids, expiries are not collected.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1999999999"));

    TStr expiry;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("cad", "alice", expiry));
    EXPECT_EQ(TStr("1999999999"), expiry);

    std::map<TStr, TStr> borrows;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("alice", borrows));
    EXPECT_EQ((std::map<TStr, TStr>{{"cad", "1999999999"}, {"cam", "1900000000"}}), borrows);

    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveBorrowInfo("alice", "cad"));
    EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, tarncascadeGetBorrowInfo("cad", "alice", expiry));
    // The output held 1999999999 from the earlier read, so this shows that a failed read empties
    // it.
    EXPECT_EQ(TStr(""), expiry);
}

TEST_F(StoreApiTest, ReadsOnAMachineWithoutAStoreReportItAndStillAssignTheOutputs)
{
    // Filled beforehand, so that an output left unassigned would show. A failed read gives empty
    // ids and expiry, but the count becomes the text "0".
    TStr processIds = "stale", refCount = "stale", expiry = "stale";
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetCheckoutInfo("f", "alice", processIds, refCount));
    EXPECT_EQ(TStr(""), processIds);
    EXPECT_EQ(TStr("0"), refCount);
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetBorrowInfo("f", "alice", expiry));
    EXPECT_EQ(TStr(""), expiry);

    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarnCascadeRemoveBorrowInfo("alice", "f"));
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarnCascadeRemoveCheckoutInfo("alice", "f", "1", "0"));
    EXPECT_FALSE(fileExists(storeFile())) << "a remove never creates the store";
}

TEST_F(StoreApiTest, UnknownUsersAndFeaturesAreReportedAsSuch)
{
    // alice gets one entry of each kind, so a miss on g concerns the feature alone. The user is
    // judged first: bob with the existing feature f gives CASCADE_USER_NOT_FOUND, not a missing
    // checkout.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("f", "alice", "1", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("b", "alice", "5"));
    TStr processIds, refCount, expiry;
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, tarncascadeGetCheckoutInfo("f", "bob", processIds, refCount));
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, tarncascadeGetBorrowInfo("b", "bob", expiry));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("g", "alice", processIds, refCount));
    EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, tarncascadeGetBorrowInfo("g", "alice", expiry));
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, tarnCascadeRemoveCheckoutInfo("bob", "f", "1", "0"));
    EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, tarnCascadeRemoveBorrowInfo("alice", "g"));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarnCascadeRemoveCheckoutInfo("alice", "g", "1", "0"));
}

TEST_F(StoreApiTest, TheCountTravelsAsDecimalText)
{
    struct Case {
        const char* given;
        const char* read;
    };
    // The results are those of a signed 32-bit conversion: 2147483647 survives, and one more is
    // out of range and reads as 0. Blanks around the number and a plus sign are accepted and lost.
    // A trailing letter spoils the whole text, so "3x" gives 0 and not 3.
    const Case cases[] = {
        {"3", "3"}, {"0", "0"}, {"-1", "-1"}, {" 7 ", "7"}, {"+4", "4"}, {"abc", "0"}, {"3x", "0"}, {"", "0"},
        {"2147483647", "2147483647"}, {"2147483648", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.given + "\"");
        // The rows share one entry, whose count each set overwrites. A set with 0 or -1 keeps the
        // entry readable, whereas a remove with 0 drops it.
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("f", "alice", "1", c.given));
        TStr processIds, refCount;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("f", "alice", processIds, refCount));
        EXPECT_EQ(TStr(c.read), refCount);
    }
}

TEST_F(StoreApiTest, RemovingACheckoutWithCountOneKeepsItAndWithZeroDropsIt)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("f", "alice", "1", "2"));
    // Id 9 is not in the entry, which lists only 1. The remove succeeds all the same and stores
    // the count.
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("alice", "f", "9", "1"));
    TStr processIds, refCount;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("f", "alice", processIds, refCount));
    EXPECT_EQ(TStr("1"), refCount);
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("alice", "f", "9", "0"));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("f", "alice", processIds, refCount));
}

TEST_F(StoreApiTest, RemoveBorrowTakesTheUserFirst)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "5"));
    // In the set function's order the feature's name is taken for a user.
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, tarnCascadeRemoveBorrowInfo("cad", "alice"));
    // The call with swapped arguments must have changed nothing, so the borrow still reads and can
    // then be removed in the right order.
    TStr expiry;
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("cad", "alice", expiry));
    EXPECT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveBorrowInfo("alice", "cad"));
}

TEST_F(StoreApiTest, TheMapFormsNeverReplaceAKeyAndNeverClearTheMap)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("a", "alice", "1", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("b", "alice", "2", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("c", "alice", "3", "1"));
    std::map<TStr, FeatureInfo> features;
    // Key c is in both the map and the store, zz in the map only. The read adds a and b, which
    // makes four keys, and c keeps the caller's text.
    features["c"].processIds = "the caller's own";
    features["zz"].processIds = "also the caller's";
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("alice", features));
    ASSERT_EQ(4u, features.size());
    EXPECT_EQ(TStr("the caller's own"), features["c"].processIds);
    EXPECT_EQ(TStr("1"), features["a"].processIds);

    // The store's entry for a changes, but the map already has that key from the first read, so
    // the second read does not refresh it. A caller who wants current values has to pass a map
    // without the old keys.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("a", "alice", "9", "5"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("alice", features));
    EXPECT_EQ(4u, features.size());
    EXPECT_EQ(TStr("1"), features["a"].processIds) << "the first value stays";
    EXPECT_EQ(TStr("1"), features["a"].refCount);

    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("x", "alice", "1"));
    std::map<TStr, TStr> borrows = {{"x", "mine"}};
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("alice", borrows));
    EXPECT_EQ((std::map<TStr, TStr>{{"x", "mine"}}), borrows);
}

TEST_F(StoreApiTest, AFailingMapFormLeavesTheMapUntouched)
{
    // Each map starts with one entry, so that either a clear or an insertion by a failing call
    // would show.
    std::map<TStr, FeatureInfo> features;
    features["kept"].refCount = "7";
    std::map<TStr, TStr> borrows = {{"kept", "7"}};
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetCheckoutInfo("alice", features));
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, tarncascadeGetBorrowInfo("alice", borrows));

    // Adding and dropping the only checkout leaves alice known but without entries. The map forms
    // then report the missing kind of entry instead of succeeding with nothing added;
    // CASCADE_USER_NOT_FOUND remains for bob, who was never stored.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("f", "alice", "1", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("alice", "f", "1", "0"));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("alice", features));
    EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, tarncascadeGetBorrowInfo("alice", borrows));
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, tarncascadeGetBorrowInfo("bob", borrows));

    ASSERT_EQ(1u, features.size());
    EXPECT_EQ(TStr("7"), features["kept"].refCount);
    EXPECT_EQ((std::map<TStr, TStr>{{"kept", "7"}}), borrows);
}

TEST_F(StoreApiTest, ThreadsOfOneProcessAreSerialised)
{
    // Each call is a whole load-change-save cycle on a shared current user: a
    // call that overlapped another would lose its change or write it for the
    // other thread's user.
    const int threads = 8;
    const int featuresPerThread = 12;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // workers take no lock, so the serialising has to happen inside the exported function.
        // Their statuses are not looked at; a failed call shows up below as a missing feature.
        workers.emplace_back([t] {
            const TStr user = TStr("user") + TStr::number(t);
            for (int f = 0; f < featuresPerThread; ++f)
                tarncascadeSetCheckoutInfo(TStr("feature") + TStr::number(f), user, TStr::number(t), "1");
        });
    }
    // Joined before the reads, so that all 96 changes are finished; destroying a thread that is
    // still joinable would also end the program.
    for (std::thread& worker : workers) worker.join();

    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        // A new map for each user: the map form does not clear, so a shared one would keep user0's
        // entries under the same feature names.
        std::map<TStr, FeatureInfo> features;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo(TStr("user") + TStr::number(t), features));
        EXPECT_EQ(static_cast<std::size_t>(featuresPerThread), features.size());
        // The size shows a lost change; the process id shows one written for the wrong user, since
        // every thread uses the same feature names and only the id tells them apart.
        for (const auto& entry : features) EXPECT_EQ(TStr::number(t), entry.second.processIds);
    }
}

// The data manager's store operations: what each does to the document, the
// status of every operation on every state the store can be in, the id-list
// lowering, the quirks of the schema (empty names, positions), and the
// whole-table writes against the per-record sequence they stand for.
#include "cascade_document.h"
#include "data_manager.h"

#include "support/sealed_text.h"
#include "support/temp_store.h"

#include <os/os.h>
#include <os/os_seam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

using tarn::test::openSealed;
using tarn::test::seal;
using tarn::test::TempStoreTest;

namespace {

// The same helper serves writes and reads. In a set, all three values are stored; in a read, the
// feature picks the entry and the other two are starting values the read may overwrite. In
// removeCheckoutInfo the count decides what happens: 0 drops the entry, while another value
// becomes its new count.
CheckoutRecord checkout(const TStr& feature, const TStr& processIds, int refCount)
{
    CheckoutRecord record;
    record.feature = feature;
    record.processIds = processIds;
    record.refCount = refCount;
    return record;
}

// The expiry is text from end to end: "1900000000" goes in and comes back as the same characters,
// and an empty one is a legal value. No test here has it parsed as a number or a date.
BorrowRecord borrow(const TStr& feature, const TStr& expiry)
{
    BorrowRecord record;
    record.feature = feature;
    record.expiry = expiry;
    return record;
}

// The manager, acting for `user`.
CTarnCascadeDataManager& as(const TStr& user)
{
    // There is one manager per process, so the user set here stays in force until the next as()
    // call. A reference obtained with as("alice") acts for carol once as("carol") has run; that is
    // why the tests name the user afresh in front of nearly every operation.
    CTarnCascadeDataManager& manager = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    manager.setUser(user);
    return manager;
}

// Fixture for tests that look at the store file from both sides: through the manager, and directly
// by sealing or opening the file. The direct way lets a test store documents that the manager
// itself would not produce, and check what was saved without relying on the manager's own reads.
class ManagerTest : public TempStoreTest {
protected:
    void TearDown() override
    {
        // Injected faults are held by tarn::os and not by the fixture, so one that a failed test
        // left armed would outlast it. They are cleared before the base class tears down, so that
        // neither its file work nor the next test runs into them.
        tarn::os::clearFaults();
        TempStoreTest::TearDown();
    }

    // Replaces the whole store file without going through the manager, which is also how a test
    // plays the part of another writer.
    void writeSealed(const std::string& text) { writeFile(storeFile(), seal(text)); }
    // The opened text of the store file; empty when there is none.
    std::string storeText() const
    {
        // With no file the result is an empty string, so a search for an expected element gives
        // npos and the check fails with a readable message instead of the helper trying to open a
        // file that is not there.
        return fileExists(storeFile()) ? openSealed(readFile(storeFile())) : std::string();
    }

    // The names in the store folder, sorted.
    std::vector<std::string> entriesOfTheStoreFolder() const
    {
        // Lists whatever is in the folder, not just the store file, so that a comparison with
        // {"CascadeInfo.cas"} also catches a leftover from a save that was broken off.
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(storeFolder()))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no particular order; sorting makes the result
        // comparable with a fixed vector.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Keeps the order of the list and any repeats, so comparing the result checks the order of the
    // records as well as which ones are there.
    static std::vector<std::string> features(const std::list<CheckoutRecord>& records)
    {
        std::vector<std::string> names;
        for (const CheckoutRecord& record : records) names.push_back(record.feature.str());
        return names;
    }
};

} // namespace

// Pins the exact layout of a new store: the borrow list comes first and is written even when
// empty, the checkout list second, with four spaces for each level. The order matters beyond
// looks, as the manager finds the two lists by position.
TEST_F(ManagerTest, TheFirstSetOnAnEmptyMachineWritesThisDocument)
{
    // None of the three nested folders is created by the test, so the set succeeds only if saving
    // creates the whole missing path.
    const std::string folder = storeFolder() + "not/yet/there/";
    moveStoreTo(folder);

    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("solver:2.0", "4711", 1)));
    EXPECT_EQ("<USERS>\n"
              "    <USER ID=\"alice\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES>\n"
              "            <CHECKOUTLICENSE FEATURE=\"solver:2.0\">\n"
              "                <PID>4711</PID>\n"
              "                <REFCOUNT>1</REFCOUNT>\n"
              "            </CHECKOUTLICENSE>\n"
              "        </CHECKOUTLICENSES>\n"
              "    </USER>\n"
              "</USERS>\n",
              openSealed(readFile(folder + "CascadeInfo.cas")));
}

// The two fields follow different rules. The ids are joined with a semicolon, "100" and "200"
// giving "100;200", while the count is taken as given: 1 followed by 2 reads back as 2, not as the
// sum 3. The second set must also reuse the entry, so the listing holds one record.
TEST_F(ManagerTest, SettingAnExistingCheckoutTakesTheNewCountAndExtendsTheIds)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "100", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "200", 2)));
    CheckoutRecord read = checkout("f", "", 0);
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(read));
    EXPECT_EQ(TStr("100;200"), read.processIds);
    EXPECT_EQ(2, read.refCount);
    std::list<CheckoutRecord> all;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(all));
    EXPECT_EQ(1u, all.size());
}

// The new count is the caller's and is not worked out from the ids that remain. Taking "400" out
// of "100;200;300" with count 2 leaves three ids and a count of 2.
TEST_F(ManagerTest, LoweringACheckoutTakesTheGivenIdsOutAndSetsTheCount)
{
    struct Case {
        const char* stored;
        const char* removed;
        int count;
        const char* left;
    };
    // The row "100;200;100" less "100" shows that each occurrence goes, leaving "200". In the row
    // "100" less "100" with count 1 the id text becomes empty but the entry stays, and the last
    // row stores -1 as it is: emptying the ids or going below zero does not drop an entry, a count
    // of 0 does.
    const Case cases[] = {
        {"100;200;300", "200", 2, "100;300"},
        {"100;200;300", "100;300", 2, "200"},
        {"100;200;300", "400", 2, "100;200;300"},
        {"100", "200", 1, "100"},
        {"100", "100", 1, ""},
        {"100;200;100", "100", 1, "200"},
        {"100;200", "200", -1, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " less " + c.removed);
        // Setting an existing checkout extends its ids, so each case needs a fresh store. Without
        // this, the second case would start from the "100;300" left by the first with
        // "100;200;300" added behind it.
        std::remove(storeFile().c_str());
        ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", c.stored, 3)));
        ASSERT_EQ(CASCADE_SUCCESS, as("alice").removeCheckoutInfo(checkout("f", c.removed, c.count)));
        // "unchanged" and 99 match no expected result, so a field that the read failed to fill
        // shows up as a failure.
        CheckoutRecord read = checkout("f", "unchanged", 99);
        ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(read));
        EXPECT_EQ(TStr(c.left), read.processIds);
        EXPECT_EQ(c.count, read.refCount);
    }
}

// Checks lowerIdList alone, without a store. Both arguments are cut at semicolons, and pieces of
// the first that occur in the second are dropped; the rest keep their order. The order of the ids
// to remove has no effect: "200;100;200;300" less "300;200" leaves "100".
TEST(IdLists, LoweringKeepsTheOtherIdsInOrderAndCountsEmptyPieces)
{
    struct Case {
        const char* ids;
        const char* remove;
        const char* left;
    };
    // Empty pieces count as ids. "100;" is the pieces "100" and "", so removing the empty text
    // leaves "100", while removing "200" keeps both pieces and with them the trailing semicolon.
    // In "100;;200" the middle piece goes and one semicolon is left. A colon does not separate:
    // "100:200" is a single id, which "100" does not match.
    const Case cases[] = {
        {"100;200;300", "200", "100;300"},
        {"100;200;300", "100;300", "200"},
        {"100;200;300", "400", "100;200;300"},
        {"100", "200", "100"},
        {"100", "100", ""},
        {"100;200;100", "100", "200"},
        {"200;100;200;300", "300;200", "100"},
        {"", "100", ""},
        {"100;;200", "", "100;200"},
        {"100;", "", "100"},
        {"100;", "200", "100;"},
        {";", "", ""},
        {";", "100", ";"},
        {"100:200", "100", "100:200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.ids + "\" less \"" + c.remove + "\"");
        EXPECT_EQ(TStr(c.left), lowerIdList(c.ids, c.remove));
    }
}

// With a count of 0 the id text plays no part: "ignored" is not among the stored ids, yet the
// entry goes. Listing the emptied table then gives CASCADE_CHECKOUT_NOT_FOUND and not success with
// no records, so callers must be ready for that status after the last removal.
TEST_F(ManagerTest, RemovingWithCountZeroDropsTheEntryButNotTheUserOrItsList)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "100", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").removeCheckoutInfo(checkout("f", "ignored", 0)));
    std::list<CheckoutRecord> all;
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, as("alice").getAllCheckoutInfo(all));
    EXPECT_EQ("<USERS>\n"
              "    <USER ID=\"alice\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES />\n"
              "    </USER>\n"
              "</USERS>\n",
              storeText());
}

// Unlike the ids of a checkout, which grow with each set, the expiry is overwritten. The listing
// is used here because it would also reveal a second entry for "cad".
TEST_F(ManagerTest, SettingAnExistingBorrowReplacesItsDate)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("cad", "1893456000")));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("cad", "1900000000")));
    std::list<BorrowRecord> all;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllBorrowInfo(all));
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(TStr("cad"), all.front().feature);
    EXPECT_EQ(TStr("1900000000"), all.front().expiry);
}

// A lookup does not match an empty user name even where a USER element with an empty ID is stored.
// Each of the three sets therefore adds a user of its own, which gives the count of 3, and the
// reads afterwards still report that the user is not found.
TEST_F(ManagerTest, AnEmptyUserNameIsNeverFound)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("").setCheckoutInfo(checkout("f", "1", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("").setCheckoutInfo(checkout("f", "2", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("").setBorrowInfo(borrow("b", "3")));
    const std::string text = storeText();
    int users = 0;
    // The search goes on one character past the last hit, so no element is counted twice and the
    // loop ends at npos.
    for (std::size_t at = text.find("<USER ID=\"\">"); at != std::string::npos; at = text.find("<USER ID=\"\">", at + 1))
        ++users;
    EXPECT_EQ(3, users);

    CheckoutRecord read = checkout("f", "", 0);
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, as("").getCheckoutInfo(read));
    std::list<BorrowRecord> borrows;
    EXPECT_EQ(CASCADE_USER_NOT_FOUND, as("").getAllBorrowInfo(borrows));
}

// The two tables treat an empty feature differently. A borrow lookup does not match it, so two
// sets leave two entries; a checkout lookup does, so the second set updates the first entry and
// joins the ids to "1;2". Code that shares one lookup between the tables must keep this
// difference.
TEST_F(ManagerTest, EmptyFeatureBorrowsPileUpWhileAnEmptyFeatureCheckoutIsUpdated)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("", "1")));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("", "2")));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("", "1", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("", "2", 2)));

    std::list<BorrowRecord> borrows;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllBorrowInfo(borrows));
    EXPECT_EQ(2u, borrows.size());
    std::list<CheckoutRecord> checkouts;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(checkouts));
    ASSERT_EQ(1u, checkouts.size());
    EXPECT_EQ(TStr("1;2"), checkouts.front().processIds);
}

// A listing does not clear the list it is given: the two earlier records stay in front and x and y
// follow in document order. A caller that reuses a list has to empty it first. The failed listing
// for an unknown user leaves the four records as they were.
TEST_F(ManagerTest, ListingsAppendToTheCallersListAndLeaveItAsItWasOnFailure)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("x", "1", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("y", "2", 1)));
    std::list<CheckoutRecord> records = {checkout("earlier1", "", 0), checkout("earlier2", "", 0)};
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(records));
    EXPECT_EQ((std::vector<std::string>{"earlier1", "earlier2", "x", "y"}), features(records));

    EXPECT_EQ(CASCADE_USER_NOT_FOUND, as("nobody-here").getAllCheckoutInfo(records));
    EXPECT_EQ(4u, records.size());
}

// The second alice holds "f" but the first does not, so a search that went on after the first
// match would find it and the read would succeed. The set then goes into the first element too,
// which is why the text with id 1 must stand before the one with id 9.
TEST_F(ManagerTest, OfTwoUserElementsWithTheSameIdOnlyTheFirstIsUsed)
{
    writeSealed("<USERS>"
                "<USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER>"
                "<USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                "<CHECKOUTLICENSE FEATURE=\"f\"><PID>9</PID><REFCOUNT>9</REFCOUNT></CHECKOUTLICENSE>"
                "</CHECKOUTLICENSES></USER>"
                "</USERS>");
    CheckoutRecord read = checkout("f", "", 0);
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, as("alice").getCheckoutInfo(read));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "1", 1)));
    const std::string text = storeText();
    EXPECT_LT(text.find("<PID>1</PID>"), text.find("<PID>9</PID>"));
}

namespace {

// Takes no arguments and returns just the status, so operations with different records and result
// types can be kept in one table and run in a loop.
typedef std::function<tarnCASCADESTATUS()> Operation;

// Every store operation, by name, acting for alice on the feature "f"; the
// changes come first, flagged true.
struct NamedOperation {
    const char* name;
    Operation run;
    bool changes;
};

// The order of this table is a contract: the expected statuses in
// EachOperationReportsTheStateOfTheStore are matched to it by index. A new operation needs a flag
// below and one more column in each state there, the repeated vectors of ten included.
std::vector<NamedOperation> everyOperation()
{
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"setCheckout", [] { return as("alice").setCheckoutInfo(checkout("f", "1", 1)); }},
        {"removeCheckout", [] { return as("alice").removeCheckoutInfo(checkout("f", "1", 0)); }},
        {"setBorrow", [] { return as("alice").setBorrowInfo(borrow("f", "100")); }},
        {"removeBorrow", [] { return as("alice").removeBorrowInfo(borrow("f", "")); }},
        {"getCheckout", [] {
             CheckoutRecord record = checkout("f", "", 0);
             return as("alice").getCheckoutInfo(record);
         }},
        {"getBorrow", [] {
             BorrowRecord record = borrow("f", "");
             return as("alice").getBorrowInfo(record);
         }},
        {"getAllCheckout", [] {
             std::list<CheckoutRecord> records;
             return as("alice").getAllCheckoutInfo(records);
         }},
        {"getAllBorrow", [] {
             std::list<BorrowRecord> records;
             return as("alice").getAllBorrowInfo(records);
         }},
        {"replaceCheckout", [] { return as("alice").replaceCheckoutInfo({checkout("f", "1", 1)}); }},
        {"replaceBorrow", [] { return as("alice").replaceBorrowInfo({borrow("f", "100")}); }},
    };
    // Matched by position: the four single-record changes at 0 to 3 and the two replacements at 8
    // and 9 are true, the four reads between them false. The array must be as long as the table,
    // since the loop below indexes both with op.
    const bool changes[] = {true, true, true, true, false, false, false, false, true, true};
    std::vector<NamedOperation> named;
    for (std::size_t op = 0; op < operations.size(); ++op)
        named.push_back({operations[op].first, operations[op].second, changes[op]});
    return named;
}

} // namespace

// Every operation on every state the store can be in, with what it does to the file.
TEST_F(ManagerTest, EachOperationReportsTheStateOfTheStore)
{
    // Runs ten states against ten operations, each pair from a freshly written file. Apart from
    // the status, it checks that a failure leaves the file alone, except after a failed integrity
    // check, where the file is deleted.
    const std::vector<NamedOperation> operations = everyOperation();

    const std::string lists = "<BORROWLICENSES /><CHECKOUTLICENSES />";
    const std::string otherEntries =
        "<BORROWLICENSES><BORROWLICENSE FEATURE=\"g\"><DATE>1</DATE></BORROWLICENSE></BORROWLICENSES>"
        "<CHECKOUTLICENSES><CHECKOUTLICENSE FEATURE=\"g\"><PID>1</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
        "</CHECKOUTLICENSES>";
    // Also the source of the malformed case, which is this text with its last byte cut off.
    const std::string valid = seal("<USERS><USER ID=\"alice\">" + lists + "</USER></USERS>");
    struct State {
        const char* name;
        bool absent;
        std::string bytes;
        std::vector<tarnCASCADESTATUS> expected;   // in the order of `operations`
        bool deletedOnFailure;
    };
    typedef tarnCASCADESTATUS S;
    const S ok = CASCADE_SUCCESS;
    // Some numbers can be matched with names used in other tests: 2 is CASCADE_FILE_UNAVAILABLE, 6
    // CASCADE_OPEN_ERROR, 8 CASCADE_USER_NOT_FOUND and 14 CASCADE_CHECKOUT_NOT_FOUND. For a user
    // with the borrow list only, setBorrow succeeds and removeBorrow gives 11, while the checkout
    // operations give 13, as the list they need is missing. With neither list, the borrow
    // operations give 10 instead.
    const State states[] = {
        {"no store file", true, "", {ok, S(2), ok, S(2), S(2), S(2), S(2), S(2), ok, ok}, false},
        {"not a document", false, seal("not XML"), std::vector<S>(10, S(4)), false},
        {"malformed ciphertext", false, valid.substr(0, valid.size() - 1), std::vector<S>(10, S(6)), false},
        {"fails the integrity check", false, "", std::vector<S>(10, S(6)), true},
        {"no root element", false, seal("<!-- no element -->"), std::vector<S>(10, S(7)), false},
        {"unknown user", false, seal("<USERS><USER ID=\"bob\">" + lists + "</USER></USERS>"),
         {ok, S(8), ok, S(8), S(8), S(8), S(8), S(8), ok, ok}, false},
        {"user without lists", false, seal("<USERS><USER ID=\"alice\" /></USERS>"),
         {S(13), S(13), S(10), S(10), S(13), S(10), S(13), S(10), S(13), S(10)}, false},
        {"user with the borrow list only", false, seal("<USERS><USER ID=\"alice\"><BORROWLICENSES /></USER></USERS>"),
         {S(13), S(13), ok, S(11), S(13), S(11), S(13), S(11), S(13), ok}, false},
        {"user with empty lists", false, valid, {ok, S(14), ok, S(11), S(14), S(11), S(14), S(11), ok, ok}, false},
        {"user with other features", false, seal("<USERS><USER ID=\"alice\">" + otherEntries + "</USER></USERS>"),
         {ok, S(14), ok, S(11), S(14), S(11), ok, ok, ok, ok}, false},
    };

    for (const State& state : states) {
        for (std::size_t op = 0; op < operations.size(); ++op) {
            SCOPED_TRACE(std::string(state.name) + ", " + operations[op].name);
            // The file is written anew for each operation, because a successful change or a
            // deletion would otherwise alter the state the next operation is meant to meet.
            std::remove(storeFile().c_str());
            if (!state.absent) writeFile(storeFile(), state.bytes);

            const tarnCASCADESTATUS status = operations[op].run();
            EXPECT_EQ(state.expected[op], status);
            if (status != CASCADE_SUCCESS) {
                // Malformed ciphertext and a failed integrity check share status 6 but not the
                // outcome for the file: the first stays byte for byte, the second is removed. The
                // status alone does not tell a caller which of the two happened.
                if (state.deletedOnFailure) {
                    EXPECT_FALSE(fileExists(storeFile()));
                } else if (state.absent) {
                    EXPECT_FALSE(fileExists(storeFile())) << "nothing is created";
                } else {
                    EXPECT_EQ(state.bytes, readFile(storeFile())) << "nothing is written";
                }
            } else if (operations[op].changes) {
                // This holds for sets and replacements, which leave "f" in the store. No state
                // above contains "f", so neither removal succeeds in this table; a new state that
                // does contain it would need a different check for them.
                EXPECT_NE(std::string::npos, storeText().find("FEATURE=\"f\"")) << "written";
            } else {
                EXPECT_EQ(state.bytes, readFile(storeFile())) << "a read writes nothing";
            }
        }
    }
    // After an integrity failure deleted the file, the next set starts afresh.
    writeFile(storeFile(), "");
    // The empty file fails the integrity check, so this first set reports the error, stores
    // nothing and deletes the file. The second then finds no file, which a set treats as an empty
    // store, and succeeds.
    EXPECT_EQ(CASCADE_OPEN_ERROR, as("alice").setBorrowInfo(borrow("f", "1")));
    EXPECT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("f", "1")));
}

// A store file that is there but that this process cannot read holds what
// other users stored: every operation reports 2, as for no file, and none
// writes a new store over it.
TEST_F(ManagerTest, AStoreFileThatCannotBeReadIsNeverWrittenOver)
{
    // The entry belongs to bob while the operations act for alice. If a failed read were taken for
    // a missing file, a set for alice would write a store without bob's checkout.
    const std::string stored = seal("<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                                    "<CHECKOUTLICENSE FEATURE=\"g\"><PID>1</PID><REFCOUNT>1</REFCOUNT>"
                                    "</CHECKOUTLICENSE></CHECKOUTLICENSES></USER></USERS>");
    for (const NamedOperation& operation : everyOperation()) {
        SCOPED_TRACE(std::string("a read that fails, ") + operation.name);
        writeFile(storeFile(), stored);
        // Here the file exists and only reading it fails, so the operation has to tell this apart
        // from a file that is absent: both report the same status, but a set may create a store in
        // the second case alone.
        tarn::os::injectFault(tarn::os::FAULT_READ, 1, tarn::os::IO_ERROR);
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, operation.run());
        tarn::os::clearFaults();
        EXPECT_EQ(stored, readFile(storeFile()));
        EXPECT_EQ(std::vector<std::string>{"CascadeInfo.cas"}, entriesOfTheStoreFolder());
    }
    // create_directory cannot make a folder where a file of that name exists, so the file from the
    // last round goes first. The folder then stands for something at the path that cannot be read
    // as a file, and it must survive each operation.
    std::remove(storeFile().c_str());
    std::filesystem::create_directory(storeFile());
    for (const NamedOperation& operation : everyOperation()) {
        SCOPED_TRACE(std::string("a folder at the path, ") + operation.name);
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, operation.run());
        EXPECT_TRUE(std::filesystem::is_directory(storeFile()));
        EXPECT_EQ(std::vector<std::string>{"CascadeInfo.cas"}, entriesOfTheStoreFolder());
    }
}

// An empty value is an element holding the empty text, as every value is,
// and reads back as the empty text.
TEST_F(ManagerTest, AnEmptyValueIsWrittenAsAnElementHoldingTheEmptyText)
{
    struct Case {
        const char* name;
        const char* before;   // the stored document, or null for none
        Operation write;
        const char* element;
    };
    // The first four rows start without a store and so create the entry. The last starts from a
    // stored entry that has no DATE child, so the set has to add the element to it even though the
    // value is empty.
    const Case cases[] = {
        {"new checkout", nullptr, [] { return as("alice").setCheckoutInfo(checkout("f", "", 1)); }, "<PID></PID>"},
        {"replaced checkouts", nullptr, [] { return as("alice").replaceCheckoutInfo({checkout("f", "", 1)}); },
         "<PID></PID>"},
        {"new borrow", nullptr, [] { return as("alice").setBorrowInfo(borrow("f", "")); }, "<DATE></DATE>"},
        {"replaced borrows", nullptr, [] { return as("alice").replaceBorrowInfo({borrow("f", "")}); },
         "<DATE></DATE>"},
        {"borrow entry without a date",
         "<USERS><USER ID=\"alice\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"f\" /></BORROWLICENSES>"
         "<CHECKOUTLICENSES /></USER></USERS>",
         [] { return as("alice").setBorrowInfo(borrow("f", "")); }, "<DATE></DATE>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(storeFile().c_str());
        if (c.before) writeSealed(c.before);
        ASSERT_EQ(CASCADE_SUCCESS, c.write());
        EXPECT_NE(std::string::npos, storeText().find(c.element)) << storeText();

        // Reads leave a field alone when its element is missing. Starting from "unchanged"
        // therefore separates an element with empty text, which gives "", from a missing one,
        // which would leave the word standing.
        CheckoutRecord checkoutRead = checkout("f", "unchanged", 0);
        BorrowRecord borrowRead = borrow("f", "unchanged");
        // Wrapped in std::string so that the characters are compared; two const char pointers
        // would compare by address.
        if (std::string(c.element) == "<PID></PID>") {
            ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(checkoutRead));
            EXPECT_EQ(TStr(), checkoutRead.processIds);
        } else {
            ASSERT_EQ(CASCADE_SUCCESS, as("alice").getBorrowInfo(borrowRead));
            EXPECT_EQ(TStr(), borrowRead.expiry);
        }
    }
}

// What is kept is the content, not the spacing: the file is laid out anew, so two-space indents
// become four and a space appears before the closing marks of the declaration and the empty list.
// The new checkout goes behind the comment and the unknown element already in its list.
TEST_F(ManagerTest, AWriteKeepsTheDeclarationCommentsAndUnknownParts)
{
    writeSealed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!-- top comment -->\n"
                "<USERS VERSION=\"7\">\n"
                "  <USER ID=\"alice\" SITE=\"north\">\n"
                "    <BORROWLICENSES/>\n"
                "    <CHECKOUTLICENSES><!-- inner comment --><EXTRA>kept</EXTRA></CHECKOUTLICENSES>\n"
                "  </USER>\n"
                "</USERS>\n"
                "<!-- trailing comment -->\n");
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "1", 1)));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<!-- top comment -->\n"
              "<USERS VERSION=\"7\">\n"
              "    <USER ID=\"alice\" SITE=\"north\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES>\n"
              "            <!-- inner comment -->\n"
              "            <EXTRA>kept</EXTRA>\n"
              "            <CHECKOUTLICENSE FEATURE=\"f\">\n"
              "                <PID>1</PID>\n"
              "                <REFCOUNT>1</REFCOUNT>\n"
              "            </CHECKOUTLICENSE>\n"
              "        </CHECKOUTLICENSES>\n"
              "    </USER>\n"
              "</USERS>\n"
              "<!-- trailing comment -->\n",
              storeText());
}

// The root keeps the name STORE after both writes, and carol, who is not yet there, is added
// beneath it like any new user. A lookup by the name USERS would fail on this document.
TEST_F(ManagerTest, TheRootIsTakenByPositionWhateverItsName)
{
    writeSealed("<STORE><USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER></STORE>");
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("b", "5")));
    ASSERT_EQ(CASCADE_SUCCESS, as("carol").setBorrowInfo(borrow("b", "6")));
    BorrowRecord read = borrow("b", "");
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getBorrowInfo(read));
    EXPECT_EQ(TStr("5"), read.expiry);
    const std::string text = storeText();
    EXPECT_EQ(0u, text.find("<STORE>"));
    EXPECT_NE(std::string::npos, text.find("<USER ID=\"carol\">"));
}

// The first child of a user serves as the borrow list and the second as the checkout list,
// whatever they are called. Here the names are swapped, so the borrow entry ends up inside
// CHECKOUTLICENSES and the checkout entry inside BORROWLICENSES. Finding the lists by name would
// change where such stores keep their data.
TEST_F(ManagerTest, ListsInTheOtherOrderAreStillTakenByPosition)
{
    writeSealed("<USERS><USER ID=\"alice\"><CHECKOUTLICENSES /><BORROWLICENSES /></USER></USERS>");
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("c", "1", 1)));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("b", "2")));
    EXPECT_EQ("<USERS>\n"
              "    <USER ID=\"alice\">\n"
              "        <CHECKOUTLICENSES>\n"
              "            <BORROWLICENSE FEATURE=\"b\">\n"
              "                <DATE>2</DATE>\n"
              "            </BORROWLICENSE>\n"
              "        </CHECKOUTLICENSES>\n"
              "        <BORROWLICENSES>\n"
              "            <CHECKOUTLICENSE FEATURE=\"c\">\n"
              "                <PID>1</PID>\n"
              "                <REFCOUNT>1</REFCOUNT>\n"
              "            </CHECKOUTLICENSE>\n"
              "        </BORROWLICENSES>\n"
              "    </USER>\n"
              "</USERS>\n",
              storeText());
}

// Separates a missing element from one with an odd value. Without a PID or DATE the read succeeds
// and the caller's text stays, so a caller that needs to notice this must preset the field. A
// REFCOUNT that is present is converted: "many" gives 0 and "-2" gives -2.
TEST_F(ManagerTest, ReadsTakeWhatTheEntryHoldsAndLeaveWhatItLacks)
{
    writeSealed("<USERS><USER ID=\"alice\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"b\" /></BORROWLICENSES>"
                "<CHECKOUTLICENSES>"
                "<CHECKOUTLICENSE FEATURE=\"nopid\"><REFCOUNT>5</REFCOUNT></CHECKOUTLICENSE>"
                "<CHECKOUTLICENSE FEATURE=\"garbage\"><PID>7</PID><REFCOUNT>many</REFCOUNT></CHECKOUTLICENSE>"
                "<CHECKOUTLICENSE FEATURE=\"negative\"><PID>8</PID><REFCOUNT>-2</REFCOUNT></CHECKOUTLICENSE>"
                "</CHECKOUTLICENSES></USER></USERS>");
    CheckoutRecord read = checkout("nopid", "left", 0);
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(read));
    EXPECT_EQ(TStr("left"), read.processIds);
    EXPECT_EQ(5, read.refCount);
    // Starts from a count of 3, so that the expected 0 can come only from the read and not from
    // the value passed in.
    read = checkout("garbage", "", 3);
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(read));
    EXPECT_EQ(0, read.refCount);
    read = checkout("negative", "", 0);
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getCheckoutInfo(read));
    EXPECT_EQ(-2, read.refCount);
    BorrowRecord borrowed = borrow("b", "left");
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getBorrowInfo(borrowed));
    EXPECT_EQ(TStr("left"), borrowed.expiry);

    // A borrow entry without any child gets its DATE from the next set.
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setBorrowInfo(borrow("b", "77")));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getBorrowInfo(borrowed));
    EXPECT_EQ(TStr("77"), borrowed.expiry);
}

// Breaks a save at three points, each through a different operation. A failed write or rename
// gives CASCADE_WRITE_ERROR and a failed create gives CASCADE_FILE_UNAVAILABLE. The one comparison
// at the end covers all three: had any change got through, "g" would be there or "f" gone.
TEST_F(ManagerTest, AFailedSaveLeavesTheStoreAsItWas)
{
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "1", 1)));
    const std::string before = readFile(storeFile());
    tarn::os::injectFault(tarn::os::FAULT_WRITE, 1);
    EXPECT_EQ(CASCADE_WRITE_ERROR, as("alice").setCheckoutInfo(checkout("g", "2", 1)));
    tarn::os::injectFault(tarn::os::FAULT_CREATE, 1);
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, as("alice").replaceCheckoutInfo({checkout("g", "2", 1)}));
    tarn::os::injectFault(tarn::os::FAULT_RENAME, 1);
    EXPECT_EQ(CASCADE_WRITE_ERROR, as("alice").removeCheckoutInfo(checkout("f", "1", 0)));
    EXPECT_EQ(before, readFile(storeFile()));
}

TEST_F(ManagerTest, TheManagerIsOnePerProcessAndKeepsTheLastUser)
{
    CTarnCascadeDataManager& first = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    first.setUser("alice");
    CTarnCascadeDataManager& second = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(TStr("alice"), second.getUser());
    CheckoutRecord read = checkout("f", "", 0);
    // The status is of no interest here; the call is made to see that the user is still alice
    // afterwards.
    second.getCheckoutInfo(read);
    EXPECT_EQ(TStr("alice"), first.getUser()) << "operations never change the user";
}

// ---- the whole-table writes ------------------------------------------------------------

namespace {

// What the per-record sequence does: remove each stored record, then set each given one.
tarnCASCADESTATUS perRecordCheckouts(CTarnCascadeDataManager& manager, const std::list<CheckoutRecord>& records)
{
    // The records are collected before the first removal. The listing's status is dropped on
    // purpose of the sequence: for an unknown user or an empty table the list stays empty and
    // there is simply nothing to remove.
    std::list<CheckoutRecord> stored;
    manager.getAllCheckoutInfo(stored);
    for (CheckoutRecord record : stored) {
        // Needed for a real removal: with its stored count, say 2, the record would lower the
        // entry and keep it. The loop works on copies so that the count can be changed.
        record.refCount = 0;
        manager.removeCheckoutInfo(record);
    }
    // The result is that of the last set, or success when no records are given. The replacement
    // must return the same, including success for an empty list when the user does not exist.
    tarnCASCADESTATUS status = CASCADE_SUCCESS;
    for (const CheckoutRecord& record : records) status = manager.setCheckoutInfo(record);
    return status;
}

// The borrow counterpart needs no count, as removing a borrow drops its entry outright, so the
// stored records can be passed on unchanged.
tarnCASCADESTATUS perRecordBorrows(CTarnCascadeDataManager& manager, const std::list<BorrowRecord>& records)
{
    std::list<BorrowRecord> stored;
    manager.getAllBorrowInfo(stored);
    for (const BorrowRecord& record : stored) manager.removeBorrowInfo(record);
    tarnCASCADESTATUS status = CASCADE_SUCCESS;
    for (const BorrowRecord& record : records) status = manager.setBorrowInfo(record);
    return status;
}

const char* const REPLACE_DOCUMENTS[] = {
    // alice with entries of both kinds, among other users
    "<USERS>"
    "<USER ID=\"bob\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"x\"><DATE>1</DATE></BORROWLICENSE></BORROWLICENSES>"
    "<CHECKOUTLICENSES><CHECKOUTLICENSE FEATURE=\"x\"><PID>1</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
    "</CHECKOUTLICENSES></USER>"
    "<USER ID=\"alice\"><BORROWLICENSES>"
    "<BORROWLICENSE FEATURE=\"a\"><DATE>10</DATE></BORROWLICENSE>"
    "<BORROWLICENSE FEATURE=\"b\"><DATE>20</DATE></BORROWLICENSE></BORROWLICENSES>"
    "<CHECKOUTLICENSES>"
    "<CHECKOUTLICENSE FEATURE=\"a:1\"><PID>100</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
    "<CHECKOUTLICENSE FEATURE=\"b\"><PID>100:200</PID><REFCOUNT>2</REFCOUNT></CHECKOUTLICENSE>"
    "<CHECKOUTLICENSE FEATURE=\"c:2\"><PID>300</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
    "</CHECKOUTLICENSES></USER>"
    "</USERS>",
    // alice not there
    "<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER></USERS>",
    // alice with empty lists
    "<USERS><USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER></USERS>",
    // comments and other nodes in the lists, entries with unknown attributes
    // or children, an element without FEATURE
    "<?xml version=\"1.0\"?><!-- head --><USERS><USER ID=\"alice\">"
    "<BORROWLICENSES><!-- b --><BORROWLICENSE FEATURE=\"a\" NOTE=\"n\"><DATE>1</DATE><X /></BORROWLICENSE>"
    "</BORROWLICENSES>"
    "<CHECKOUTLICENSES>text<!-- c --><CHECKOUTLICENSE FEATURE=\"a:1\" NOTE=\"n\"><PID>1</PID><REFCOUNT>1</REFCOUNT>"
    "</CHECKOUTLICENSE><OTHER /><!-- d --></CHECKOUTLICENSES>"
    "</USER></USERS>",
};

} // namespace

TEST_F(ManagerTest, ReplacingCheckoutsEqualsRemovingEachAndSettingEach)
{
    // Covers an empty list, a single record, and a mix in which "a:1" exists in two of the
    // documents and the others are new, with an empty feature and an empty id text among them.
    // Since existing entries are removed first, the result follows the order given here: "z:9"
    // comes before "a:1".
    const std::list<CheckoutRecord> recordLists[] = {
        {},
        {checkout("b", "100", 1)},
        {checkout("z:9", "7:8", 2), checkout("a:1", "100", 3), checkout("", "5", 1), checkout("new", "", 0)},
    };
    for (const char* document : REPLACE_DOCUMENTS) {
        for (const std::list<CheckoutRecord>& records : recordLists) {
            SCOPED_TRACE(std::string(document) + " with " + std::to_string(records.size()) + " records");
            writeSealed(document);
            const tarnCASCADESTATUS sequenceStatus = perRecordCheckouts(as("alice"), records);
            const std::string bySequence = storeText();

            // The sequence has changed the store, so the document is put back before the
            // replacement runs. Both then start from the same text, and comparing the opened
            // results shows differences in the order of entries and in the comments or unknown
            // elements kept around them.
            writeSealed(document);
            EXPECT_EQ(sequenceStatus, as("alice").replaceCheckoutInfo(records));
            EXPECT_EQ(bySequence, storeText());
        }
    }
}

TEST_F(ManagerTest, ReplacingBorrowsEqualsRemovingEachAndSettingEach)
{
    // No list here has an empty feature. Setting such a borrow adds an entry each time instead of
    // updating one, so replacing them has a test of its own below.
    const std::list<BorrowRecord> recordLists[] = {
        {},
        {borrow("b", "30")},
        {borrow("z", "1"), borrow("a", "2"), borrow("c", "")},
    };
    for (const char* document : REPLACE_DOCUMENTS) {
        for (const std::list<BorrowRecord>& records : recordLists) {
            SCOPED_TRACE(std::string(document) + " with " + std::to_string(records.size()) + " records");
            writeSealed(document);
            const tarnCASCADESTATUS sequenceStatus = perRecordBorrows(as("alice"), records);
            const std::string bySequence = storeText();

            writeSealed(document);
            EXPECT_EQ(sequenceStatus, as("alice").replaceBorrowInfo(records));
            EXPECT_EQ(bySequence, storeText());
        }
    }
}

// The replacement runs twice: the first has to remove the stored entry with date 1, the second the
// entry the first one wrote. If entries with an empty feature were passed over when clearing the
// table, they would pile up and the listing would hold more than one.
TEST_F(ManagerTest, ReplacingBorrowsAlsoReplacesEntriesWithAnEmptyFeature)
{
    writeSealed("<USERS><USER ID=\"alice\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"\"><DATE>1</DATE></BORROWLICENSE>"
                "</BORROWLICENSES><CHECKOUTLICENSES /></USER></USERS>");
    const std::list<BorrowRecord> records = {borrow("", "2")};
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").replaceBorrowInfo(records));
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").replaceBorrowInfo(records));
    std::list<BorrowRecord> stored;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllBorrowInfo(stored));
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(TStr("2"), stored.front().expiry);
}

TEST_F(ManagerTest, AReplaceWithNothingToDoWritesNothing)
{
    // An empty replacement for a missing store succeeds without creating one, whereas the same
    // call with a record would create the file, the user and both lists.
    EXPECT_EQ(CASCADE_SUCCESS, as("alice").replaceCheckoutInfo({}));
    EXPECT_EQ(CASCADE_SUCCESS, as("alice").replaceBorrowInfo({}));
    EXPECT_FALSE(fileExists(storeFile())) << "no store is created for nothing";

    // In the first document alice is missing and must not be added for an empty table. In the
    // second her borrow list holds just a comment, which is no entry, so there is nothing to
    // remove and no reason to save.
    for (const char* document : {"<USERS><USER ID=\"bob\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER></USERS>",
                                 "<USERS><USER ID=\"alice\"><BORROWLICENSES><!-- only a comment --></BORROWLICENSES>"
                                 "<CHECKOUTLICENSES /></USER></USERS>"}) {
        SCOPED_TRACE(document);
        writeSealed(document);
        const std::string before = readFile(storeFile());
        EXPECT_EQ(CASCADE_SUCCESS, as("alice").replaceCheckoutInfo({}));
        EXPECT_EQ(CASCADE_SUCCESS, as("alice").replaceBorrowInfo({}));
        EXPECT_EQ(before, readFile(storeFile())) << "not even sealed again";
    }
}

// ---- store cycles --------------------------------------------------------------------

// In a cycle a change is saved at once, as outside one; a change that fails
// leaves nothing of itself to the operations after it.
TEST_F(ManagerTest, InACycleAChangeIsSavedAtOnceAndOneThatFailedIsNotSeen)
{
    // The cycle lasts as long as this object, here to the end of the test, and the operations take
    // no reference to it. The object must therefore have a name: an unnamed temporary would be
    // gone at the end of its own statement.
    StoreCycle cycle;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").setCheckoutInfo(checkout("f", "1", 1)));
    // storeText opens the file itself and does not ask the manager, so this shows that the change
    // has reached the disk while the cycle is still open.
    EXPECT_NE(std::string::npos, storeText().find("FEATURE=\"f\""));

    tarn::os::injectFault(tarn::os::FAULT_WRITE, 1);
    EXPECT_EQ(CASCADE_WRITE_ERROR, as("alice").setCheckoutInfo(checkout("g", "2", 1)));
    std::list<CheckoutRecord> records;
    // The failed set tried to add "g". If a document changed in memory were kept for the rest of
    // the cycle, this listing would show "f" and "g" although the file holds "f" alone.
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(records));
    EXPECT_EQ(std::vector<std::string>{"f"}, features(records));
}

// Nothing outlives a cycle: the first operation after it reads the file again.
TEST_F(ManagerTest, AfterACycleTheNextOperationSeesWhatAnotherWriterLeft)
{
    const auto holding = [](const char* feature) {
        return std::string("<USERS><USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES>"
                           "<CHECKOUTLICENSE FEATURE=\"") +
               feature + "\"><PID>1</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE></CHECKOUTLICENSES></USER></USERS>";
    };
    writeSealed(holding("f"));
    {
        // The inner block ends the cycle before the file is replaced; the listing inside it makes
        // sure the store has been read once during the cycle.
        StoreCycle cycle;
        std::list<CheckoutRecord> records;
        ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(records));
        EXPECT_EQ(std::vector<std::string>{"f"}, features(records));
    }
    // Written past the manager, as another process would do it. A document kept from the cycle
    // would still give "f" in the listing below.
    writeSealed(holding("g"));
    std::list<CheckoutRecord> records;
    ASSERT_EQ(CASCADE_SUCCESS, as("alice").getAllCheckoutInfo(records));
    EXPECT_EQ(std::vector<std::string>{"g"}, features(records));
}

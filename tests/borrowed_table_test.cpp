// The borrowed table: borrows, returns and the clean-up of passed dates, the
// expiry text (calendar and runtime forms, dates after 2038, dates the C
// library cannot represent), and the write-back in one store cycle.
#include "engine_fixture.h"
#include "expiry.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

using tarn::test::CaseName;
using tarn::test::EngineTest;

namespace {

typedef CTarnCascadeUtilTestAccess Access;

class BorrowedTable : public EngineTest {
protected:
    // The date comes in by value, so the engine gets the address of a copy. A test about the
    // caller's own struct has to call UpdateBorrowedTable directly.
    tarnCASCADESTATUS borrow(const TStr& feature, struct tm date) { return util.UpdateBorrowedTable(REQUEST_BORROW, feature, &date); }
    tarnCASCADESTATUS giveBack(const TStr& feature) { return util.UpdateBorrowedTable(REQUEST_RETURN, feature, nullptr); }
    tarnCASCADESTATUS cleanupAt(struct tm date) { return util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", &date); }
    // The decimal text the table stores for the date, so expected strings follow the machine's
    // time zone instead of holding fixed numbers.
    static std::string seconds(struct tm date) { return std::to_string(secondsOf(date)); }

    CTarnCascadeUtil util;
};

TEST_F(BorrowedTable, CalendarAndRuntimeFormsGiveTheSameText)
{
    const struct tm runtime = runtimeDate(2030, 6, 1);
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", calendarDate(2030, 6, 1)));
    // storedBorrows gives each borrow as feature, space, expiry, and joins several with " | " in
    // the order of the store.
    EXPECT_EQ("B " + seconds(runtime), storedBorrows(me()));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("C", runtime));
    EXPECT_EQ("B " + seconds(runtime) + " | C " + seconds(runtime), storedBorrows(me()));
}

TEST_F(BorrowedTable, CallersDateIsNotChanged)
{
    struct tm date = calendarDate(2030, 14, 40);  // out of range: mktime normalises its own copy
    // mktime writes normalised fields back through its pointer. Month 14 and day 40 would come
    // back changed if the engine handed it the caller's struct, so all three date fields are
    // compared with this copy.
    const struct tm before = date;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, "B", &date));
    EXPECT_EQ(before.tm_year, date.tm_year);
    EXPECT_EQ(before.tm_mon, date.tm_mon);
    EXPECT_EQ(before.tm_mday, date.tm_mday);
}

TEST_F(BorrowedTable, SecondBorrowReplacesTheDate)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", runtimeDate(2030, 6, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", runtimeDate(2031, 6, 1)));
    // One entry for B, with the 2031 date: the second borrow took the place of the first instead
    // of standing beside it, and A was written back untouched.
    EXPECT_EQ("A " + seconds(runtimeDate(2030, 1, 1)) + " | B " + seconds(runtimeDate(2031, 6, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, NullExpiryStoresTheCurrentTime)
{
    // The clock is read on both sides of the call, so the stored second must lie between the two
    // readings, either end included.
    const long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, "B", nullptr));
    const long long after = static_cast<long long>(std::time(nullptr));
    const std::list<sBorrow> table = Access::borrowedTable();
    ASSERT_EQ(1u, table.size());
    const long long stored = table.front().expiries.front().toLong();
    EXPECT_LE(before, stored);
    EXPECT_GE(after, stored);
}

TEST_F(BorrowedTable, ReturnOfAFeatureNotBorrowedKeepsTheOthers)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    // Returning an unknown feature succeeds as long as the user has some borrow. With none at all
    // the same request gives CASCADE_NOT_BORROWED.
    EXPECT_EQ(CASCADE_SUCCESS, giveBack("X"));
    EXPECT_EQ("A " + seconds(runtimeDate(2030, 1, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, ReturnOfTheLastBorrowRemovesTheEntry)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, giveBack("A"));
    EXPECT_EQ("B " + seconds(runtimeDate(2030, 1, 1)), storedBorrows(me()));
    ASSERT_EQ(CASCADE_SUCCESS, giveBack("B"));
    EXPECT_TRUE(Access::borrowedTable().empty());
    tarnCASCADESTATUS status;
    EXPECT_EQ("", storedBorrows(me(), &status));
    // With the last borrow gone the lookup reports the missing borrow, not a missing user.
    EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, status);
}

TEST_F(BorrowedTable, ReturnWithoutBorrowsWritesNothing)
{
    // No store at all: no file appears.
    EXPECT_EQ(CASCADE_NOT_BORROWED, giveBack("A"));
    EXPECT_FALSE(fileExists(storeFile()));

    // A store with the user's checkouts and another user's borrow: not a byte changes.
    storeCheckout(me(), "A", "1", 1);
    storeBorrow("someone-else", "A", "4000000000");
    const std::string before = readFile(storeFile());
    EXPECT_EQ(CASCADE_NOT_BORROWED, giveBack("A"));
    EXPECT_EQ(before, readFile(storeFile()));
}

// The clean-up drops expiries strictly before its time. With 12:00:00 as the time, 11:59:59 goes,
// while 12:00:00 and 12:00:01 stay.
TEST_F(BorrowedTable, CleanupKeepsTheExpiryEqualToItsTime)
{
    const struct tm now = runtimeDate(2030, 1, 1, 12, 0, 0);
    ASSERT_EQ(CASCADE_SUCCESS, borrow("past", runtimeDate(2030, 1, 1, 11, 59, 59)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("now", now));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("later", runtimeDate(2030, 1, 1, 12, 0, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, cleanupAt(now));
    EXPECT_EQ("now " + seconds(now) + " | later " + seconds(runtimeDate(2030, 1, 1, 12, 0, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, CleanupAtTheCurrentTimeDropsPassedBorrows)
{
    // 1000 seconds after 1970 has long passed and 4000000000 lies in 2096. The text "soon" holds
    // no number and is dropped with the passed borrow.
    storeBorrow(me(), "past", "1000");
    storeBorrow(me(), "future", "4000000000");
    storeBorrow(me(), "garbled", "soon");
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
    EXPECT_EQ("future 4000000000", storedBorrows(me()));
}

TEST_F(BorrowedTable, CleanupOfTheLastBorrowRemovesTheEntry)
{
    storeBorrow(me(), "past", "1000");
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
    EXPECT_TRUE(Access::borrowedTable().empty());
    EXPECT_EQ("", storedBorrows(me()));
}

// The lookup asks only whether the feature is in the table and does not look at the date, so a
// passed borrow still gives 1 here.
TEST_F(BorrowedTable, PassedBorrowCountsAsBorrowedUntilACleanup)
{
    storeBorrow(me(), "past", "1000");
    ASSERT_EQ(CASCADE_SUCCESS, Access::loadBorrowedTable(util));
    EXPECT_EQ(1, Access::isBorrowed(util, "past"));
    EXPECT_EQ(0, Access::isBorrowed(util, "other"));
}

// Dates after 19 January 2038 03:14:07 UTC keep their full value and survive
// the clean-up, rather than wrapping to a negative text that it would drop.
TEST_F(BorrowedTable, DatesAfter2038AreKeptInFull)
{
    const struct tm date = runtimeDate(2040, 1, 1);
    // This guards the test's own premise: 2040-01-01 is about 2208988800 seconds, above the 32-bit
    // limit of 2147483647. A date below it would pass without proving anything.
    ASSERT_GT(secondsOf(date), static_cast<long long>(INT_MAX));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", calendarDate(2040, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
    EXPECT_EQ("B " + seconds(date), storedBorrows(me()));

    // And they compare as 64-bit values: a clean-up after 2038 drops an earlier one.
    ASSERT_EQ(CASCADE_SUCCESS, borrow("C", runtimeDate(2045, 1, 1)));
    // B expires in 2040 and goes, C expires in 2045 and stays, though all three times are beyond
    // the 32-bit range.
    ASSERT_EQ(CASCADE_SUCCESS, cleanupAt(runtimeDate(2041, 1, 1)));
    EXPECT_EQ("C " + seconds(runtimeDate(2045, 1, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, DateTheLibraryCannotRepresentIsStoredAsMinusOneAndDroppedNext)
{
    // With every field at INT_MAX the normalised year no longer fits tm_year, so mktime fails and
    // returns -1 even where time_t has 64 bits. Stored as "-1", the expiry is earlier than any
    // current time, so the next clean-up drops it.
    struct tm date {};
    date.tm_year = INT_MAX;
    date.tm_mon = INT_MAX;
    date.tm_mday = INT_MAX;
    date.tm_hour = INT_MAX;
    date.tm_min = INT_MAX;
    date.tm_sec = INT_MAX;
    EXPECT_EQ(-1, tarn::engine::expiryTime(&date));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, "B", &date));
    EXPECT_EQ("B -1", storedBorrows(me()));
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
    EXPECT_EQ("", storedBorrows(me()));
}

TEST_F(BorrowedTable, OtherRequestTypesChangeNothing)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    // None of these three is a borrow request: each must report success and leave the table alone.
    for (RequestType type : {REQUEST_CHECKOUT, REQUEST_CLEANUP_CHECKOUTS, REQUEST_CANDIDATES})
        EXPECT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(type, "A", nullptr));
    EXPECT_EQ("A " + seconds(runtimeDate(2030, 1, 1)), storedBorrows(me()));
}

// Borrows with an empty feature name are replaced with the others in the one
// write-back, instead of never being found and doubling at every update.
TEST_F(BorrowedTable, EmptyFeatureBorrowIsNotDuplicated)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("", runtimeDate(2031, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("X", runtimeDate(2030, 1, 1)));
    // The text starts with a space because the first feature's name is empty. Its date is that of
    // the second borrow, 2031, and it appears once although two more updates wrote the table back.
    EXPECT_EQ(" " + seconds(runtimeDate(2031, 1, 1)) + " | X " + seconds(runtimeDate(2030, 1, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, FailedWriteBackLeavesTheStoreAsItWas)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", runtimeDate(2030, 1, 1)));
    ASSERT_EQ(CASCADE_SUCCESS, borrow("C", runtimeDate(2030, 1, 1)));
    const std::string before = readFile(storeFile());

    tarn::os::injectFault(tarn::os::FAULT_WRITE, 1);
    // EXPECT and not ASSERT: a failing ASSERT would leave the test body before clearFaults, and
    // the injected fault would stay on.
    EXPECT_NE(CASCADE_SUCCESS, borrow("D", runtimeDate(2030, 1, 1)));
    tarn::os::clearFaults();

    EXPECT_EQ(before, readFile(storeFile()));
}

TEST_F(BorrowedTable, UnknownAccountChangesNothing)
{
    ASSERT_EQ(CASCADE_SUCCESS, borrow("A", runtimeDate(2030, 1, 1)));
    const std::string before = readFile(storeFile());
    // A name of exactly maxUserNameLength units is already too long. It and the empty name must
    // both be refused for all three borrow requests, before the store is written.
    const std::u16string tooLong(Access::maxUserNameLength(), u'x');
    const std::u16string empty;
    for (const std::u16string* name : {&tooLong, &empty}) {
        Access::setAccountName(name);
        for (RequestType type : {REQUEST_BORROW, REQUEST_RETURN, REQUEST_CLEANUP_BORROWED})
            EXPECT_EQ(CASCADE_USER_NOT_FOUND, util.UpdateBorrowedTable(type, "A", nullptr));
    }
    EXPECT_EQ(before, readFile(storeFile()));
}

TEST_F(BorrowedTable, StoreFailingTheIntegrityCheckCountsAsEmpty)
{
    writeForeignStore();
    // The borrow succeeds over a store that cannot be accepted, and afterwards the new entry is
    // the only one for the user.
    ASSERT_EQ(CASCADE_SUCCESS, borrow("B", runtimeDate(2030, 1, 1)));
    EXPECT_EQ("B " + seconds(runtimeDate(2030, 1, 1)), storedBorrows(me()));
}

TEST_F(BorrowedTable, LoadFailureIsReturnedAndNothingIsWritten)
{
    // A user element without its borrow list.
    writeStoreDocument("<USERS><USER ID=\"" + me().str() + "\"/></USERS>");
    const std::string before = readFile(storeFile());
    // The missing list is reported as it is found. The engine does not add one on the way, which
    // the byte comparison below confirms.
    EXPECT_EQ(CASCADE_NO_BORROW_LIST, borrow("B", runtimeDate(2030, 1, 1)));
    EXPECT_EQ(before, readFile(storeFile()));
}

TEST_F(BorrowedTable, ClearUserRemovesOnlyThatUsersBorrows)
{
    storeBorrow(me(), "A", "4000000000");
    storeBorrow("someone-else", "A", "4000000001");
    // The checkout belongs to the user being cleared and the other borrow has the same feature
    // name, so a clear that matched too widely, by user or by feature, would show.
    storeCheckout(me(), "C", "1", 1);
    Access::clearUserBorrowedTable(util, me());
    EXPECT_EQ("", storedBorrows(me()));
    EXPECT_EQ("A 4000000001", storedBorrows("someone-else"));
    EXPECT_EQ("C 1 1", storedCheckouts(me()));
}

// Which form a date is read in: the calendar form only with a year above
// 1900 and a month above 0, else the runtime form, whose tm_year 1900 is the
// year 3800. Each row is stored as mktime of the structure it stands for.
struct DateFormCase {
    const char* name;
    int year;        // tm_year as given
    int month;       // tm_mon as given
    bool calendar;   // read as calendar year and month 1 to 12
};

void PrintTo(const DateFormCase& c, std::ostream* out) { *out << c.name; }

class BorrowDateForm : public BorrowedTable, public ::testing::WithParamInterface<DateFormCase> {};

TEST_P(BorrowDateForm, StoresTheMomentOfTheFormItIsIn)
{
    const DateFormCase& c = GetParam();
    struct tm given {};
    given.tm_year = c.year;
    given.tm_mon = c.month;
    given.tm_mday = 1;
    given.tm_hour = 12;
    given.tm_isdst = -1;
    struct tm meant = given;
    if (c.calendar) {
        meant.tm_year -= 1900;
        meant.tm_mon -= 1;
    }
    ASSERT_EQ(CASCADE_SUCCESS, borrow("F", given));
    EXPECT_EQ("F " + seconds(meant), storedBorrows(me()));
}

INSTANTIATE_TEST_SUITE_P(YearBoundary, BorrowDateForm,
                         ::testing::Values(DateFormCase{"Year1899January", 1899, 0, false},
                                           DateFormCase{"Year1899July", 1899, 6, false},
                                           DateFormCase{"Year1900January", 1900, 0, false},
                                           DateFormCase{"Year1900July", 1900, 6, false},
                                           DateFormCase{"Year1901January", 1901, 0, false},
                                           DateFormCase{"Year1901June", 1901, 6, true}),
                         CaseName());

} // namespace

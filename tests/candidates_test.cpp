// Cascade candidates: which members of the request's group are offered and in
// what order, for what the user holds; the fallbacks and the statuses; and
// the public checkout test.
#include "engine_fixture.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarn::test::CaseName;
using tarn::test::EngineTest;

namespace {

// Runs CTarnCascadeUtil against a stored table of checkouts and borrows and checks which cascade
// keys it offers and what it reports as checked out. The table-driven tests first put holdings in
// through the update calls, then ask once and compare the whole answer. The single tests write the
// store directly where the update calls cannot produce the state they need: another user's
// entries, entries past their end, or a document that fails to load. The parsed group outlives a
// single call, so several tests depend on the order of their calls.
typedef CTarnCascadeUtilTestAccess Access;

// P stands before Q, the key most rows request, and R and S after it. One group thus shows both
// that earlier members are left out and how later ones are reordered.
const char* const GROUP = "P:1;Q:1;R:1;S:1";

// One request with the holdings that precede it. The expected text is compared whole, so a row
// fixes membership, order, duplicates and separators at once.
struct CandidateCase {
    const char* name;
    std::vector<std::string> checkouts;  // feature keys checked out by this process
    std::vector<std::string> borrows;    // feature names borrowed
    // An int rather than a RequestType, so that rows can also carry -1 and 1000, which must leave
    // the caller's text as it was.
    int type;
    const char* feature;
    const char* version;
    // An empty text does not clear a group parsed earlier, so the rows with "" rely on no group
    // being there when their test starts.
    const char* raw;       // the group text passed with the request
    const char* before;    // the caller's candidates text before the call
    const char* expected;  // the candidates text after it
};

// ALL offers the held members first and then the others, while HELD offers the held ones only.
// When the requested key is in no group, both give that key alone, held or not.
const int ALL = REQUEST_CANDIDATES;
const int HELD = REQUEST_HELD_CANDIDATES;

std::vector<CandidateCase> candidateCases()
{
    return {
        {"NothingHeld", {}, {}, ALL, "Q", "1", GROUP, "", "Q:1;R:1;S:1"},
        {"NothingHeld_HeldOnly", {}, {}, HELD, "Q", "1", GROUP, "", ""},
        {"SHeld", {"S:1"}, {}, ALL, "Q", "1", GROUP, "", "S:1;Q:1;R:1"},
        {"SHeld_HeldOnly", {"S:1"}, {}, HELD, "Q", "1", GROUP, "", "S:1"},
        {"QAndSHeld", {"Q:1", "S:1"}, {}, ALL, "Q", "1", GROUP, "", "Q:1;S:1;R:1"},
        // Q checked out is dropped from held only.
        {"QCheckedOut_HeldOnly", {"Q:1", "S:1"}, {}, HELD, "Q", "1", GROUP, "", "S:1"},
        // Q borrowed stays in held only.
        {"QBorrowed_HeldOnly", {"S:1"}, {"Q"}, HELD, "Q", "1", GROUP, "", "Q:1;S:1"},
        {"QCheckedOutAndBorrowed", {"Q:1"}, {"Q"}, HELD, "Q", "1", GROUP, "", "Q:1"},
        // The example of the headers: the requested key checked out, with a
        // held member after it, and with one before it.
        {"KeyAndNextCheckedOut", {"Basic:1", "Pro:1"}, {}, ALL, "Basic", "1", "Basic:1;Pro:1;Suite:1", "",
         "Basic:1;Pro:1;Suite:1"},
        {"KeyAndNextCheckedOut_HeldOnly", {"Basic:1", "Pro:1"}, {}, HELD, "Basic", "1", "Basic:1;Pro:1;Suite:1", "",
         "Pro:1"},
        {"KeyAndOneBeforeCheckedOut_HeldOnly", {"Basic:1", "Pro:1"}, {}, HELD, "Pro", "1", "Basic:1;Pro:1;Suite:1", "",
         ""},
        // P held stays out before the request key.
        {"PHeldBeforeRequestKey", {"P:1"}, {}, ALL, "Q", "1", GROUP, "", "Q:1;R:1;S:1"},
        {"ROtherVersionHeld", {"R:2"}, {}, ALL, "Q", "1", GROUP, "", "R:1;Q:1;S:1"},
        {"RWithoutVersionHeld", {"R"}, {}, ALL, "Q", "1", GROUP, "", "R:1;Q:1;S:1"},
        {"RBorrowed", {}, {"R"}, ALL, "Q", "1", GROUP, "", "R:1;Q:1;S:1"},
        // A borrow is by feature name, not key.
        {"BorrowNamedLikeAKey", {}, {"R:1"}, ALL, "Q", "1", GROUP, "", "Q:1;R:1;S:1"},
        // Duplicate not held kept once at its first place.
        {"DuplicateNotHeld", {}, {}, ALL, "Q", "1", "P:1;Q:1;R:1;R:1;S:1", "", "Q:1;R:1;S:1"},
        {"DuplicateHeld", {"S:1"}, {}, ALL, "Q", "1", "Q:1;S:1;R:1;S:1", "", "S:1;Q:1;R:1"},
        {"RequestKeyTwice", {}, {}, ALL, "Q", "1", "Q:1;R:1;Q:1;S:1", "", "Q:1;R:1;S:1"},
        {"WalkFromTheFirstKey", {"P:1"}, {}, ALL, "Q", "1", "Q:1;P:1;Q:1", "", "P:1;Q:1"},
        {"LastMemberRequested", {"P:1"}, {}, ALL, "S", "1", GROUP, "", "S:1"},
        {"KeyInNoGroup", {}, {}, ALL, "X", "1", GROUP, "", "X:1"},
        {"KeyInNoGroup_HeldOnly", {}, {}, HELD, "X", "1", GROUP, "", "X:1"},
        {"KeyInNoGroupHeld", {"X:1"}, {"X"}, HELD, "X", "1", GROUP, "", "X:1"},   // held only
        // No group text was ever parsed.
        {"NoGroupText", {"Q:1"}, {}, ALL, "Q", "1", "", "", "Q:1"},
        {"NoGroupText_HeldOnly", {}, {}, HELD, "Q", "1", "", "", "Q:1"},
        // Empty version with a member written so.
        {"EmptyVersionOfAMember", {}, {}, ALL, "Q", "", "P:1;Q:;R:1", "", "Q:;R:1"},
        {"EmptyVersion", {}, {}, ALL, "Q", "", GROUP, "", "Q:"},
        {"VersionComparedAsText", {}, {}, ALL, "Q", "1.0", GROUP, "", "Q:1.0"},
        // Member without version is its own feature.
        {"MemberWithoutVersion", {"R:5"}, {}, ALL, "Q", "1", "Q:1;R;S:1", "", "R;Q:1;S:1"},
        // Caller's text is appended to without separator.
        {"AppendsToCallersText", {}, {}, ALL, "Q", "1", GROUP, "X", "XQ:1;R:1;S:1"},
        {"CallersTextUntouched", {}, {}, HELD, "Q", "1", GROUP, "X", "X"},
        {"TypeCheckout", {"S:1"}, {}, REQUEST_CHECKOUT, "Q", "1", GROUP, "X", "X"},
        {"TypeCleanup", {"S:1"}, {}, REQUEST_CLEANUP_BORROWED, "Q", "1", GROUP, "X", "X"},
        {"TypeNegative", {"S:1"}, {}, -1, "Q", "1", GROUP, "X", "X"},
        {"TypeLarge", {"S:1"}, {}, 1000, "Q", "1", GROUP, "X", "X"},
    };
}

class Candidates : public EngineTest, public ::testing::WithParamInterface<CandidateCase> {
protected:
    // Turns a row's holdings into store entries for the current user. It returns void because
    // ASSERT_EQ can only be used in a function that does.
    void hold(CTarnCascadeUtil& util, const CandidateCase& c)
    {
        for (const std::string& key : c.checkouts) {
            // Splits at the first colon. A key with none, such as "R", becomes the feature whole
            // with an empty version, because substr(0, npos) takes the entire string.
            const std::size_t colon = key.find(':');
            const std::string feature = key.substr(0, colon);
            const std::string version = colon == std::string::npos ? "" : key.substr(colon + 1);
            ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, feature, version));
        }
        // Borrows are passed on unsplit, so "R:1" is borrowed as a feature of that very name and
        // does not make the member R:1 held.
        for (const std::string& feature : c.borrows) {
            struct tm date = runtimeDate(2035, 1, 1);
            ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, feature, &date));
        }
    }
};

TEST_P(Candidates, OrderHeldFirstFromTheRequestKeyOn)
{
    const CandidateCase& c = GetParam();
    CTarnCascadeUtil util;
    hold(util, c);
    // Starts from the row's text rather than empty, since results are appended: "X" becomes
    // "XQ:1;R:1;S:1".
    TStr candidates = c.before;
    EXPECT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(static_cast<RequestType>(c.type), c.feature, c.version,
                                                        c.raw, candidates));
    EXPECT_EQ(c.expected, candidates.str());
}

INSTANTIATE_TEST_SUITE_P(Requests, Candidates, ::testing::ValuesIn(candidateCases()), CaseName());

class CandidateGeneration : public EngineTest {};

// A checkout request yields no candidates, yet its group text is still parsed and kept for later
// calls.
TEST_F(CandidateGeneration, RequestTypeNotServedStillReplacesTheGroup)
{
    CTarnCascadeUtil util;
    TStr candidates;
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CHECKOUT, "Q", "1", GROUP, candidates));
    EXPECT_TRUE(candidates.isEmpty());
    // Passes no group text, so S:1 can only come from the group the previous call left behind.
    // Without it the answer would be the fallback "R:1" alone.
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "R", "1", "", candidates));
    EXPECT_EQ("R:1;S:1", candidates.str());
}

TEST_F(CandidateGeneration, AnotherUsersHoldingsDoNotCount)
{
    // Written straight to the store under another user id. If these entries counted, the answer
    // would be "R:1;S:1;Q:1", as it is in the next test where the same two members are the current
    // user's own.
    storeCheckout("someone-else", "S:1", "1", 1);
    storeBorrow("someone-else", "R", "4000000000");
    CTarnCascadeUtil util;
    TStr candidates;
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "Q", "1", GROUP, candidates));
    EXPECT_EQ("Q:1;R:1;S:1", candidates.str());
}

// Generation reads the store as it is: it neither writes it nor runs the
// clean-up, so a checkout of an ended process still counts.
TEST_F(CandidateGeneration, NeverWritesTheStore)
{
    storeCheckout(me(), "S:1", "90000001", 1);
    // This borrow is past its end and would be dropped by the clean-up, but here it still puts R:1
    // among the held members.
    storeBorrow(me(), "R", "1000");
    const std::string before = readFile(storeFile());
    CTarnCascadeUtil util;
    TStr candidates;
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "Q", "1", GROUP, candidates));
    EXPECT_EQ("R:1;S:1;Q:1", candidates.str());
    EXPECT_EQ(before, readFile(storeFile()));
}

// A store content that cannot be loaded, with the status the request must then return.
struct LoadFailureCase {
    const char* name;
    bool document;      // the text is a document to save; otherwise sealed as it is
    // A std::string because one text contains the current user's id, which is put in at run time.
    std::string text;
    tarnCASCADESTATUS status;
};

TEST_F(CandidateGeneration, LoadFailureLeavesOutputAndGroupAlone)
{
    const LoadFailureCase cases[] = {
        {"no checkout list", true, "<USERS><USER ID=\"" + me().str() + "\"><BORROWLICENSES/></USER></USERS>",
         CASCADE_NO_CHECKOUT_LIST},
        {"not a document", false, "<USERS><USER", CASCADE_PARSE_ERROR},
    };
    for (const LoadFailureCase& c : cases) {
        CTarnCascadeUtil util;
        TStr candidates;
        // Has to succeed before the store is spoiled, so that there is a known group, A:1 and B:1,
        // for the failing call to leave alone.
        ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "A:1;B:1", candidates));
        if (c.document) writeStoreDocument(c.text);
        else writeSealedText(c.text);
        candidates = "kept";
        // The group text differs on purpose: had it been taken over, the first member would now be
        // X:1 instead of A:1.
        EXPECT_EQ(c.status, util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "X:1;A:1", candidates)) << c.name;
        EXPECT_EQ("kept", candidates.str()) << c.name;
        const std::list<sCascadingGroup> groups = Access::cascadingGroups();
        // Stops the test here if the list is empty, because front() on an empty list is undefined.
        ASSERT_EQ(1u, groups.size());
        EXPECT_EQ("A:1", groups.front().members.front().str()) << c.name;
        // The next case begins with a request that must succeed, which the broken store would
        // prevent.
        tarn::os::removeFile(storeFile());
    }
}

// ---- the checkout test ---------------------------------------------------------

struct CheckedOutCase {
    const char* name;
    const char* stored;    // the key checked out, "" for none
    const char* borrowed;  // a feature borrowed, "" for none
    const char* feature;
    const char* version;
    bool expected;
};

class IsCheckedOut : public EngineTest, public ::testing::WithParamInterface<CheckedOutCase> {};

// With an empty version the feature is compared with the part of a stored key before its first
// colon, so "A" matches A:1 and A:1:x but not AB:1. With a version the whole key must be equal.
// Borrows do not count.
TEST_P(IsCheckedOut, AnswersForTheFeatureOrTheExactKey)
{
    const CheckedOutCase& c = GetParam();
    CTarnCascadeUtil util;
    if (*c.stored) {
        const std::string key = c.stored;
        // Only the first colon separates, so "A:1:x" is checked out as feature "A" with version
        // "1:x".
        const std::size_t colon = key.find(':');
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, key.substr(0, colon),
                                                             colon == std::string::npos ? "" : key.substr(colon + 1)));
    }
    if (*c.borrowed) {
        struct tm date = runtimeDate(2035, 1, 1);
        ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, c.borrowed, &date));
    }
    // Starts as the opposite of the expected answer, so a call that leaves the output unset fails.
    bool checkedOut = !c.expected;
    EXPECT_EQ(CASCADE_SUCCESS, util.IsCheckedOut(c.feature, checkedOut, c.version));
    EXPECT_EQ(c.expected, checkedOut);
    // The private test on the table as just loaded agrees.
    EXPECT_EQ(c.expected ? 1 : 0, Access::isCheckedOutInTable(util, c.feature, c.version));
}

INSTANTIATE_TEST_SUITE_P(Keys, IsCheckedOut,
                         ::testing::Values(CheckedOutCase{"FeatureOfTheKey", "A:1", "", "A", "", true},
                                           CheckedOutCase{"ExactKey", "A:1", "", "A", "1", true},
                                           CheckedOutCase{"OtherVersion", "A:1", "", "A", "2", false},
                                           CheckedOutCase{"KeyWithoutVersion", "A", "", "A", "", true},
                                           CheckedOutCase{"VersionNotInTheKey", "A", "", "A", "1", false},
                                           CheckedOutCase{"FeatureOfATwoColonKey", "A:1:x", "", "A", "", true},
                                           CheckedOutCase{"TwoColonKey", "A:1:x", "", "A", "1:x", true},
                                           CheckedOutCase{"LongerFeature", "AB:1", "", "A", "", false},
                                           CheckedOutCase{"KeyAsFeature", "A:1", "", "A:1", "", false},
                                           CheckedOutCase{"NothingHeld", "", "", "A", "", false},
                                           CheckedOutCase{"BorrowedOnly", "", "A", "A", "", false},
                                           CheckedOutCase{"OtherKeyAndABorrow", "B:1", "A", "A", "", false}),
                         CaseName());

class PublicIsCheckedOut : public EngineTest {};

// The clean-up it runs first drops a checkout of a process that has ended.
TEST_F(PublicIsCheckedOut, CheckoutOfAnEndedProcessDoesNotCount)
{
    CTarnCascadeUtil util;
    // The checkout has to be recorded under the ended process, so the id is replaced before the
    // update and changed again before the query.
    Access::setProcessId(tarn::test::ENDED_PID_A);
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"));
    Access::setProcessId(0);
    bool checkedOut = true;
    EXPECT_EQ(CASCADE_SUCCESS, util.IsCheckedOut("A", checkedOut, ""));
    EXPECT_FALSE(checkedOut);
    // The entry is gone from the store as well, not merely skipped in the answer.
    EXPECT_EQ("", storedCheckouts(me()));
}

TEST_F(PublicIsCheckedOut, RunsTheBorrowCleanupToo)
{
    // One borrow past its end and one still running, so the test shows that the clean-up removes
    // the first and keeps the second.
    storeBorrow(me(), "old", "1000");
    storeBorrow(me(), "new", "4000000000");
    CTarnCascadeUtil util;
    bool checkedOut = true;
    EXPECT_EQ(CASCADE_SUCCESS, util.IsCheckedOut("old", checkedOut, ""));
    // A borrow never makes this true, so the proof of the clean-up is the stored list checked
    // next.
    EXPECT_FALSE(checkedOut);
    EXPECT_EQ("new 4000000000", storedBorrows(me()));
}

TEST_F(PublicIsCheckedOut, LoadFailureGivesItsStatusAndFalse)
{
    // The user has a borrow list but no checkout list, which is enough to make the load fail.
    writeStoreDocument("<USERS><USER ID=\"" + me().str() + "\"><BORROWLICENSES/></USER></USERS>");
    CTarnCascadeUtil util;
    // Set to true to show that a failed call still writes false, unlike candidate generation,
    // which leaves its output untouched on the same failure.
    bool checkedOut = true;
    EXPECT_EQ(CASCADE_NO_CHECKOUT_LIST, util.IsCheckedOut("A", checkedOut, ""));
    EXPECT_FALSE(checkedOut);
}

} // namespace

// Bad input of every kind against the store: hostile names and values through
// every exported function, names the document cannot carry, a name that
// would outgrow the file bound, documents nested far beyond what the parser
// survives (plain and disguised), and files far larger than the bound.
// Whatever the input, each call gives a clear status, and another user's
// entries stay as they were.
#include "reliability_support.h"

#include "cascade_document.h"
#include "store_inspect.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include "support/child_process.h"
#include "support/sealed_text.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarn::test::seal;
using tarn::test::TempStoreTest;

namespace {

std::string repeated(const std::string& piece, int times)
{
    std::string text;
    text.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TStr bytes(const std::string& text) { return TStr(text.data(), static_cast<int>(text.size()), 0); }

// Every byte from 1 to 255 once: control characters, XML metacharacters, and
// bytes that are not UTF-8 on their own.
std::string everyByteButNul()
{
    std::string text;
    for (int c = 1; c < 256; ++c) text += static_cast<char>(c);
    return text;
}

class BadInput : public TempStoreTest {
protected:
    // A user whose entries no call for another user may change.
    void SetUp() override
    {
        TempStoreTest::SetUp();
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", "alice", "100;200", "2"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1893456000"));
        mAliceCheckouts = tarn::test::storedCheckouts("alice");
        mAliceBorrows = tarn::test::storedBorrows("alice");
    }

    void expectAliceUnchanged()
    {
        tarnCASCADESTATUS status;
        EXPECT_EQ(mAliceCheckouts, tarn::test::storedCheckouts("alice", &status));
        EXPECT_EQ(CASCADE_SUCCESS, status);
        EXPECT_EQ(mAliceBorrows, tarn::test::storedBorrows("alice", &status));
        EXPECT_EQ(CASCADE_SUCCESS, status);
    }

    std::map<std::string, std::string> mAliceCheckouts;
    std::map<std::string, std::string> mAliceBorrows;
};

} // namespace

// User and feature names are attributes in the document and come back as
// written; process ids and expiries are element text and come back as
// written when they carry no white space at their ends or in runs (element
// text is condensed, see the next test).
TEST_F(BadInput, HostileNamesComeBackByteForByteThroughEveryFunction)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"markup metacharacters", "<USER ID=\"x\">&amp;&lt;'\""},
        {"end of a CDATA section", "]]>"},
        {"a CDATA section", "<![CDATA[<a>]]>"},
        {"a comment", "<!-- -->"},
        {"a declaration", "<?xml version=\"1.0\"?>"},
        {"character references", "&#x41;&#65;&#0;&#xFFFFFF;"},
        {"UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"bytes that are not UTF-8", "caf\xE9\xFF\xFE\xC3"},
        {"a byte order mark", "\xEF\xBB\xBF" "bom"},
        {"control characters", "a\x01\x02\x1b[31m\x7f" "b"},
        {"line breaks and tabs inside", "a\tb\nc\rd"},
        {"every byte value but NUL", everyByteButNul()},
        {"separators of the id lists", "1;2:3;;:"},
        {"64 KiB", repeated("<&>\"'x", 64 * 1024 / 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TStr text = bytes(c.text);
        // The same text as user, feature, process ids and expiry at once.
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo(text, text, text, "3"));
        TStr ids, count;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo(text, text, ids, count));
        EXPECT_EQ(c.text, ids.str());
        EXPECT_EQ("3", count.str());
        std::map<TStr, FeatureInfo> checkouts;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo(text, checkouts));
        ASSERT_EQ(1u, checkouts.size());
        EXPECT_EQ(c.text, checkouts.begin()->first.str());

        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo(text, text, text));
        TStr expiry;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo(text, text, expiry));
        EXPECT_EQ(c.text, expiry.str());
        std::map<TStr, TStr> borrows;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo(text, borrows));
        ASSERT_EQ(1u, borrows.size());
        EXPECT_EQ(c.text, borrows.begin()->first.str());
        EXPECT_EQ(c.text, borrows.begin()->second.str());

        // Lowering by the whole text takes the one id it is out again.
        ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo(text, text, text, "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo(text, text, ids, count));
        EXPECT_EQ("1", count.str());
        ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo(text, text, "", "0"));
        EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo(text, text, ids, count));
        ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveBorrowInfo(text, text));
        EXPECT_EQ(CASCADE_BORROW_NOT_FOUND, tarncascadeGetBorrowInfo(text, text, expiry));

        EXPECT_EQ(CASCADE_SUCCESS, tarn::test::storeFileStatus());
        expectAliceUnchanged();
    }
}

// The document's element text keeps no blanks at its ends and condenses
// inner runs of blanks to one; names, being attributes, keep theirs. (Tabs
// and line breaks are written as character references and survive.)
TEST_F(BadInput, BlanksInElementTextAreCondensedAndInNamesKept)
{
    const std::string name = "  two  blanks  ";
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo(bytes(name), "bob", "  17   18 "));
    std::map<TStr, TStr> borrows;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("bob", borrows));
    ASSERT_EQ(1u, borrows.size());
    EXPECT_EQ(name, borrows.begin()->first.str());
    EXPECT_EQ("17 18", borrows.begin()->second.str());
}

// A NUL byte would end the text inside the document, so that the entry went
// under a shorter name: another user's, or another feature of the user. Such
// a change is refused with CASCADE_WRITE_ERROR and nothing is written; reads
// and removes simply find nothing of that name.
TEST_F(BadInput, TextWithANulByteIsRefusedAndChangesNothing)
{
    const TStr nul = bytes(std::string("alice\0mallory", 13));
    const TStr feature = bytes(std::string("cad\0x", 5));
    const std::string before = readFile(storeFile());

    struct Case {
        const char* name;
        tarnCASCADESTATUS (*call)(const TStr& nulUser, const TStr& nulFeature);
        tarnCASCADESTATUS expected;
    };
    const Case cases[] = {
        {"checkout for the user", [](const TStr& u, const TStr&) { return tarncascadeSetCheckoutInfo("cad", u, "1", "1"); },
         CASCADE_WRITE_ERROR},
        {"checkout of the feature", [](const TStr&, const TStr& f) { return tarncascadeSetCheckoutInfo(f, "alice", "1", "1"); },
         CASCADE_WRITE_ERROR},
        {"checkout with the ids", [](const TStr& u, const TStr&) { return tarncascadeSetCheckoutInfo("solver:2.0", "alice", u, "1"); },
         CASCADE_WRITE_ERROR},
        {"borrow for the user", [](const TStr& u, const TStr&) { return tarncascadeSetBorrowInfo("cad", u, "1"); },
         CASCADE_WRITE_ERROR},
        {"borrow of the feature", [](const TStr&, const TStr& f) { return tarncascadeSetBorrowInfo(f, "alice", "1"); },
         CASCADE_WRITE_ERROR},
        {"borrow until the text", [](const TStr& u, const TStr&) { return tarncascadeSetBorrowInfo("cad", "alice", u); },
         CASCADE_WRITE_ERROR},
        {"remove a borrow of the user", [](const TStr& u, const TStr&) { return tarnCascadeRemoveBorrowInfo(u, "cad"); },
         CASCADE_USER_NOT_FOUND},
        {"remove a borrow of the feature", [](const TStr&, const TStr& f) { return tarnCascadeRemoveBorrowInfo("alice", f); },
         CASCADE_BORROW_NOT_FOUND},
        {"remove a checkout of the feature",
         [](const TStr&, const TStr& f) { return tarnCascadeRemoveCheckoutInfo("alice", f, "", "0"); },
         CASCADE_CHECKOUT_NOT_FOUND},
        {"read a checkout of the user", [](const TStr& u, const TStr&) {
             TStr ids, count;
             return tarncascadeGetCheckoutInfo("solver:2.0", u, ids, count);
         },
         CASCADE_USER_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.call(nul, feature));
        EXPECT_TRUE(before == readFile(storeFile())) << "the store file changed";
        EXPECT_TRUE(tarn::test::temporaryFilesIn(storeFolder()).empty());
    }
    expectAliceUnchanged();

    // The engine writes its table back through the same store operations.
    CTarnCascadeUtil util;
    EXPECT_EQ(CASCADE_WRITE_ERROR, util.UpdateCheckoutsTable(REQUEST_CHECKOUT, feature, ""));
    EXPECT_EQ(CASCADE_WRITE_ERROR, util.UpdateBorrowedTable(REQUEST_BORROW, feature, nullptr));
    EXPECT_TRUE(before == readFile(storeFile())) << "the store file changed";
}

// A name so long that the sealed file would pass the bound that every load
// applies would lock every user out of the store: it is refused instead.
TEST_F(BadInput, ANameThatWouldOutgrowTheFileBoundIsRefused)
{
    const std::string before = readFile(storeFile());
    const std::string huge(CascadeDocument::MAX_FILE_SIZE, 'x');
    EXPECT_EQ(CASCADE_WRITE_ERROR, tarncascadeSetBorrowInfo(TStr(huge), "mallory", "1"));
    EXPECT_EQ(CASCADE_WRITE_ERROR, tarncascadeSetCheckoutInfo("cad", TStr(huge), "1", "1"));
    EXPECT_TRUE(before == readFile(storeFile())) << "the store file changed";
    EXPECT_TRUE(tarn::test::temporaryFilesIn(storeFolder()).empty());
    expectAliceUnchanged();
}

// The parser recurses once per element level and has no limit of its own;
// tens of thousands of levels would overflow its stack. Each of these texts,
// sealed as the store file, is reported as not a document (4) by every
// function and stays in place; texts that only look deep are documents.
TEST_F(BadInput, DeepNestingAndItsDisguisesNeverReachTheParser)
{
    const int levels = 100000;
    struct Case {
        const char* name;
        std::string text;
        tarnCASCADESTATUS expected;
    };
    const Case cases[] = {
        {"plain", repeated("<a>", levels) + repeated("</a>", levels), CASCADE_PARSE_ERROR},
        {"never closed", repeated("<a>", levels), CASCADE_PARSE_ERROR},
        {"inside the root", "<USERS>" + repeated("<a>", levels) + repeated("</a>", levels) + "</USERS>",
         CASCADE_PARSE_ERROR},
        {"with attributes", repeated("<a b=\"1\" c='2'>", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in values", repeated("<a x=\"</a>\">", levels), CASCADE_PARSE_ERROR},
        {"'>' hidden in values", repeated("<a x='>'>", levels), CASCADE_PARSE_ERROR},
        {"empty-tag marks hidden in values", repeated("<a x=\"/>\">", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in comments", repeated("<a><!-- </a> -->", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in CDATA", repeated("<a><![CDATA[</a>]]>", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in unknown nodes", repeated("<a><!x </a>", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in instructions", repeated("<a><?x </a>?>", levels), CASCADE_PARSE_ERROR},
        {"end tags hidden in character references", "<USERS>" + repeated("<a>&#x</a>&#x0;", levels),
         CASCADE_PARSE_ERROR},
        {"a value ended by a character reference", "<USERS x=\"&#x\"&#x0;\">" + repeated("<a>", levels),
         CASCADE_PARSE_ERROR},
        {"after a declaration", "<?xml version=\"1.0\"?>" + repeated("<a>", levels), CASCADE_PARSE_ERROR},
        {"after a byte order mark", "\xEF\xBB\xBF" + repeated("<a>", levels), CASCADE_PARSE_ERROR},
        {"names of non-ASCII bytes", repeated("<\xC3\xA9>", levels), CASCADE_PARSE_ERROR},
        {"element names that are not ASCII", repeated("<\xFF>", levels), CASCADE_PARSE_ERROR},
        {"unfinished tags", repeated("<a", levels), CASCADE_PARSE_ERROR},
        {"tags in a comment are no nesting", "<USERS><!--" + repeated("<a>", levels) + "--></USERS>",
         CASCADE_SUCCESS},
        {"tags in CDATA are no nesting", "<USERS><![CDATA[" + repeated("<a>", levels) + "]]></USERS>",
         CASCADE_SUCCESS},
        {"tags in a value are no nesting", "<USERS N=\"" + repeated("&lt;a&gt;", levels) + "\" />", CASCADE_SUCCESS},
        {"many siblings are no nesting", "<USERS>" + repeated("<a />", levels) + "</USERS>", CASCADE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sealed = seal(c.text);
        writeFile(storeFile(), sealed);
        std::map<TStr, FeatureInfo> checkouts;
        std::map<TStr, TStr> borrows;
        const tarnCASCADESTATUS listed = tarncascadeGetCheckoutInfo("alice", checkouts);
        const tarnCASCADESTATUS borrowedListed = tarncascadeGetBorrowInfo("alice", borrows);
        const tarnCASCADESTATUS set = tarncascadeSetBorrowInfo("cad", "alice", "1");
        if (c.expected == CASCADE_PARSE_ERROR) {
            EXPECT_EQ(CASCADE_PARSE_ERROR, listed);
            EXPECT_EQ(CASCADE_PARSE_ERROR, borrowedListed);
            EXPECT_EQ(CASCADE_PARSE_ERROR, set);
            EXPECT_TRUE(sealed == readFile(storeFile())) << "the store file changed";
        } else {
            // A document without alice: she is added by the set.
            EXPECT_EQ(CASCADE_USER_NOT_FOUND, listed);
            EXPECT_EQ(CASCADE_SUCCESS, set);
        }
    }
}

// A file far beyond the bound is refused by its size, without being read
// into memory: a sparse file of 8 GiB costs no disk and would need 8 GiB of
// memory to read.
TEST_F(BadInput, AFileFarLargerThanTheBoundIsRefusedUnread)
{
    std::string error;
    if (!tarn::test::makeSparseFile(storeFile(), 8ull << 30, error))
        GTEST_SKIP() << "the file system takes no sparse file of 8 GiB: " << error;
    std::map<TStr, TStr> borrows;
    EXPECT_EQ(CASCADE_OPEN_ERROR, tarncascadeGetBorrowInfo("alice", borrows));
    EXPECT_EQ(CASCADE_OPEN_ERROR, tarncascadeSetBorrowInfo("cad", "alice", "1"));
    StoreInspection inspection;
    EXPECT_EQ(CASCADE_OPEN_ERROR, tarncascadeInspectStore(inspection));
    EXPECT_EQ(8ull << 30, fs::file_size(storeFile()));
}

// A long group text is parsed and ordered in time that grows with its
// length, not with its square: a few hundred thousand members would
// otherwise hold the process lock for many minutes, past the test's time-out.
TEST_F(BadInput, ALongGroupTextGivesItsCandidatesWithoutHanging)
{
    const int members = 600000;
    std::string group;
    for (int i = 0; i < members; ++i) group += "F" + std::to_string(i % (members / 2)) + ":1;";
    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateBorrowedTable(REQUEST_BORROW, "F299999", nullptr));
    TStr candidates;
    ASSERT_EQ(CASCADE_SUCCESS, util.GenerateCandidates(REQUEST_CANDIDATES, "F100000", "1", TStr(group), candidates));
    // From the request key on, each member once, the borrowed one first.
    std::string expected = "F299999:1";
    for (int i = 100000; i < members / 2 - 1; ++i) expected += ";F" + std::to_string(i) + ":1";
    for (int i = 0; i < 100000; ++i) expected += ";F" + std::to_string(i) + ":1";
    EXPECT_TRUE(expected == candidates.str()) << candidates.str().substr(0, 200);
}

// Long process-id lists, in the store or from a host, are walked in time that
// grows with their length: a list of 600,000 ids would otherwise hold the
// machine-wide mutex for many minutes, past the test's time-out.
TEST_F(BadInput, LongIdListsAreCheckedInAndLoweredWithoutHanging)
{
    const int ids = 600000;
    const std::string me = tarn::test::currentAccount();
    const std::string own = std::to_string(tarn::os::currentProcessId());
    std::string engineList, storeList, lowerBy, lowered;
    for (int i = 0; i < ids; ++i) {
        const std::string id = std::to_string(10000000 + i);
        engineList += (i ? ":" : "") + id + (i == ids / 2 ? ":" + own : "");
        storeList += (i ? ";" : "") + id;
        (i % 2 ? lowerBy : lowered) += (i > 1 ? ";" : "") + id;
    }
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("E:1", TStr(me), TStr(engineList), TStr::number(ids + 1)));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("S", "bob", TStr(storeList), "2"));

    CTarnCascadeUtil util;
    ASSERT_EQ(CASCADE_SUCCESS, util.UpdateCheckoutsTable(REQUEST_CHECKIN, "E", "1"));
    TStr got, count;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("E:1", TStr(me), got, count));
    EXPECT_EQ(std::to_string(ids), count.str());
    EXPECT_EQ(std::string::npos, (":" + got.str() + ":").find(":" + own + ":"));
    EXPECT_EQ(engineList.size() - own.size() - 1, got.str().size());

    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveCheckoutInfo("bob", "S", TStr(lowerBy), "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("S", "bob", got, count));
    EXPECT_TRUE(lowered == got.str()) << got.str().substr(0, 100);
}

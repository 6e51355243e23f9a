// The admin tool as a user runs it: the built program as a subprocess, on a
// prepared store in a fresh folder, its output and exit status checked.
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/tool_json.h"
#include "support/tool_process.h"
#include "support/windows_security.h"

#include "cascade_document.h"
#include "envelope.h"
#include "markup_scan.h"
#include "passphrase.h"

#include <tarncascade/store_api.h>
#include <tarnutil/tarn_mutex.h>
#include <os/os.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using tarn::test::JsonValue;
using tarn::test::ProgramResult;

namespace {

// The path comes from a macro that the build defines. runProgram and BackgroundProgram start this
// executable, so the tests see the tool through its arguments, output and exit status alone.
const char* const TOOL = TARN_TOOL_BINARY;

// StringSource with `true` pumps the whole text through the chain inside its constructor, so
// `sealed` is complete as soon as that returns. The source owns the filters created with `new` and
// deletes them. The passphrase is a parameter so that a case can seal with one that is not the
// store's.
std::string seal(const std::string& text, const char* passphrase)
{
    std::string sealed;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::AESEncryptorWithMAC(passphrase, new CryptoPP::StringSink(sealed)));
    return sealed;
}

// Undoes sealForStore in this process, without the tool, which gives
// DumpWritesTheOpenedTextExactly an independent text to compare with. The passphrase is kept in a
// named variable because the filter is handed a pointer into it.
std::string open(const std::string& sealed)
{
    std::string text;
    CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    CryptoPP::StringSource source(
        sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    return text;
}

// The object that cascadePassphrase returns is a temporary. It lives until the end of the full
// expression, so the pointer from data() stays valid while seal runs.
std::string sealForStore(const std::string& text) { return seal(text, tarn::cascadePassphrase().data()); }

// Puts bytes on disk as they are, without going through the store library, so a case can create a
// file that the library itself would not write. Binary mode keeps Windows from expanding newline
// bytes inside sealed data, and truncation makes an empty string give a file of length zero.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Seconds since 1970 of a local date and time.
long long localSeconds(int year, int month, int day, int hour = 0, int minute = 0)
{
    std::tm calendar = {};
    // The calendar structure counts years from 1900 and months from 0, so 2030-06-01 goes in as
    // 130, 5 and 1.
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    // With 0, a summer date in a zone that has it would come out an hour off from the local time
    // meant.
    calendar.tm_isdst = -1;
    // mktime gives -1 for a date it cannot represent. BorrowTakesDatesPast2038AndShowsThemAsGiven
    // relies on that value to decide which outcome to expect for the year 9999.
    return static_cast<long long>(std::mktime(&calendar));
}

// The offset from UTC of local time at that second, as the tool shows it
// after a date: " +02:00" in text (`spaced`), "+02:00" in RFC 3339. Worked
// out from the broken-down UTC and local times.
std::string offsetText(long long seconds, bool spaced)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local = *std::localtime(&time);
    std::tm utc = *std::gmtime(&time);
    local.tm_isdst = 0;
    utc.tm_isdst = 0;
    const long long minutes =
        static_cast<long long>(std::difftime(std::mktime(&local), std::mktime(&utc))) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%s%c%02lld:%02lld", spaced ? " " : "", minutes < 0 ? '-' : '+',
                  (minutes < 0 ? -minutes : minutes) / 60, (minutes < 0 ? -minutes : minutes) % 60);
    return text;
}

std::string pidText(long pid) { return std::to_string(pid); }

// The role of the child that endedProcessId starts by name: it does nothing and ends with status
// 0, so that only its process id is left to use.
TARN_CHILD_ROLE(endRightAway) { return 0; }

// The id of a process that has ended and been reaped.
std::string endedProcessId()
{
    tarn::test::ChildProcess child = tarn::test::ChildProcess::start("endRightAway");
    // Read while the child object still stands for a started process. After wait() the number
    // names no process until the system hands it out again, so tests fetch it just before they
    // need it.
    const long pid = child.pid();
    child.wait();
    return pidText(pid);
}

// The line of the text that holds every one of the fragments, or empty text.
std::string lineWith(const std::string& text, const std::vector<std::string>& fragments)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        bool all = true;
        // Fragments match as plain substrings in any order, so {"bob", "C"} accepts a line that
        // has both anywhere in it. Callers need fragments that single out the row they mean.
        for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) return line;
    }
    // Empty text stands for "no such line", which is why callers compare the result with "" in
    // both directions: unequal to require a line, equal to rule one out.
    return std::string();
}

// Without a line break, find gives npos and substr returns the whole text; empty output gives an
// empty first line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Polls for about ten seconds: 500 rounds with 20 ms of sleep each. The condition is tested before
// the first sleep, so one that already holds costs no time, and once more after the last sleep. It
// may run hundreds of times and so must be repeatable.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int round = 0; round < 500; ++round) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The base of the fixtures here. Tests set up the store by calling the library in this process,
// then run the tool as a subprocess on the same folder, and read the result back through the
// library or the output. This works because both run under one account: an entry written for
// mAccount is the tool's own.
class ToolTest : public tarn::test::TempStoreTest {
protected:
    void SetUp() override
    {
        // An override replaces the base version, so the base set-up has to be called by name, and
        // it goes first because the rest builds on it.
        TempStoreTest::SetUp();
        mAccount = tarn::test::currentAccount();
        mSelf = pidText(static_cast<long>(tarn::os::currentProcessId()));
    }

    // Runs the tool on this test's store folder.
    ProgramResult tool(std::vector<std::string> arguments)
    {
        // The option goes in front of the command, so the caller's list reads like a plain command
        // line. The parameter is taken by value because it is changed here.
        arguments.insert(arguments.begin(), {"--store", storeFolder()});
        return toolAsIs(arguments);
    }

    // Runs the tool with exactly these arguments, for tests that place --store themselves, leave
    // it out or pass nothing. Since tool() ends here too, every run through either method is also
    // checked for the store's passphrase in both output streams. The checks are not fatal, so the
    // caller still gets the result.
    ProgramResult toolAsIs(const std::vector<std::string>& arguments)
    {
        ProgramResult result = tarn::test::runProgram(TOOL, arguments);
        const std::string passphrase(tarn::cascadePassphrase().data());
        EXPECT_EQ(result.out.find(passphrase), std::string::npos) << "the passphrase was printed";
        EXPECT_EQ(result.err.find(passphrase), std::string::npos) << "the passphrase was printed";
        return result;
    }

    // Uses EXPECT because googletest's fatal ASSERT works only in functions that return void.
    // After a parse failure the test is marked failed, with the parser's message and the output,
    // and the caller goes on with whatever value there is.
    JsonValue json(const ProgramResult& result)
    {
        JsonValue value;
        std::string error;
        EXPECT_TRUE(tarn::test::parseJson(result.out, value, error)) << error << "\n" << result.out;
        return value;
    }

    // Two users: alice holds A:1 in this process and an ended one, borrows B
    // (until 1 June 2030) and Old (passed); bob holds C in this process.
    void prepareTwoUsers()
    {
        mEnded = endedProcessId();
        // Process ids are joined with a colon and the count matches their number, here 2. A
        // failing ASSERT leaves only this helper; the calling test still carries on.
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", "alice", (mSelf + ":" + mEnded).c_str(), "2"));
        ASSERT_EQ(CASCADE_SUCCESS,
                  tarncascadeSetBorrowInfo("B", "alice", std::to_string(localSeconds(2030, 6, 1)).c_str()));
        // 1000000000 seconds falls in September 2001, so this borrow has passed whenever the test
        // runs.
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("Old", "alice", "1000000000"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("C", "bob", mSelf.c_str(), "1"));
    }

    // The account that the tool's subprocess acts for. Entries under another name, such as
    // "someone-else", serve to show that the tool leaves them alone.
    std::string mAccount;
    // This test process's own id, which names a running process for as long as the test lasts.
    std::string mSelf;
    // Empty until prepareTwoUsers fills it; tests that don't call that helper fetch an ended id of
    // their own.
    std::string mEnded;
};

// ---- the file's states: verify tells them, and nothing reads the file destructively

struct StateCase {
    const char* name;
    // Receives the path of the store file and brings it into the state. It runs inside the test,
    // after the fixture has made the folder.
    std::function<void(const std::string& file)> prepare;
    // The exit status of verify, which also classifies the row for the other tests: 0 valid, 3
    // absent, 4 failed integrity, 5 malformed, 6 not a document, 7 unreadable.
    int verifyExit;
    // The wording that a user sees. It is looked for in verify's first line, in dump's error text
    // and in the "unusable store" message, so all of these have to use the same words.
    const char* words;
    const char* jsonState;
};

// googletest finds this overload by the argument's type and uses it in messages; without it, it
// would print the bytes of the structure.
void PrintTo(const StateCase& state, std::ostream* out) { *out << state.name; }

class ToolStateTest : public ToolTest, public ::testing::WithParamInterface<StateCase> {};

std::string validSealed()
{
    // A document large enough that a byte at offset 40 lies clear of the padding block.
    return sealForStore(
        "<USERS>\n    <USER ID=\"alice\">\n        <BORROWLICENSES />\n        <CHECKOUTLICENSES>\n"
        "            <CHECKOUTLICENSE FEATURE=\"A:1\">\n                <PID>1</PID>\n"
        "                <REFCOUNT>1</REFCOUNT>\n            </CHECKOUTLICENSE>\n"
        "        </CHECKOUTLICENSES>\n    </USER>\n</USERS>\n");
}

// One row per condition of the store file. ToolStateTest runs on all of them and
// ToolUnusableStoreTest on those that unusableStates picks by exit status, so a new row with
// status 5, 6 or 7 is tested by both. googletest needs the generated test names to be unique, so
// each row needs a name of its own.
const StateCase STATE_CASES[] = {
    {"Absent", [](const std::string&) {}, 3, "absent", "absent"},
    {"Valid", [](const std::string& file) { writeBytes(file, validSealed()); }, 0, "valid",
     "valid"},
    {"EmptyFile", [](const std::string& file) { writeBytes(file, ""); }, 4,
     "fails the integrity check", "fails-integrity"},
    {"SaltChanged",
     [](const std::string& file) {
         std::string bytes = validSealed();
         // Exclusive-or flips one bit, so the byte differs from before whatever its value was;
         // assigning a constant could happen to write the same byte again.
         bytes[0] ^= 0x40;
         writeBytes(file, bytes);
     },
     4, "fails the integrity check", "fails-integrity"},
    {"OtherPhrase",
     [](const std::string& file) {
         // The text is a proper document, correctly sealed. Only the passphrase differs, so the
         // result must come from the integrity check and not from the content.
         writeBytes(file, seal("<USERS />", "another passphrase of the right kind, but not the store's one!"));
     },
     4, "fails the integrity check", "fails-integrity"},
    {"BodyChanged",
     [](const std::string& file) {
         std::string bytes = validSealed();
         bytes[40] ^= 0x01;
         writeBytes(file, bytes);
     },
     4, "fails the integrity check", "fails-integrity"},
    {"BytesAdded", [](const std::string& file) { writeBytes(file, validSealed() + "12345"); },
     5, "malformed ciphertext", "malformed"},
    {"HeaderOnly", [](const std::string& file) { writeBytes(file, validSealed().substr(0, 24)); },
     5, "malformed ciphertext", "malformed"},
    {"NotXml", [](const std::string& file) { writeBytes(file, sealForStore("not <xml")); }, 6,
     "not a document", "not-a-document"},
    {"EmptyText", [](const std::string& file) { writeBytes(file, sealForStore("")); }, 6,
     "not a document", "not-a-document"},
    {"TooDeep",
     [](const std::string& file) {
         std::string text;
         // Opens ten more elements than the limit allows, and the next loop closes every one. The
         // text is well formed, so only its depth can be the reason for refusing it.
         for (int i = 0; i < tarn::markup::MAX_NESTING_DEPTH + 10; ++i) text += "<a>";
         for (int i = 0; i < tarn::markup::MAX_NESTING_DEPTH + 10; ++i) text += "</a>";
         writeBytes(file, sealForStore(text));
     },
     6, "not a document", "not-a-document"},
    {"TooLarge",
     [](const std::string& file) {
         // One byte over the limit. The content is no sealed text either, yet the expected state
         // is "unreadable" and not an integrity failure, so the size has to be judged before the
         // content.
         writeBytes(file, std::string(CascadeDocument::MAX_FILE_SIZE + 1, 'x'));
     },
     7, "unreadable", "unreadable"},
    {"IsAFolder", [](const std::string& file) { fs::create_directory(file); }, 7, "unreadable",
     "unreadable"},
};

TEST_P(ToolStateTest, VerifyNamesTheStateAndLeavesTheFileAsItWas)
{
    const StateCase& state = GetParam();
    state.prepare(storeFile());
    // Absent and IsAFolder have no content to compare. For them `before` stays empty, and the
    // later check is only that no regular file has appeared.
    const bool regularFile = fs::is_regular_file(storeFile());
    const std::string before = regularFile ? readFile(storeFile()) : std::string();

    ProgramResult verify = tool({"verify"});
    EXPECT_EQ(state.verifyExit, verify.exitCode) << verify.out << verify.err;
    // The colon and space in front tie the words to the place where the state is named, so that a
    // match elsewhere in the line, such as in the path, does not count.
    EXPECT_NE(firstLine(verify.out).find(std::string(": ") + state.words), std::string::npos) << verify.out;

    JsonValue value = json(tool({"verify", "--json"}));
    EXPECT_EQ(state.jsonState, value["state"].text);
    EXPECT_EQ(storeFile(), value["store"].text);

    // Neither inspection may delete or rewrite the file, whatever its state.
    tool({"show"});
    tool({"show", "--json"});
    tool({"dump"});
    // By now verify, show and dump have each run on the same file. An absent file must not have
    // been created, and a folder must not have been replaced by a file.
    EXPECT_EQ(regularFile, fs::is_regular_file(storeFile()));
    if (regularFile) {
        EXPECT_EQ(before, readFile(storeFile()));
    }
}

TEST_P(ToolStateTest, ShowAndDumpFailOnAFileTheyCannotRead)
{
    const StateCase& state = GetParam();
    state.prepare(storeFile());
    // An absent file counts as readable for show: a store that nobody has written to yet has no
    // entries, which is not an error. dump is stricter and succeeds only with status 0, since
    // without a file there is no text to print.
    const bool readable = state.verifyExit == 0 || state.verifyExit == 3;

    ProgramResult show = tool({"show"});
    EXPECT_EQ(readable ? 0 : 1, show.exitCode) << show.out;
    JsonValue value = json(tool({"show", "--json"}));
    EXPECT_EQ(state.jsonState, value["state"].text);
    // The list of users is an array in every state, failures included, so a script can loop over
    // it without first looking at the state.
    EXPECT_EQ(JsonValue::ARRAY, value["users"].type);

    ProgramResult dump = tool({"dump"});
    EXPECT_EQ(state.verifyExit == 0 ? 0 : 1, dump.exitCode) << dump.err;
    // Status 6 is left out because such a file opens with the passphrase and only its text is no
    // document, so dump may print that text. In the other failing states standard output has to
    // stay empty.
    if (state.verifyExit != 0 && state.verifyExit != 6) {
        EXPECT_EQ("", dump.out);
    }
    if (state.verifyExit != 0) {
        EXPECT_NE(dump.err.find(state.words), std::string::npos) << dump.err;
    }
}

INSTANTIATE_TEST_SUITE_P(States, ToolStateTest, ::testing::ValuesIn(STATE_CASES), tarn::test::CaseName());

// The states in which no store operation can use the file: malformed, not a
// document, unreadable. The library's queries count such a file as an empty
// store; the tool must not answer from that.
std::vector<StateCase> unusableStates()
{
    // Takes BytesAdded, HeaderOnly, NotXml, EmptyText, TooDeep, TooLarge and IsAFolder from the
    // table. The rows with status 4, which fail the integrity check, stay out, as do Valid and
    // Absent.
    std::vector<StateCase> states;
    for (const StateCase& state : STATE_CASES)
        if (state.verifyExit >= 5 && state.verifyExit <= 7) states.push_back(state);
    return states;
}

class ToolUnusableStoreTest : public ToolTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ToolUnusableStoreTest, EveryEngineCommandNamesTheStateFailsAndChangesNothing)
{
    const StateCase& state = GetParam();
    state.prepare(storeFile());
    const bool regularFile = fs::is_regular_file(storeFile());
    const std::string before = regularFile ? readFile(storeFile()) : std::string();
    // All commands run one after another on the same file, which is compared after each of them,
    // so a failure names the command that changed it.
    const std::vector<std::vector<std::string>> commands = {
        {"checkout", "A", "1"},
        {"checkin", "A", "1"},
        {"checkin", "Unrecorded"},
        {"borrow", "B", "--until", "2030-06-01"},
        {"return", "B"},
        {"cleanup"},
        {"is-checked-out", "A", "1"},
        {"is-checked-out", "A"},
        {"candidates", "--group", "A:1;B:1", "A", "1"},
        {"candidates", "--group", "A:1;B:1", "--held", "A", "1"},
    };
    for (const std::vector<std::string>& command : commands) {
        // A short label for failure messages, made of the command and its last argument: "checkout
        // 1", "return B", or just "cleanup".
        const std::string shown = command[0] + (command.size() > 1 ? " " + command.back() : "");
        ProgramResult result = tool(command);
        // is-checked-out's 1 means "no", so its failure status has a code of its own.
        EXPECT_EQ(command[0] == "is-checked-out" ? 8 : 1, result.exitCode) << shown << "\n" << result.out;
        EXPECT_NE(result.out.find("unusable store: " + storeFile() + ": " + state.words + " ("), std::string::npos)
            << shown << "\n" << result.out;
        // No answer that a script could take for the store's.
        std::istringstream lines(result.out);
        // Whole lines are compared because a substring search for "no" would already hit the words
        // "not a document" in the expected message.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE("no", line) << shown;
            EXPECT_NE("yes", line) << shown;
        }
        // On an empty store, candidates answers with the group as it was given, which looks like a
        // real result. The group must therefore not appear when the file could not be used.
        EXPECT_EQ(std::string::npos, result.out.find("A:1;B:1")) << shown << "\n" << result.out;
        EXPECT_EQ(regularFile, fs::is_regular_file(storeFile())) << shown;
        if (regularFile) {
            EXPECT_EQ(before, readFile(storeFile())) << shown;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(States, ToolUnusableStoreTest, ::testing::ValuesIn(unusableStates()),
                         tarn::test::CaseName());

TEST_F(ToolTest, VerifyOfAValidStoreCountsItsEntriesAndNotesWhatTheStoreCannotSee)
{
    writeFile(storeFile(),
              sealForStore("<USERS><USER ID=\"alice\"><BORROWLICENSES/><CHECKOUTLICENSES>"
                           "<CHECKOUTLICENSE FEATURE=\"A\"><PID>1</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>"
                           "</CHECKOUTLICENSES></USER><USER ID=\"alice\"/><USER/><USER ID=\"bob\"/></USERS>"));
    ProgramResult verify = tool({"verify"});
    EXPECT_EQ(0, verify.exitCode);
    EXPECT_NE(verify.out.find("2 accounts, 1 checkout, 0 borrows"), std::string::npos) << verify.out;
    EXPECT_NE(lineWith(verify.out, {"note:", "alice", "again"}), "") << verify.out;
    EXPECT_NE(lineWith(verify.out, {"note:", "no ID"}), "") << verify.out;
    EXPECT_NE(lineWith(verify.out, {"note:", "bob", "CASCADE_NO_CHECKOUT_LIST"}), "") << verify.out;
}

TEST_F(ToolTest, StoreOptionWinsOverTheEnvironment)
{
    prepareTwoUsers();
    tarn::test::TempFolder other;
    // The fixture's own store holds entries at this point, so reading it would give status 0.
    // Status 3 and the path in the output show that the empty folder from the option was used.
    // Here the option follows the command, while tool() puts it in front.
    ProgramResult verify = toolAsIs({"verify", "--store", other.path()});
    EXPECT_EQ(3, verify.exitCode) << verify.out;
    EXPECT_NE(verify.out.find(other.path() + "CascadeInfo.cas"), std::string::npos) << verify.out;
}

// ---- show and dump on a valid store

TEST_F(ToolTest, ShowListsEveryUsersEntriesWithProcessAndExpiryStates)
{
    prepareTwoUsers();
    ProgramResult show = tool({"show"});
    ASSERT_EQ(0, show.exitCode) << show.err;
    EXPECT_NE(lineWith(show.out, {"alice", "A:1", "2", mSelf + " running", mEnded + " ended"}), "") << show.out;
    EXPECT_NE(lineWith(show.out, {"bob", "C", mSelf + " running"}), "") << show.out;
    // The local time with its offset, which tells the reader what zone it is in.
    EXPECT_NE(lineWith(show.out, {"alice", "B", "2030-06-01 00:00:00" + offsetText(localSeconds(2030, 6, 1), true),
                                  "no"}),
              "")
        << show.out;
    EXPECT_NE(lineWith(show.out, {"alice", "Old", "yes"}), "") << show.out;

    // The columns line up: every row of the checkouts table starts its FEATURE column at one place.
    const std::string heading = lineWith(show.out, {"USER", "FEATURE", "COUNT"});
    const std::string row = lineWith(show.out, {"bob", "C"});
    EXPECT_EQ(heading.find("FEATURE"), row.find(" C ") + 1) << show.out;

    ProgramResult onlyBob = tool({"show", "--user", "bob"});
    EXPECT_EQ(0, onlyBob.exitCode);
    EXPECT_EQ("", lineWith(onlyBob.out, {"alice"})) << onlyBob.out;
    EXPECT_NE(lineWith(onlyBob.out, {"bob", "C"}), "");
    EXPECT_NE(onlyBob.out.find("Borrows: none"), std::string::npos) << onlyBob.out;
    // The heading counts what is listed, of what the store holds.
    EXPECT_NE(onlyBob.out.find(": valid, 1 of 2 accounts shown\n"), std::string::npos) << onlyBob.out;
    ProgramResult nobody = tool({"show", "--user", "carol"});
    EXPECT_NE(nobody.out.find(": valid, 0 of 2 accounts shown\nNothing recorded for account carol\n"), std::string::npos)
        << nobody.out;
}

TEST_F(ToolTest, ShowJsonReadsBackAsTheStoreHoldsIt)
{
    prepareTwoUsers();
    ProgramResult show = tool({"show", "--json"});
    ASSERT_EQ(0, show.exitCode);
    JsonValue value = json(show);
    EXPECT_EQ("valid", value["state"].text);
    EXPECT_EQ("CASCADE_SUCCESS", value["status"].text);
    ASSERT_EQ(2u, value["users"].size());

    const JsonValue& alice = value["users"][0];
    EXPECT_EQ("alice", alice["user"].text);
    ASSERT_EQ(1u, alice["checkouts"].size());
    const JsonValue& checkout = alice["checkouts"][0];
    EXPECT_EQ("A:1", checkout["feature"].text);
    EXPECT_EQ(2, checkout["count"].number);
    EXPECT_EQ(mSelf + ":" + mEnded, checkout["processIds"].text);
    ASSERT_EQ(2u, checkout["processes"].size());
    // Numbers are JSON numbers: a process id, a count, an expiry.
    EXPECT_EQ(JsonValue::NUMBER, checkout["processes"][0]["id"].type);
    EXPECT_EQ(std::stod(mSelf), checkout["processes"][0]["id"].number);
    EXPECT_TRUE(checkout["processes"][0]["running"].boolean);
    EXPECT_EQ(std::stod(mEnded), checkout["processes"][1]["id"].number);
    EXPECT_EQ(JsonValue::BOOLEAN, checkout["processes"][1]["running"].type);
    EXPECT_FALSE(checkout["processes"][1]["running"].boolean);

    ASSERT_EQ(2u, alice["borrows"].size());
    EXPECT_EQ("B", alice["borrows"][0]["feature"].text);
    EXPECT_EQ(JsonValue::NUMBER, alice["borrows"][0]["expiry"].type);
    EXPECT_EQ(static_cast<double>(localSeconds(2030, 6, 1)), alice["borrows"][0]["expiry"].number);
    EXPECT_EQ("2030-06-01T00:00:00" + offsetText(localSeconds(2030, 6, 1), false),
              alice["borrows"][0]["until"].text);
    EXPECT_FALSE(alice["borrows"][0]["passed"].boolean);
    EXPECT_TRUE(alice["borrows"][1]["passed"].boolean);

    JsonValue onlyBob = json(tool({"show", "--json", "--user", "bob"}));
    ASSERT_EQ(1u, onlyBob["users"].size());
    EXPECT_EQ("bob", onlyBob["users"][0]["user"].text);
}

TEST_F(ToolTest, NamesFromTheFileCannotDriveTheTerminalAndSurviveJson)
{
    // Holds a quote, the escape sequence that clears a terminal's screen, and a backslash at the
    // end. The text output must turn the escape byte into the four visible characters \x1b but
    // leaves the real backslash single; the JSON must decode to exactly this name.
    const std::string name = "ev\"il\x1b[2J\\";
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("F\x01", name.c_str(), "not a time"));
    ProgramResult show = tool({"show"});
    EXPECT_EQ(0, show.exitCode);
    EXPECT_EQ(std::string::npos, show.out.find('\x1b')) << show.out;
    EXPECT_NE(show.out.find("ev\"il\\x1b[2J\\"), std::string::npos) << show.out;
    EXPECT_NE(lineWith(show.out, {"F\\x01", "not a time", "?"}), "") << show.out;

    JsonValue value = json(tool({"show", "--json"}));
    ASSERT_EQ(1u, value["users"].size());
    EXPECT_EQ(name, value["users"][0]["user"].text);
    EXPECT_EQ("F\x01", value["users"][0]["borrows"][0]["feature"].text);
    // "not a time" is no number of seconds, so no date can be given for it. JSON says so with
    // null, and the text table with a question mark.
    EXPECT_EQ(JsonValue::NUL, value["users"][0]["borrows"][0]["until"].type);
}

// show --json gives a process id or an expiry as a number only when the
// number's own decimal form is the stored text; any other text, a number
// written another way among it, is given as stored.
TEST_F(ToolTest, ShowJsonGivesAStoredIdOrExpiryAsANumberOnlyWhenThatLosesNothing)
{
    struct Case {
        const char* stored;
        bool number;
        double value;   // when a number
    };
    const Case cases[] = {
        {"7", true, 7},   {"1893456000", true, 1893456000}, {"007", false, 0}, {"+7", false, 0},
        {"7.0", false, 0}, {"-07", false, 0}, {"9223372036854775808", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::remove(storeFile().c_str());
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("K", mAccount.c_str(), c.stored, "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("B", mAccount.c_str(), c.stored));
        JsonValue value = json(tool({"show", "--json"}));
        ASSERT_EQ(1u, value["users"].size());
        for (const JsonValue* given : {&value["users"][0]["checkouts"][0]["processes"][0]["id"],
                                       &value["users"][0]["borrows"][0]["expiry"]}) {
            if (c.number) {
                EXPECT_EQ(JsonValue::NUMBER, given->type);
                EXPECT_EQ(c.value, given->number);
            } else {
                EXPECT_EQ(JsonValue::STRING, given->type);
                EXPECT_EQ(c.stored, given->text);
            }
        }
    }
}

// A byte as \xNN, for naming bytes in a failure message.
std::string escapedByte(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

// Whether the text is valid UTF-8 and holds no control a terminal would act
// on: no C0 control but the line break, no DEL, no C1 control (U+0080 to U+009F).
bool terminalSafe(const std::string& text, std::string& why)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char first = static_cast<unsigned char>(text[i]);
        // The first byte fixes the length of the sequence. 0 marks bytes that cannot start one:
        // the continuation bytes 0x80 to 0xbf, 0xc0 and 0xc1, which could only begin overlong
        // forms, and everything from 0xf5 up, which would lie beyond U+10FFFF.
        std::size_t length = first < 0x80 ? 1 : first >= 0xc2 && first <= 0xdf ? 2 : first >= 0xe0 && first <= 0xef ? 3
                                           : first >= 0xf0 && first <= 0xf4   ? 4
                                                                               : 0;
        // Keeps only the payload bits of the first byte: the mask is 0x1f for two bytes, 0x0f for
        // three and 0x07 for four. With length 0 the value has no meaning, and it is rejected
        // below before it matters.
        unsigned long code = length == 1 ? first : first & (0x7f >> length);
        for (std::size_t k = 1; length && k < length; ++k) {
            // A missing or wrong continuation byte sets the length to 0, which ends the loop
            // through its condition and leads to the rejection below.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) length = 0;
            else code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        // The right number of bytes isn't enough. Three bytes for a code below 0x800 or four for
        // one below 0x10000 are overlong, 0xd800 to 0xdfff are surrogates, and F4 90 80 80 decodes
        // to 0x110000, just past the last code point.
        if (length == 0 || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
            why = "a byte outside valid UTF-8 at offset " + std::to_string(i);
            return false;
        }
        // Works on the decoded code point, not on bytes. C2 9B is valid UTF-8 but stands for
        // U+009B, which a terminal may take as the start of a control sequence, whereas a byte
        // 0x9b inside a longer character does no harm.
        if ((code < 0x20 && code != '\n') || (code >= 0x7f && code <= 0x9f)) {
            why = "the control U+" + std::to_string(code) + " (decimal) at offset " + std::to_string(i);
            return false;
        }
        i += length;
    }
    return true;
}

TEST_F(ToolTest, ControlsAndBytesOutsideUtf8AreEscapedInTextAndJson)
{
    const std::string replacement = "\xef\xbf\xbd";   // U+FFFD
    struct Case {
        const char* name;         // a user name as the store holds it
        const char* shown;        // as show prints it
        std::string inJson;       // as show --json gives it back, decoded
    } cases[] = {
        {"esc\x1b[31m", "esc\\x1b[31m", "esc\x1b[31m"},
        {"del\x7f", "del\\x7f", "del\x7f"},
        {"csi\xc2\x9b" "2J", "csi\\u009b2J", "csi\xc2\x9b" "2J"},
        {"evil\xc2\x9d" "0;title\xc2\x9c", "evil\\u009d0;title\\u009c", "evil\xc2\x9d" "0;title\xc2\x9c"},
        {"first\xc2\x80", "first\\u0080", "first\xc2\x80"},
        {"last\xc2\x9f", "last\\u009f", "last\xc2\x9f"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"raw\x9b" "2J", "raw\\x9b2J", "raw" + replacement + "2J"},
        {"osc\x9d" "0;t\x9c", "osc\\x9d0;t\\x9c", "osc" + replacement + "0;t" + replacement},
        {"cut\xc3", "cut\\xc3", "cut" + replacement},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf", "overlong" + replacement + replacement},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "surrogate" + replacement + replacement + replacement},
        {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80",
         "beyond" + replacement + replacement + replacement + replacement},
        {"Z\xc3\xa4hler\xe2\x82\xac\xf0\x9f\x98\x80", "Z\xc3\xa4hler\xe2\x82\xac\xf0\x9f\x98\x80",
         "Z\xc3\xa4hler\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    // Each name becomes a user of its own with one borrow. The loop below compares by index, so it
    // relies on the users being listed in the order recorded here.
    for (const Case& c : cases) ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("F", c.name, "2000000000"));

    ProgramResult show = tool({"show"});
    EXPECT_EQ(0, show.exitCode) << show.err;
    std::string why;
    EXPECT_TRUE(terminalSafe(show.out, why)) << why;
    ProgramResult asJson = tool({"show", "--json"});
    // The raw JSON text must be harmless on a terminal as well, so controls have to be escaped
    // there, although a parser gives them back unchanged.
    EXPECT_TRUE(terminalSafe(asJson.out, why)) << why;
    JsonValue value = json(asJson);
    ASSERT_EQ(sizeof cases / sizeof cases[0], value["users"].size()) << asJson.out;
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // Two spaces on either side mark the edges of the table cell, so the name must fill the
        // cell exactly, with nothing added before or after it.
        EXPECT_NE(lineWith(show.out, {std::string("  ") + c.shown + "  "}), "") << c.shown << "\n" << show.out;
        EXPECT_EQ(c.inJson, value["users"][i]["user"].text) << c.shown;
    }
}

TEST_F(ToolTest, WhatTheToolEchoesOfItsCommandLineIsEscaped)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* shown;
        int exitCode;
    } cases[] = {
        {{"frob\xc2\x9b" "2J"}, "unknown command 'frob\\u009b2J'", 2},
        {{"show", "--colour\x1b]0;t\x07"}, "unknown option '--colour\\x1b]0;t\\x07'", 2},
        {{"borrow", "B", "--until", "2030\xc2\x9d"}, "'2030\\u009d' is not a date", 2},
        {{"checkout", "A", "1", "extra\xc2\x9c"}, "too many operands for 'checkout': 'extra\\u009c'", 2},
        {{"show", "--user", "nobody\xc2\x9b" "31m"}, "Nothing recorded for account nobody\\u009b31m", 0},
#if !defined(_WIN32)
        // Windows hands a program its command line as UTF-16, which holds no such bytes.
        {{"frob\x9b" "2J"}, "unknown command 'frob\\x9b2J'", 2},
#endif
    };
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("F", "alice", "2000000000"));
    for (const Case& c : cases) {
        ProgramResult result = tool(c.arguments);
        const std::string shown = result.out + result.err;
        EXPECT_EQ(c.exitCode, result.exitCode) << c.shown;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.shown << "\n" << shown;
        std::string why;
        EXPECT_TRUE(terminalSafe(shown, why)) << c.shown << ": " << why;
    }
}

// The text as the manual page says to read an escape back: "\\" is one
// backslash, \xNN a byte, \uNNNN and \UNNNNNNNN a code point in UTF-8.
// False when the text holds a backslash that starts no escape.
bool readEscapesBack(const std::string& shown, std::string& text)
{
    auto hex = [&](std::size_t at, std::size_t digits, unsigned long& value) {
        if (at + digits > shown.size()) return false;
        value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            const char c = shown[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned long>(digit);
        }
        return true;
    };
    text.clear();
    for (std::size_t i = 0; i < shown.size();) {
        if (shown[i] != '\\') {
            text += shown[i++];
            continue;
        }
        if (i + 1 >= shown.size()) return false;
        const char kind = shown[i + 1];
        unsigned long code = 0;
        if (kind == '\\') {
            text += '\\';
            i += 2;
        } else if (kind == 'x' && hex(i + 2, 2, code)) {
            text += static_cast<char>(code);
            i += 4;
        } else if ((kind == 'u' && hex(i + 2, 4, code)) || (kind == 'U' && hex(i + 2, 8, code))) {
            if (code < 0x80) {
                text += static_cast<char>(code);
            } else if (code < 0x800) {
                text += static_cast<char>(0xc0 | (code >> 6));
                text += static_cast<char>(0x80 | (code & 0x3f));
            } else if (code < 0x10000) {
                text += static_cast<char>(0xe0 | (code >> 12));
                text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (code & 0x3f));
            } else {
                text += static_cast<char>(0xf0 | (code >> 18));
                text += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
                text += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (code & 0x3f));
            }
            i += kind == 'u' ? 6 : 10;
        } else {
            return false;
        }
    }
    return true;
}

// The first invisible or reordering character in the text (a format
// character, or a line or paragraph separator), as "U+202E"; empty when none.
std::string invisibleIn(const std::string& text)
{
    static const char* const INVISIBLE[] = {
        "\xc2\xad",     "\xd8\x9c",     "\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x80\x8e",
        "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac",
        "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa0", "\xe2\x81\xa4", "\xe2\x81\xa6", "\xe2\x81\xa7",
        "\xe2\x81\xa8", "\xe2\x81\xa9", "\xef\xbb\xbf", "\xf3\xa0\x80\x81", "\xf3\xa0\x81\x81"};
    for (const char* character : INVISIBLE)
        if (text.find(character) != std::string::npos) {
            std::string named;
            for (const char* c = character; *c; ++c) named += escapedByte(static_cast<unsigned char>(*c));
            return named;
        }
    return std::string();
}

// Names that differ only where a terminal shows nothing, or where one could
// be read as an escape of the other. Each pair must show differently.
const struct DisguisedName {
    const char* label;
    std::string name;
} DISGUISED_NAMES[] = {
    {"plain", "admin"},
    {"right-to-left override", "admin\xe2\x80\xae" "nimda"},
    {"left-to-right and right-to-left marks", "ad\xe2\x80\x8emin\xe2\x80\x8f"},
    {"Arabic letter mark", "\xd8\x9c" "admin"},
    {"embedding and pop", "\xe2\x80\xaa" "admin\xe2\x80\xac"},
    {"isolates", "\xe2\x81\xa6" "admin\xe2\x81\xa9"},
    {"zero-width space", "adm\xe2\x80\x8bin"},
    {"zero-width joiner", "admin\xe2\x80\x8d"},
    {"word joiner", "ad\xe2\x81\xa0min"},
    {"invisible plus", "admin\xe2\x81\xa4"},
    {"byte-order mark", "\xef\xbb\xbf" "admin"},
    {"soft hyphen", "ad\xc2\xadmin"},
    {"line separator", "admin\xe2\x80\xa8"},
    {"tag character", "admin\xf3\xa0\x81\x81"},
    {"escape control", "admin\x1b"},
    {"escape as four characters", "admin\\x1b"},
    {"override as six characters", "admin\\u202e"},
    {"C1 control", "admin\xc2\x9b"},
    {"C1 as six characters", "admin\\u009b"},
    {"one backslash", "admin\\"},
    {"two backslashes", "admin\\\\"},
    {"backslash and x", "admin\\x"},
    {"byte outside UTF-8", "admin\x9b"},
    {"that byte as four characters", "admin\\x9b"},
    {"two bytes outside UTF-8", "admin\x9b\x9c"},
};

TEST_F(ToolTest, EveryTwoNamesThatDifferShowDifferentlyInTextJsonAndDump)
{
    const std::size_t count = sizeof DISGUISED_NAMES / sizeof DISGUISED_NAMES[0];
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo(("F" + std::to_string(i)).c_str(),
                                                            DISGUISED_NAMES[i].name.c_str(), "2000000000"));

    // show: the USER cell of each borrow's row, read back as the manual says.
    ProgramResult show = tool({"show"});
    ASSERT_EQ(0, show.exitCode) << show.err;
    std::string why;
    EXPECT_TRUE(terminalSafe(show.out, why)) << why;
    EXPECT_EQ("", invisibleIn(show.out)) << show.out;
    std::vector<std::string> shownNames;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string feature = "  F" + std::to_string(i) + "  ";
        const std::string line = lineWith(show.out, {feature});
        ASSERT_NE("", line) << feature << "\n" << show.out;
        std::string cell = line.substr(2, line.find(feature) - 2);
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        std::string readBack;
        EXPECT_TRUE(readEscapesBack(cell, readBack)) << DISGUISED_NAMES[i].label << ": " << cell;
        EXPECT_EQ(DISGUISED_NAMES[i].name, readBack) << DISGUISED_NAMES[i].label << ": shown as " << cell;
        shownNames.push_back(cell);
    }

    // show --json: each name comes back whole, from the text or, for bytes
    // outside UTF-8, from its bytes in hexadecimal.
    ProgramResult asJson = tool({"show", "--json"});
    EXPECT_TRUE(terminalSafe(asJson.out, why)) << why;
    EXPECT_EQ("", invisibleIn(asJson.out)) << asJson.out;
    JsonValue value = json(asJson);
    ASSERT_EQ(count, value["users"].size()) << asJson.out;
    std::vector<std::string> jsonNames;
    for (std::size_t i = 0; i < count; ++i) {
        const JsonValue& user = value["users"][i];
        std::string name = user["user"].text;
        if (user.has("userBytes")) {
            std::string readBack;
            const std::string& hex = user["userBytes"].text;
            for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
                readBack += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
            EXPECT_EQ(DISGUISED_NAMES[i].name, readBack) << DISGUISED_NAMES[i].label;
            name = readBack;
        } else {
            EXPECT_EQ(DISGUISED_NAMES[i].name, name) << DISGUISED_NAMES[i].label;
        }
        jsonNames.push_back(name);
    }

    // dump: the document's own text, where every name stands as stored.
    ProgramResult dump = tool({"dump"});
    ASSERT_EQ(0, dump.exitCode) << dump.err;
    std::vector<std::string> dumpedNames;
    for (std::size_t at = dump.out.find("<USER ID=\""); at != std::string::npos;
         at = dump.out.find("<USER ID=\"", at + 1)) {
        const std::size_t start = at + 10;
        dumpedNames.push_back(dump.out.substr(start, dump.out.find('"', start) - start));
    }
    ASSERT_EQ(count, dumpedNames.size()) << dump.out;

    // And the echo of the command line: show --user with a name the store lacks.
    std::vector<std::string> echoedNames;
    for (std::size_t i = 0; i < count; ++i) {
#if defined(_WIN32)
        // Windows hands a program its command line as UTF-16, which holds no bytes outside UTF-8.
        if (DISGUISED_NAMES[i].name.find('\x9b') != std::string::npos) continue;
#endif
        ProgramResult echo = tool({"show", "--user", "x" + DISGUISED_NAMES[i].name});
        const std::string prefix = "Nothing recorded for account ";
        const std::size_t at = echo.out.find(prefix);
        ASSERT_NE(std::string::npos, at) << echo.out;
        const std::string echoed = echo.out.substr(at + prefix.size(), echo.out.find('\n', at) - at - prefix.size());
        std::string readBack;
        EXPECT_TRUE(readEscapesBack(echoed, readBack)) << echoed;
        EXPECT_EQ("x" + DISGUISED_NAMES[i].name, readBack) << DISGUISED_NAMES[i].label << ": echoed as " << echoed;
        EXPECT_TRUE(terminalSafe(echo.out, why)) << why;
        EXPECT_EQ("", invisibleIn(echo.out)) << DISGUISED_NAMES[i].label;
        echoedNames.push_back(echoed);
    }

    for (const std::vector<std::string>* names : {&shownNames, &jsonNames, &dumpedNames, &echoedNames})
        for (std::size_t i = 0; i < names->size(); ++i)
            for (std::size_t k = i + 1; k < names->size(); ++k)
                EXPECT_NE((*names)[i], (*names)[k]) << "two names look the same: " << (*names)[i];
}

TEST_F(ToolTest, DumpWritesTheOpenedTextExactly)
{
    prepareTwoUsers();
    // Taken before the run for two purposes: open() gives the text that dump must match byte for
    // byte, and the last check shows that dump didn't rewrite the file.
    const std::string sealed = readFile(storeFile());
    ProgramResult dump = tool({"dump"});
    EXPECT_EQ(0, dump.exitCode) << dump.err;
    EXPECT_EQ(open(sealed), dump.out);
    EXPECT_EQ(sealed, readFile(storeFile()));
}

TEST_F(ToolTest, DumpOfAFileThatDoesNotParseStillShowsItsText)
{
    // Sealed correctly but with unclosed elements: the text can be opened, yet it is no document.
    // dump then prints the text on standard output, names the parse error on the error stream and
    // still ends with status 1.
    writeFile(storeFile(), sealForStore("<USERS><USER>"));
    ProgramResult dump = tool({"dump"});
    EXPECT_EQ(1, dump.exitCode);
    EXPECT_EQ("<USERS><USER>", dump.out);
    EXPECT_NE(dump.err.find("CASCADE_PARSE_ERROR"), std::string::npos) << dump.err;
}

// ---- the engine's operations, for the calling account

TEST_F(ToolTest, CheckoutAndCheckinChangeTheAccountsEntry)
{
    ProgramResult checkout = tool({"checkout", "A", "1"});
    ASSERT_EQ(0, checkout.exitCode) << checkout.out << checkout.err;
    EXPECT_EQ("CASCADE_SUCCESS", firstLine(checkout.out));
    TStr ids, count;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("A:1", mAccount.c_str(), ids, count));
    EXPECT_EQ(TStr("1"), count);
    EXPECT_NE(lineWith(checkout.out, {mAccount, "holds A:1", "count 1"}), "") << checkout.out;

    ProgramResult second = tool({"checkout", "A", "1"});
    ASSERT_EQ(0, second.exitCode);
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("A:1", mAccount.c_str(), ids, count));
    EXPECT_EQ(TStr("2"), count);

    EXPECT_EQ(0, tool({"checkin", "A", "1"}).exitCode);
    ProgramResult last = tool({"checkin", "A", "1"});
    EXPECT_EQ(0, last.exitCode);
    EXPECT_NE(lineWith(last.out, {"holds no checkout of A:1"}), "") << last.out;
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("A:1", mAccount.c_str(), ids, count));
}

#if !defined(_WIN32)
// What another account may do to the lock file's name in a shared store:
// give the lock file a second name, or put a link at its name before it is
// made. Planted before the checkouts; returns the file whose bytes and mode
// must stay as they are ("" when there is none).
struct LockNameCase {
    const char* name;
    std::string (*plant)(const std::string& folder);
};

std::string plantedVictim(const std::string& folder)
{
    const std::string victim = folder + "elsewhere";
    std::ofstream(victim) << "another file";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    return victim;
}

const LockNameCase kLockNameCases[] = {
    {"SecondNameOfTheLockFile",
     [](const std::string& folder) {
         tarn::os::closeLockFile(tarn::os::openLockFile(folder + "CascadeMutex.lock"));
         fs::create_hard_link(folder + "CascadeMutex.lock", folder + "anything");
         return std::string();
     }},
    {"FileLinkedAtTheLockFilesName",
     [](const std::string& folder) {
         const std::string victim = plantedVictim(folder);
         fs::create_hard_link(victim, folder + "CascadeMutex.lock");
         return victim;
     }},
    {"SymbolicLinkAtTheLockFilesName",
     [](const std::string& folder) {
         const std::string victim = plantedVictim(folder);
         fs::create_symlink(victim, folder + "CascadeMutex.lock");
         return victim;
     }},
};

class ToolLockName : public ToolTest, public ::testing::WithParamInterface<LockNameCase> {};

// Three loops of checkouts at once: the store counts exactly the checkouts
// reported as done. Where the lock can be had through the name it is, and
// every checkout is done; where it cannot, none is, and none is counted.
TEST_P(ToolLockName, EveryCheckoutReportedDoneIsCounted)
{
    const std::string kept = GetParam().plant(storeFolder());
    const std::string before = kept.empty() ? std::string() : readFile(kept);
    const int loops = 3;
    const int each = 10;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int loop = 0; loop < loops; ++loop)
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                const ProgramResult result = tarn::test::runProgram(TOOL, {"--store", storeFolder(), "checkout", "A", "1"});
                if (result.exitCode == 0 && firstLine(result.out) == "CASCADE_SUCCESS") ++done;
            }
        });
    for (std::thread& thread : threads) thread.join();
    TStr ids, count;
    const int counted =
        tarncascadeGetCheckoutInfo("A:1", mAccount.c_str(), ids, count) == CASCADE_SUCCESS ? std::stoi(count.str()) : 0;
    EXPECT_EQ(done.load(), counted);
    if (!kept.empty()) {
        EXPECT_EQ(before, readFile(kept));
        EXPECT_EQ(0600, tarn::os::filePermissions(kept));
    }
    if (GetParam().plant != kLockNameCases[2].plant) {
        EXPECT_EQ(loops * each, done.load());
    } else {
        ProgramResult refused = tool({"checkout", "A", "1"});
        EXPECT_EQ("CASCADE_LOCK_FAILED", firstLine(refused.out)) << refused.out << refused.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolLockName, ::testing::ValuesIn(kLockNameCases), tarn::test::CaseName());

class ToolLockHolder : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// A process that keeps the store's lock: show and usage name it and its
// account after their listing; once it is gone they name nobody.
TEST_P(ToolLockHolder, ShowAndUsageNameAProcessThatKeepsTheLock)
{
    ASSERT_EQ(0, tool({"checkout", "A", "1"}).exitCode);
    const std::string marker = storeFolder() + "holds";
    tarn::test::ChildProcess holder = tarn::test::ChildProcess::start([marker] {
        TarnMutex mutex;
        if (!mutex.open("CascadeMutex") || !mutex.lock(-1)) return 1;
        std::ofstream(marker) << "ready";
        return tarn::test::sleepUntilKilled();
    });
    ASSERT_TRUE(waitUntil([&] { return fileExists(marker); }));
    ProgramResult held = tool({GetParam()});
    EXPECT_EQ(0, held.exitCode) << held.out << held.err;
    EXPECT_NE(lineWith(held.out, {"The store's lock \"CascadeMutex\" is held by process " + pidText(holder.pid()) +
                                      " (account " + mAccount + "), seen held since "}),
              "")
        << held.out;
    holder.kill();
    holder.wait();
    ProgramResult released = tool({GetParam()});
    EXPECT_EQ(std::string::npos, released.out.find("The store's lock")) << released.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolLockHolder, ::testing::Values("show", "usage"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
#endif

TEST_F(ToolTest, BorrowTakesALocalDateOrDateAndTime)
{
    struct Case {
        const char* until;
        long long expected;
    } cases[] = {
        {"2030-06-01", localSeconds(2030, 6, 1)},
        {"2030-06-01T08:30", localSeconds(2030, 6, 1, 8, 30)},
        {"2031-01-15 23:59:00", localSeconds(2031, 1, 15, 23, 59)},
    };
    for (const Case& c : cases) {
        // Every case borrows the same feature, so each run replaces the expiry that the one before
        // it recorded.
        ProgramResult borrow = tool({"borrow", "B", "--until", c.until});
        ASSERT_EQ(0, borrow.exitCode) << c.until << "\n" << borrow.out;
        EXPECT_EQ("CASCADE_SUCCESS", firstLine(borrow.out));
        TStr expiry;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("B", mAccount.c_str(), expiry));
        EXPECT_EQ(std::to_string(c.expected), expiry.str()) << c.until;
    }
}

TEST_F(ToolTest, BorrowTakesDatesPast2038AndShowsThemAsGiven)
{
    // The first second that a signed 32-bit count cannot hold (in UTC), a
    // date well past it, and the last one that Windows' runtime converts
    // (its calendar ends with the year 3000; Linux's goes on to 9999).
    struct Case {
        const char* until;
        long long expected;
        const char* shown;
    } cases[] = {
        {"2038-01-19T03:14:08", localSeconds(2038, 1, 19, 3, 14) + 8, "2038-01-19 03:14:08"},
        {"2040-06-01", localSeconds(2040, 6, 1), "2040-06-01 00:00:00"},
        {"3000-12-31T23:59:59", localSeconds(3000, 12, 31, 23, 59) + 59, "3000-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        ProgramResult borrow = tool({"borrow", "B", "--until", c.until});
        ASSERT_EQ(0, borrow.exitCode) << c.until << "\n" << borrow.out << borrow.err;
        EXPECT_NE(lineWith(borrow.out, {"borrows B until", std::string(c.shown) + offsetText(c.expected, true)}), "")
            << borrow.out;
        TStr expiry;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("B", mAccount.c_str(), expiry));
        EXPECT_EQ(std::to_string(c.expected), expiry.str()) << c.until;

        ProgramResult show = tool({"show"});
        EXPECT_NE(lineWith(show.out, {"B", std::string(c.shown) + offsetText(c.expected, true), "no"}), "")
            << show.out;
        JsonValue value = json(tool({"show", "--json"}));
        const JsonValue& recorded = value["users"][0]["borrows"][0];
        EXPECT_EQ(static_cast<double>(c.expected), recorded["expiry"].number);
        std::string until = c.shown;
        until[10] = 'T';
        EXPECT_EQ(until + offsetText(c.expected, false), recorded["until"].text);
        EXPECT_EQ(JsonValue::BOOLEAN, recorded["passed"].type);
        EXPECT_FALSE(recorded["passed"].boolean);
    }

    // The last day the date form names: recorded where the runtime's
    // calendar reaches it (Linux), refused with its own message where the
    // calendar ends before (Windows, after 3000), never kept as a borrow
    // that has passed.
    ProgramResult last = tool({"borrow", "B", "--until", "9999-12-31"});
    const long long lastSeconds = localSeconds(9999, 12, 31);
    if (lastSeconds == -1) {
        EXPECT_EQ(2, last.exitCode) << last.out;
        EXPECT_NE(last.err.find("beyond the dates this system's clock can represent"), std::string::npos) << last.err;
    } else {
        EXPECT_EQ(0, last.exitCode) << last.err;
        TStr expiry;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("B", mAccount.c_str(), expiry));
        EXPECT_EQ(std::to_string(lastSeconds), expiry.str());
    }
}

TEST_F(ToolTest, ReturnReportsAFailureStatusWhenNothingIsBorrowed)
{
    ProgramResult nothing = tool({"return", "B"});
    // An engine failure ends with 1, while 2 is kept for mistakes on the command line. The status
    // name still comes first on standard output.
    EXPECT_EQ(1, nothing.exitCode);
    EXPECT_EQ("CASCADE_NOT_BORROWED", firstLine(nothing.out));

    ASSERT_EQ(0, tool({"borrow", "B", "--until", "2030-06-01"}).exitCode);
    ProgramResult back = tool({"return", "B"});
    EXPECT_EQ(0, back.exitCode) << back.out;
    TStr expiry;
    EXPECT_NE(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("B", mAccount.c_str(), expiry));
}

TEST_F(ToolTest, CleanupDropsEndedProcessesAndPassedBorrowsOfTheAccountOnly)
{
    const std::string ended = endedProcessId();
    // Four entries cover the rules. K keeps its living process and drops to a count of 1, Gone
    // loses its only process and disappears, and Old has passed. The K of the other account also
    // names an ended process but must survive untouched.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("K", mAccount.c_str(), (mSelf + ":" + ended).c_str(), "2"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Gone", mAccount.c_str(), ended.c_str(), "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("Old", mAccount.c_str(), "1000000000"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("K", "someone-else", ended.c_str(), "1"));

    ProgramResult cleanup = tool({"cleanup"});
    ASSERT_EQ(0, cleanup.exitCode) << cleanup.out;
    EXPECT_EQ("CASCADE_SUCCESS", firstLine(cleanup.out));
    EXPECT_NE(lineWith(cleanup.out, {"dropped process " + ended, "from K"}), "") << cleanup.out;
    EXPECT_NE(lineWith(cleanup.out, {"dropped Gone"}), "") << cleanup.out;
    EXPECT_NE(lineWith(cleanup.out, {"dropped the borrow of Old"}), "") << cleanup.out;

    TStr ids, count;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("K", mAccount.c_str(), ids, count));
    EXPECT_EQ(TStr(mSelf), ids);
    EXPECT_EQ(TStr("1"), count);
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("Gone", mAccount.c_str(), ids, count));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("K", "someone-else", ids, count));
    EXPECT_EQ(TStr(ended), ids);

    // A second run finds nothing left, which shows that the first one saved its result, and that
    // the other account's ended process isn't offered for removal either.
    ProgramResult again = tool({"cleanup"});
    EXPECT_NE(again.out.find("nothing to drop"), std::string::npos) << again.out;
}

TEST_F(ToolTest, IsCheckedOutAnswersForAFeatureOrAKey)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", mAccount.c_str(), mSelf.c_str(), "1"));
    ASSERT_EQ(CASCADE_SUCCESS,
              tarncascadeSetBorrowInfo("B", mAccount.c_str(), std::to_string(localSeconds(2030, 6, 1)).c_str()));
    // A feature without a version matches any held version, so "A" finds A:1, while "A" with "2"
    // does not. B is only borrowed, and a borrow does not count as a checkout.
    struct Case {
        std::vector<std::string> operands;
        const char* answer;
    } cases[] = {
        {{"A"}, "yes"}, {{"A", "1"}, "yes"}, {{"A", "2"}, "no"}, {{"B"}, "no"}, {{"Z"}, "no"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"is-checked-out"};
        arguments.insert(arguments.end(), c.operands.begin(), c.operands.end());
        ProgramResult result = tool(arguments);
        // Like grep, the command answers through its exit status: 0 for yes and 1 for no. Both are
        // successful operations, so the first line is CASCADE_SUCCESS either way.
        EXPECT_EQ(std::string(c.answer) == "yes" ? 0 : 1, result.exitCode) << result.out;
        EXPECT_EQ(std::string("CASCADE_SUCCESS\n") + c.answer + "\n", result.out) << arguments.back();
    }
}

TEST_F(ToolTest, CandidatesPutWhatTheAccountHoldsFirst)
{
    // With nothing held, the group comes back in the order given. Once C is borrowed, C:1 moves to
    // the front and the others keep their order, and --held leaves only C:1. For X, which is not
    // in the group, the answer is just its own key.
    ProgramResult before = tool({"candidates", "--group", "A:1;B:1;C:1", "A", "1"});
    EXPECT_EQ("CASCADE_SUCCESS\nA:1;B:1;C:1\n", before.out);

    ASSERT_EQ(CASCADE_SUCCESS,
              tarncascadeSetBorrowInfo("C", mAccount.c_str(), std::to_string(localSeconds(2030, 6, 1)).c_str()));
    EXPECT_EQ("CASCADE_SUCCESS\nC:1;A:1;B:1\n", tool({"candidates", "--group", "A:1;B:1;C:1", "A", "1"}).out);
    EXPECT_EQ("CASCADE_SUCCESS\nC:1\n", tool({"candidates", "--group", "A:1;B:1;C:1", "--held", "A", "1"}).out);
    EXPECT_EQ("CASCADE_SUCCESS\nX:1\n", tool({"candidates", "--group", "A:1;B:1;C:1", "X", "1"}).out);
}

TEST_F(ToolTest, AnOperationOnADamagedStorePrintsItsStatusAndChangesNothing)
{
    // The file opens with the store's passphrase but cannot be parsed. Comparing the sealed bytes
    // after each operation shows that none of them replaced it with a fresh store.
    const std::string sealed = sealForStore("<USERS><unclosed>");
    writeFile(storeFile(), sealed);
    const std::vector<std::vector<std::string>> operations = {
        {"checkout", "A", "1"},       {"checkin", "A"},   {"borrow", "B", "--until", "2030-06-01"},
        {"return", "B"},              {"cleanup"},        {"candidates", "--group", "A:1", "A", "1"},
        {"is-checked-out", "A", "1"},
    };
    for (const std::vector<std::string>& operation : operations) {
        ProgramResult result = tool(operation);
        // is-checked-out's 1 means "no", so its failure status has a code of its own.
        EXPECT_EQ(operation[0] == "is-checked-out" ? 8 : 1, result.exitCode) << operation[0] << "\n" << result.out;
        EXPECT_EQ("CASCADE_PARSE_ERROR", firstLine(result.out)) << operation[0];
        EXPECT_EQ(sealed, readFile(storeFile())) << operation[0];
    }
}

// ---- hold: a stand-in host, interrupted

class ToolHoldTest : public ToolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ToolHoldTest, AnInterruptedHoldChecksItsKeyIn)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("H:1", mAccount.c_str(), mSelf.c_str(), "1"));
    tarn::test::BackgroundProgram hold(TOOL, {"--store", storeFolder(), "hold", "H", "1"});
    const std::string holder = pidText(hold.pid());
    auto holds = [&] {
        TStr ids, count;
        return tarncascadeGetCheckoutInfo("H:1", mAccount.c_str(), ids, count) == CASCADE_SUCCESS &&
               ids.str().find(holder) != std::string::npos && count == TStr("2");
    };
    ASSERT_TRUE(waitUntil(holds)) << hold.outputSoFar();
    ASSERT_TRUE(waitUntil([&] { return hold.outputSoFar().find("until interrupted") != std::string::npos; }));

    hold.signal(GetParam());
    ProgramResult result = hold.wait();
    EXPECT_EQ(0, result.exitCode) << result.out << result.err;
    EXPECT_NE(result.out.find("checked in H:1"), std::string::npos) << result.out;

    // The holder's id and its count are gone; the other holder's checkout stays.
    TStr ids, count;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("H:1", mAccount.c_str(), ids, count));
    EXPECT_EQ(TStr("1"), count);
    EXPECT_EQ(std::string::npos, ids.str().find(holder)) << ids.str();
}

// A check-in from a process that holds no id of the key (the tool's own)
// lowers the count and leaves the ids; the clean-up then drops the ended
// ids but keeps the key while its holder runs, and says what it dropped;
// the holder's own check-in later finds its checkout.
TEST_F(ToolTest, TheCleanUpKeepsTheCheckoutOfARunningHolder)
{
    tarn::test::BackgroundProgram hold(TOOL, {"--store", storeFolder(), "hold", "Pro", "1"});
    const std::string holder = pidText(hold.pid());
    ASSERT_TRUE(waitUntil([&] { return hold.outputSoFar().find("until interrupted") != std::string::npos; }))
        << hold.outputSoFar();
    ASSERT_EQ(0, tool({"checkout", "Pro", "1"}).exitCode);
    ASSERT_EQ(0, tool({"checkin", "Pro", "1"}).exitCode);
    TStr ids, count;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("Pro:1", mAccount.c_str(), ids, count));
    ASSERT_EQ(TStr("1"), count) << ids.str();

    ProgramResult cleanup = tool({"cleanup"});
    ASSERT_EQ(0, cleanup.exitCode) << cleanup.out;
    EXPECT_EQ("", lineWith(cleanup.out, {holder})) << cleanup.out;
    EXPECT_NE(lineWith(cleanup.out, {"dropped process ", "(ended) from Pro:1"}), "") << cleanup.out;
    EXPECT_EQ("", lineWith(cleanup.out, {"no process holds it"})) << cleanup.out;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("Pro:1", mAccount.c_str(), ids, count)) << cleanup.out;
    EXPECT_EQ(TStr(holder), ids);
    EXPECT_EQ(TStr("1"), count);

    hold.signal(SIGINT);
    ProgramResult held = hold.wait();
    EXPECT_NE(held.out.find("checked in Pro:1"), std::string::npos) << held.out;
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_FOUND, tarncascadeGetCheckoutInfo("Pro:1", mAccount.c_str(), ids, count));
}

// Windows has no signals: the hold is interrupted as its console's Ctrl-Break would.
#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Signals, ToolHoldTest, ::testing::Values(SIGINT),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("Interrupt"); });
#else
INSTANTIATE_TEST_SUITE_P(Signals, ToolHoldTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT ? std::string("Interrupt")
                                                         : info.param == SIGTERM ? "Terminate" : "HangUp";
                         });
#endif

// ---- the store folder, made ahead of the first store file

TEST_F(ToolTest, PrepareStoreMakesTheFolderChainOnceAndNoStoreFile)
{
    const std::string separator(1, tarn::os::pathSeparator());
    const std::string upper = storeFolder() + "made" + separator;
    const std::string folder = upper + "below" + separator;

    ProgramResult first = toolAsIs({"--store", folder, "prepare-store"});
    ASSERT_EQ(0, first.exitCode) << first.out << first.err;
    EXPECT_EQ(0u, first.out.find("CASCADE_SUCCESS\nmade the store folder " + folder + "\n")) << first.out;
    EXPECT_EQ("", first.err);
#if !defined(_WIN32)
    // It says who may use the store it made, and how to share it.
    EXPECT_NE(first.out.find("\n  mode 0770 (drwxrwx---), owner "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("For several\n  accounts: prepare-store --group NAME, or --everyone.\n"), std::string::npos)
        << first.out;
#endif
    ASSERT_TRUE(fs::is_directory(folder));
    // Nothing is written into it: no store file, no lock file.
    EXPECT_TRUE(fs::is_empty(folder));
    // Each folder made has the access the store gives the folders it makes.
#if defined(_WIN32)
    // The store folder is shared; every account may pass through the one
    // above it, and do no more there.
    const DWORD storeNeeds = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;
    EXPECT_EQ(tarn::test::worldRightsOn(folder) & storeNeeds, storeNeeds);
    const DWORD passThrough = FILE_LIST_DIRECTORY | FILE_TRAVERSE;
    EXPECT_EQ(tarn::test::worldRightsOn(upper) & passThrough, passThrough);
    EXPECT_EQ(tarn::test::worldRightsOn(upper) & (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE), 0u);
#else
    EXPECT_EQ(0770, tarn::os::filePermissions(upper));
    EXPECT_EQ(0770, tarn::os::filePermissions(folder));
#endif

    // Again: the folder is there, and left as it was.
    writeBytes(folder + "kept", "x");
    ProgramResult again = toolAsIs({"--store", folder, "prepare-store"});
    EXPECT_EQ(0, again.exitCode) << again.out << again.err;
    EXPECT_EQ(0u, again.out.find("CASCADE_SUCCESS\nthe store folder " + folder + " is there already, left as it was\n"))
        << again.out;
    EXPECT_EQ("x", readFile(folder + "kept"));

    // Without --store: the library's own location, here the test's store
    // folder, named by the environment variable as a shell names it.
    tarn::test::ScopedEnvironment variable("TARN_CASCADE_FILE_LOCATION", storeFolder());
    ProgramResult located = toolAsIs({"prepare-store"});
    EXPECT_EQ(0, located.exitCode) << located.out << located.err;
    EXPECT_NE(located.out.find(" " + storeFolder() + " is there already"), std::string::npos) << located.out;
}

TEST_F(ToolTest, PrepareStoreFailsWhereAFileStandsInTheChain)
{
    const std::string separator(1, tarn::os::pathSeparator());
    writeBytes(storeFolder() + "taken", "mine");
    for (const std::string& folder : {storeFolder() + "taken" + separator,
                                      storeFolder() + "taken" + separator + "below" + separator}) {
        ProgramResult result = toolAsIs({"--store", folder, "prepare-store"});
        EXPECT_EQ(1, result.exitCode) << folder;
        EXPECT_EQ(0u, result.out.find("CASCADE_FILE_UNAVAILABLE\n")) << result.out;
        EXPECT_NE(result.out.find("cannot make the store folder " + folder + "\n"), std::string::npos) << result.out;
    }
    EXPECT_EQ("mine", readFile(storeFolder() + "taken"));
}

#if !defined(_WIN32)
// ---- one store shared by several accounts (POSIX)

// Two test-only accounts in a test-only group and one outside it, made by
// root with groupadd and useradd for the test and removed after it; the
// tool runs as each of them through setpriv (their ids and groups, as a
// login gives them). They run a copy of the built tool and its libraries
// in a temporary folder open to every account, so that the tests run also
// where the build tree is closed to other accounts (a clone in a folder of
// mode 0700, as root's home is).
class ToolAccountsTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        if (!tarn::test::isRoot()) GTEST_SKIP() << "needs root: makes test accounts with useradd and runs the tool as them";
        const std::string tag = "tct" + std::to_string(tarn::os::currentProcessId());
        mGroup = tag + "g";
        mFirst = tag + "a";
        mSecond = tag + "b";
        mOutsider = tag + "c";
        ASSERT_TRUE(run("groupadd " + mGroup));
        mMade.push_back("groupdel " + mGroup);
        for (const std::string& account : {mFirst, mSecond, mOutsider}) {
            const std::string groups = account == mOutsider ? "" : " --groups " + mGroup;
            ASSERT_TRUE(run("useradd --no-create-home --shell /usr/sbin/nologin" + groups + " " + account));
            mMade.push_back("userdel " + account);
        }
        mToolCopy.reset(new tarn::test::TempFolder());
        ASSERT_EQ(0, ::chmod(mToolCopy->path().c_str(), 0755));
        for (const char* file : {TOOL, TARN_TOOL_LIBRARY, TARN_UTIL_LIBRARY}) {
            std::error_code error;
            fs::copy_file(file, mToolCopy->path() + fs::path(file).filename().string(), error);
            ASSERT_FALSE(error) << file << ": " << error.message();
        }
        ProgramResult help = toolAs(mOutsider, {"--help"});
        if (help.exitCode != 0)
            GTEST_SKIP() << "a copy of the tool in " << mToolCopy->path() << " cannot be run by another account (exit "
                         << help.exitCode << "): the temporary folder is closed to them";
        // The test's folder stands for /tmp, which every account may pass through.
        ASSERT_EQ(0, ::chmod(storeFolder().c_str(), 0755));
    }

    void TearDown() override
    {
        for (auto command = mMade.rbegin(); command != mMade.rend(); ++command) run(*command);
        ToolTest::TearDown();
    }

    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    // Runs the tool as the account, on the store folder `folder`.
    ProgramResult toolAs(const std::string& account, const std::vector<std::string>& arguments,
                         const std::string& folder = std::string())
    {
        const std::string copy = mToolCopy->path();
        std::vector<std::string> command = {"--reuid=" + account, "--regid=" + account, "--init-groups",
                                            "/usr/bin/env", "LD_LIBRARY_PATH=" + copy,
                                            copy + fs::path(TOOL).filename().string()};
        if (!folder.empty()) command.insert(command.end(), {"--store", folder});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return tarn::test::runProgram("/usr/bin/setpriv", command);
    }

    static struct stat statOf(const std::string& path)
    {
        struct stat status {};
        EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
        return status;
    }

    // Whether the listing of `json` holds a checkout (or borrow) of `feature` by `user`.
    static bool holds(const JsonValue& value, const std::string& user, const char* kind, const std::string& feature)
    {
        for (const JsonValue& entry : value["users"].items)
            if (entry["user"].text == user)
                for (const JsonValue& record : entry[kind].items)
                    if (record["feature"].text == feature) return true;
        return false;
    }

    std::string mGroup, mFirst, mSecond, mOutsider;
    std::vector<std::string> mMade;   // the commands that remove what SetUp made, in the order made
    std::unique_ptr<tarn::test::TempFolder> mToolCopy;   // the tool and its libraries, open to every account
};

struct SharingForm {
    const char* name;
    bool byGroup;            // --group of the test's group, else --everyone
    unsigned storeMode;      // the store folder's mode afterwards
    unsigned madeMode;       // the mode of the folder above it afterwards
    bool outsiderMayUse;     // whether an account outside the group may use the store
    unsigned aboveBefore;    // the mode of the folder above when it is there before, of the
                             // test's group (the outsider is not in it); 0: the command makes it
};

void PrintTo(const SharingForm& form, std::ostream* out) { *out << form.name; }

class ToolSharingTest : public ToolAccountsTest, public ::testing::WithParamInterface<SharingForm> {};

TEST_P(ToolSharingTest, TwoAccountsUseOneStoreAndSeeEachOthersRecords)
{
    const SharingForm& form = GetParam();
    const std::string above = storeFolder() + "lic/";
    const std::string folder = above + "store/";
    if (form.aboveBefore) {
        ASSERT_TRUE(fs::create_directory(above));
        ASSERT_TRUE(run("chgrp " + mGroup + " " + above));
        ASSERT_EQ(0, ::chmod(above.c_str(), form.aboveBefore));
    }
    std::vector<std::string> prepare = {"--store", folder, "prepare-store", "--everyone"};
    if (form.byGroup) prepare = {"--store", folder, "prepare-store", "--group", mGroup};
    ProgramResult prepared = toolAsIs(prepare);
    ASSERT_EQ(0, prepared.exitCode) << prepared.out << prepared.err;

    struct stat store = statOf(folder), made = statOf(above);
    EXPECT_EQ(form.storeMode, store.st_mode & 07777) << prepared.out;
    EXPECT_EQ(form.madeMode, made.st_mode & 07777) << prepared.out;
    if (form.byGroup) {
        const struct group* entry = ::getgrnam(mGroup.c_str());
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(entry->gr_gid, store.st_gid);
    }
    if (form.byGroup || form.aboveBefore) {
        const struct group* entry = ::getgrnam(mGroup.c_str());
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(entry->gr_gid, made.st_gid);
    }

    // The first account's first use creates the store file; the second adds to it.
    ProgramResult borrow = toolAs(mFirst, {"borrow", "Suite", "--until", "2030-06-01"}, folder);
    ASSERT_EQ(0, borrow.exitCode) << borrow.out << borrow.err;
    ProgramResult checkout = toolAs(mSecond, {"checkout", "Basic", "1"}, folder);
    ASSERT_EQ(0, checkout.exitCode) << checkout.out << checkout.err;
    ProgramResult again = toolAs(mFirst, {"borrow", "Pro", "--until", "2031-01-01"}, folder);
    ASSERT_EQ(0, again.exitCode) << again.out << again.err;

    for (const std::string& account : {mFirst, mSecond}) {
        ProgramResult show = toolAs(account, {"show", "--json"}, folder);
        ASSERT_EQ(0, show.exitCode) << account << ": " << show.out << show.err;
        JsonValue value = json(show);
        EXPECT_TRUE(holds(value, mFirst, "borrows", "Suite")) << account << " sees " << show.out;
        EXPECT_TRUE(holds(value, mFirst, "borrows", "Pro")) << account << " sees " << show.out;
        EXPECT_TRUE(holds(value, mSecond, "checkouts", "Basic:1")) << account << " sees " << show.out;
    }
    // The store file and the lock file, whoever made them, belong to the group.
    if (form.byGroup) {
        for (const char* name : {"CascadeInfo.cas", "CascadeMutex.lock"})
            EXPECT_EQ(store.st_gid, statOf(folder + name).st_gid) << name;
    }

    ProgramResult outsider = toolAs(mOutsider, {"checkout", "Basic", "1"}, folder);
    if (form.outsiderMayUse) {
        EXPECT_EQ(0, outsider.exitCode) << outsider.out << outsider.err;
    } else {
        EXPECT_EQ(1, outsider.exitCode) << outsider.out << outsider.err;
        EXPECT_NE(outsider.out.find("this account cannot enter the folder " + above), std::string::npos)
            << outsider.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolSharingTest,
                         ::testing::Values(SharingForm{"Group", true, 02770, 0750, false, 0},
                                           SharingForm{"Everyone", false, 0777, 0755, true, 0},
                                           // Judged by the bit that lets others pass, not the group's.
                                           SharingForm{"EveryoneThroughAnotherGroupsFolder", false, 0777, 0751, true,
                                                       0750},
                                           SharingForm{"GroupThroughItsOwnGroupsFolder", true, 02770, 0710, false,
                                                       0700}),
                         tarn::test::CaseName());

// What an account that cannot use the store is told, by what stops it.
struct BarredCase {
    const char* name;
    // Prepares the store in `folder` (the test's folder + "lic/store/"),
    // running the tool as root through `asRoot`.
    std::function<void(const std::function<ProgramResult(std::vector<std::string>)>& asRoot,
                       const std::string& folder)>
        prepare;
    std::vector<std::string> command;
    std::vector<std::string> expected;   // with "{above}" and "{folder}" for the two folders
    const char* absent;
    bool advice;                         // the prepare-store line is shown
    bool outsider = false;               // run by the account outside the group, else by the first of it
};

void PrintTo(const BarredCase& barred, std::ostream* out) { *out << barred.name; }

class ToolBarredTest : public ToolAccountsTest, public ::testing::WithParamInterface<BarredCase> {};

typedef std::function<ProgramResult(std::vector<std::string>)> AsRoot;

const BarredCase BARRED_CASES[] = {
    {"AFolderAboveItCannotBeEntered",
     [](const AsRoot& asRoot, const std::string& folder) {
         // As the library makes the folders: 0770, owner and group root.
         ProgramResult made = asRoot({"--store", folder, "prepare-store"});
         ASSERT_EQ(0, made.exitCode) << made.out;
     },
     {"checkout", "A"},
     {"unusable store: {folder}CascadeInfo.cas: unreadable (CASCADE_FILE_UNAVAILABLE)\n",
      "  this account cannot enter the folder {above} (drwxrwx---, owner root, group root)\n"},
     "no permission to read it", true},
    {"TheStoreFolderCannotBeWritten",
     [](const AsRoot&, const std::string& folder) {
         ASSERT_TRUE(fs::create_directories(folder));
         fs::permissions(folder.substr(0, folder.size() - 6), fs::perms(0755));
         fs::permissions(folder, fs::perms(0755));
     },
     {"checkout", "A"},
     // No lock file can be made there: the checkout has no lock, and writes nothing.
     {"CASCADE_LOCK_FAILED\n",
      "  this account cannot write in the store folder {folder} (drwxr-xr-x, owner root, group root)\n"},
     "cannot enter", true},
    {"TheStoreFileCannotBeRead",
     [](const AsRoot& asRoot, const std::string& folder) {
         ProgramResult made = asRoot({"--store", folder, "prepare-store", "--everyone"});
         ASSERT_EQ(0, made.exitCode) << made.out;
         ProgramResult written = asRoot({"--store", folder, "checkout", "A"});
         ASSERT_EQ(0, written.exitCode) << written.out;
         fs::permissions(folder + "CascadeInfo.cas", fs::perms(0600));
     },
     {"show"},
     {"{folder}CascadeInfo.cas: unreadable (CASCADE_FILE_UNAVAILABLE)\n  no permission to read it\n"},
     "cannot enter", false},
    // Sharing the store with another group would shut this one out: the
    // account is to join the group instead.
    {"AGroupSharesTheStoreAndTheAccountIsNotInIt",
     [](const AsRoot& asRoot, const std::string& folder) {
         ProgramResult made = asRoot({"--store", folder, "prepare-store", "--group", "{group}"});
         ASSERT_EQ(0, made.exitCode) << made.out;
     },
     {"checkout", "A"},
     {"  this account cannot enter the folder {above} (drwxr-x---, owner root, group {group})\n",
      "The accounts of the group {group} share the store, and this account\n  ({account}) is not in it.",
      "\n    usermod -aG {group} {account}\n  or adduser {account} {group}; "},
     "prepare-store", false, true},
};

// The text with each run of blanks and line ends as one space: the advice
// is wrapped at the width of the screen, where the length of the accounts'
// names (which vary from run to run) decides the breaks.
std::string withBlanksCollapsed(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

TEST_P(ToolBarredTest, TheToolNamesWhatStopsTheAccountAndHowToShareTheStore)
{
    const BarredCase& barred = GetParam();
    const std::string above = storeFolder() + "lic/";
    const std::string folder = above + "store/";
    barred.prepare(
        [this](std::vector<std::string> arguments) {
            for (std::string& argument : arguments)
                if (argument == "{group}") argument = mGroup;
            return toolAsIs(arguments);
        },
        folder);
    if (HasFatalFailure()) return;

    const std::string account = barred.outsider ? mOutsider : mFirst;
    ProgramResult result = toolAs(account, barred.command, folder);
    EXPECT_EQ(1, result.exitCode) << result.out << result.err;
    for (std::string fragment : barred.expected) {
        for (const auto& name : {std::make_pair(std::string("{above}"), above), std::make_pair(std::string("{folder}"), folder),
                                 std::make_pair(std::string("{group}"), mGroup),
                                 std::make_pair(std::string("{account}"), account)})
            for (std::size_t at = fragment.find(name.first); at != std::string::npos; at = fragment.find(name.first))
                fragment.replace(at, name.first.size(), name.second);
        EXPECT_NE(withBlanksCollapsed(result.out).find(withBlanksCollapsed(fragment)), std::string::npos)
            << fragment << "\n" << result.out;
    }
    EXPECT_EQ(result.out.find(barred.absent), std::string::npos) << result.out;
    const std::string advice = "\n    tarncascade prepare-store --store " + folder + " --group GROUP\n";
    EXPECT_EQ(barred.advice, result.out.find(advice) != std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Barriers, ToolBarredTest, ::testing::ValuesIn(BARRED_CASES), tarn::test::CaseName());

// The text with each line break and the blanks after it made one blank, so
// that a phrase is found wherever the text was wrapped.
std::string unwrapped(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\n') {
            out += text[at];
            continue;
        }
        while (at + 1 < text.size() && text[at + 1] == ' ') ++at;
        out += ' ';
    }
    return out;
}

// A prepare-store that fails says so on its first line, and changes nothing
// it was not asked to: an account that may not change the folder, and a
// folder above that the group could pass only if every account could,
// which the command leaves closed, naming the command that opens it.
TEST_F(ToolAccountsTest, APrepareStoreThatFailsGivesTheFailureOnItsFirstLine)
{
    const std::string above = storeFolder() + "lic/";
    const std::string folder = above + "store/";
    ASSERT_TRUE(fs::create_directories(folder));
    ASSERT_EQ(0, ::chmod(above.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
    const struct {
        const char* name;
        bool byRoot;
        unsigned aboveMode;
        std::vector<std::string> fragments;
    } cases[] = {
        {"by an account that may not change the folder", false, 0755,
         {"cannot give " + folder + " mode 2770 (drwxrws---): no permission"}},
        {"through a folder above of another group", true, 0700,
         {"cannot share the store through " + above + " (drwx------, owner root, group root): the group " + mGroup +
              " cannot pass through it",
          " chmod o+x " + above + " or, for the group " + mGroup + " alone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, ::chmod(above.c_str(), c.aboveMode));
        const std::vector<std::string> arguments = {"--store", folder, "prepare-store", "--group", mGroup};
        ProgramResult result = c.byRoot ? toolAsIs(arguments) : toolAs(mFirst, arguments);
        EXPECT_EQ(1, result.exitCode) << result.out << result.err;
        EXPECT_EQ(0u, result.out.find("CASCADE_FILE_UNAVAILABLE\n")) << result.out;
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(std::string::npos, unwrapped(result.out).find(fragment)) << fragment << "\n" << result.out;
        EXPECT_EQ(c.aboveMode, statOf(above).st_mode & 07777);
        EXPECT_EQ(0770u, statOf(folder).st_mode & 07777);
    }
}

// An account outside the group, while the folder was open to every account,
// gave the store's files second names of its own and left an entry of its
// own. Narrowing the folder to the group then tells the administrator of
// each, and the files the store uses afterwards are new ones, which no name
// of the outsider's reaches: what it writes through its names changes
// neither the records nor the lock's state.
TEST_F(ToolAccountsTest, NarrowingToAGroupLeavesAnOutsidersSecondNamesBehind)
{
    const std::string folder = storeFolder() + "store/";
    ProgramResult opened = toolAsIs({"--store", folder, "prepare-store", "--everyone"});
    ASSERT_EQ(0, opened.exitCode) << opened.out;
    ProgramResult used = toolAs(mOutsider, {"checkout", "Basic", "1"}, folder);
    ASSERT_EQ(0, used.exitCode) << used.out << used.err;
    ASSERT_EQ(0, toolAs(mFirst, {"borrow", "Suite", "--until", "2030-06-01"}, folder).exitCode);
    const std::string own = storeFolder() + "outsider/";
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_TRUE(run("chown " + mOutsider + " " + own));
    const std::string asOutsider = "/usr/bin/setpriv --reuid=" + mOutsider + " --regid=" + mOutsider + " --init-groups ";
    for (const char* name : {"CascadeInfo.cas", "CascadeMutex.lock", "CascadeMutex.lockstate"})
        ASSERT_TRUE(run(asOutsider + "/bin/ln " + folder + name + " " + own + name)) << name;
    ASSERT_TRUE(run(asOutsider + "/bin/sh -c 'echo kept > " + folder + "notes'"));

    ProgramResult narrowed = toolAsIs({"--store", folder, "prepare-store", "--group", mGroup});
    ASSERT_EQ(0, narrowed.exitCode) << narrowed.out << narrowed.err;
    EXPECT_EQ(0u, narrowed.out.find("CASCADE_SUCCESS\n")) << narrowed.out;
    const std::string outside = ", owned by " + mOutsider + ", outside the group " + mGroup;
    for (const std::string& fragment :
         {std::string("Running hosts should be stopped before a store folder that is in use is changed"),
          "found in " + folder + ": CascadeInfo.cas: 2 names CascadeMutex.lock: 2 names" + outside +
              " CascadeMutex.lockstate: 2 names" + outside + " notes:" + outside.substr(1) +
              ", not made by the library renewed CascadeInfo.cas and CascadeMutex.lock",
          std::string("removed CascadeMutex.lockstate")})
        EXPECT_NE(std::string::npos, unwrapped(narrowed.out).find(fragment)) << fragment << "\n" << narrowed.out;

    // No file of the store has a second name, none is the outsider's.
    for (const char* name : {"CascadeInfo.cas", "CascadeMutex.lock"}) {
        SCOPED_TRACE(name);
        const struct stat now = statOf(folder + name), kept = statOf(own + name);
        EXPECT_EQ(1u, now.st_nlink);
        EXPECT_NE(kept.st_ino, now.st_ino);
        EXPECT_EQ(0u, now.st_uid);
    }
    EXPECT_FALSE(fs::exists(folder + "CascadeMutex.lockstate"));
    // The outsider's names hold the old bytes; writing them changes nothing of the store's.
    const std::string records = readFile(folder + "CascadeInfo.cas");
    EXPECT_EQ(readFile(own + "CascadeInfo.cas"), records);
    ASSERT_TRUE(run(asOutsider + "/bin/sh -c 'echo forged > " + own + "CascadeInfo.cas'"));
    EXPECT_EQ(records, readFile(folder + "CascadeInfo.cas"));

    // The group's accounts use the renewed store and see what was recorded.
    ProgramResult show = toolAs(mSecond, {"show", "--json"}, folder);
    ASSERT_EQ(0, show.exitCode) << show.out << show.err;
    EXPECT_TRUE(holds(json(show), mFirst, "borrows", "Suite")) << show.out;
    EXPECT_EQ(0, toolAs(mSecond, {"checkout", "Pro", "2"}, folder).exitCode);
    EXPECT_EQ(1, toolAs(mOutsider, {"checkout", "Basic", "1"}, folder).exitCode);
}
#endif

#if !defined(_WIN32)
TEST_F(ToolTest, PrepareStoreSharesNoFolderThroughALinkInItsPlace)
{
    // A link where the store folder belongs: sharing it would open the
    // folder it leads to, which the operator never named.
    const std::string target = storeFolder() + "elsewhere";
    ASSERT_TRUE(fs::create_directory(target));
    fs::permissions(target, fs::perms(0700));
    fs::create_directory_symlink(target, storeFolder() + "store");
    for (const char* form : {"--everyone", "--group"}) {
        std::vector<std::string> arguments = {"--store", storeFolder() + "store", "prepare-store", form};
        if (std::string(form) == "--group") arguments.push_back("root");
        ProgramResult result = toolAsIs(arguments);
        EXPECT_EQ(1, result.exitCode) << result.out << result.err;
        EXPECT_NE(result.out.find(": a link stands there\n"), std::string::npos) << result.out;
        EXPECT_EQ(0700, tarn::os::filePermissions(target)) << form;
    }
}
#endif

// ---- the demo

TEST_F(ToolTest, DemoWalksThroughItsStepsAndRemovesItsStore)
{
    ProgramResult demo = tool({"demo"});
    ASSERT_EQ(0, demo.exitCode) << demo.out << demo.err;
    for (const char* fragment : {"absent (CASCADE_FILE_UNAVAILABLE)", "B:1;C:1;A:1", " ended",
                                 "fails the integrity check", "Done"})
        EXPECT_NE(demo.out.find(fragment), std::string::npos) << fragment << "\n" << demo.out;
    // Its temporary store was made inside --store and is gone again; so are its helper processes.
    EXPECT_TRUE(fs::is_empty(storeFolder())) << demo.out;
    std::istringstream lines(demo.out);
    std::string word, previous;
    int helpers = 0;
    while (lines >> word) {
        // The demo prints its helpers as "process" followed by the id. The output is read word by
        // word, and a word made up only of digits right after "process" is taken as such an id.
        if (previous == "process" && word.find_first_not_of("0123456789") == std::string::npos) {
            ++helpers;
            bool ok = false;
            EXPECT_FALSE(tarn::os::isProcessAlive(TStr(word).toLong(&ok, 10))) << "helper " << word << " still runs";
        }
        previous = word;
    }
    // Without a minimum, the loop would pass having checked nothing if the demo changed its
    // wording.
    EXPECT_GE(helpers, 2) << demo.out;
}

// ---- the command line

TEST_F(ToolTest, UsageErrorsGiveOneLineAndExitStatusTwo)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* fragment;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"show", "--colour"}, "unknown option '--colour'"},
        {{"show", "extra"}, "too many operands for 'show'"},
        {{"checkout"}, "'checkout' needs FEATURE [VERSION]"},
        {{"checkout", "A", "1", "2"}, "too many operands"},
        {{"checkout", ""}, "FEATURE must not be empty"},
        {{"checkout", "A", "--json"}, "--json does not apply to 'checkout'"},
        {{"borrow", "B"}, "'borrow' needs --until"},
        {{"borrow", "B", "--until", "2030-02-30"},
         "'2030-02-30' is not a date: the day does not exist in that month: February 2030 has 28 days"},
        {{"borrow", "B", "--until", "2032-02-30"}, "February 2032 has 29 days"},
        {{"borrow", "B", "--until", "2030-04-31"}, "the day does not exist in that month: April 2030 has 30 days"},
        {{"borrow", "B", "--until", "2030-13-01"}, "'2030-13-01' is not a date: there is no month 13"},
        {{"borrow", "B", "--until", "tomorrow"}, "is not a date"},
        {{"borrow", "B", "--until", "1969-12-31"}, "is not a date"},
        {{"borrow", "B", "--until", "10000-01-01"}, "is not a date"},
        {{"borrow", "B", "--until", "2030-06-01T25:00"}, "is not a date: there is no such time of day"},
        {{"borrow", "B", "--until", "2030-06-01Z"}, "is not a date"},
        {{"candidates", "A", "1"}, "'candidates' needs --group"},
        {{"candidates", "--group", "A:1", "A"}, "'candidates' needs FEATURE VERSION"},
        {{"show", "--user"}, "option --user needs a value NAME"},
        {{"show", "--user="}, "needs a non-empty NAME"},
        {{"show", "--user", "a", "--user", "b"}, "given twice"},
        {{"show", "--json=yes"}, "takes no value"},
        {{"prepare-store", "--group", "g", "--everyone"}, "'prepare-store' takes --group or --everyone, not both"},
        {{"prepare-store", "--group"}, "option --group needs a value NAME"},
        {{"show", "--everyone"}, "--everyone does not apply to 'show'"},
#if defined(_WIN32)
        {{"prepare-store", "--everyone"}, "--group and --everyone are for POSIX systems"},
#else
        {{"prepare-store", "--group", "no-such-group-of-tarncascade"},
         "there is no group 'no-such-group-of-tarncascade' on this system"},
#endif
        {{"watch", "--interval", "0"}, "is not a number of seconds from 0.1 to 86400"},
        {{"watch", "--interval", "0.05"}, "is not a number of seconds"},
        {{"watch", "--interval", "86401"}, "is not a number of seconds"},
        {{"watch", "--interval", "2s"}, "is not a number of seconds"},
        {{"watch", "--interval", "-1"}, "is not a number of seconds"},
        {{"watch", "--interval", "1."}, "is not a number of seconds"},
        {{"watch", "--json"}, "--json does not apply to 'watch'"},
        {{"usage", "--user", "alice"}, "--user does not apply to 'usage'"},
        {{"usage", "--usage"}, "--usage does not apply to 'usage'"},
        {{"metrics", "--output"}, "option --output needs a value FILE"},
        {{"metrics", "--per-user=yes"}, "takes no value"},
        {{"show", "--per-user"}, "--per-user does not apply to 'show'"},
    };
    for (const Case& c : cases) {
        ProgramResult result = toolAsIs(c.arguments);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(2, result.exitCode) << shown;
        EXPECT_EQ("", result.out) << shown;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << shown << ": " << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
    }
}

TEST_F(ToolTest, HelpIsThereForTheToolAndEveryCommand)
{
    ProgramResult general = toolAsIs({"--help"});
    EXPECT_EQ(0, general.exitCode);
    const std::vector<std::string> commands = {"show",    "verify", "dump",           "checkout",   "checkin",
                                               "borrow",  "return", "cleanup",        "is-checked-out",
                                               "candidates", "hold", "prepare-store", "demo",
                                               "usage",   "watch",  "metrics"};
    for (const std::string& command : commands) {
        EXPECT_NE(general.out.find("\n  " + command), std::string::npos) << command;
        ProgramResult own = toolAsIs({command, "--help"});
        EXPECT_EQ(0, own.exitCode) << command;
        EXPECT_EQ(0u, own.out.find("usage: tarncascade " + command)) << own.out;
    }
    // Help needs no valid operands and touches no store.
    EXPECT_EQ(0, tool({"borrow", "--help"}).exitCode);
    EXPECT_FALSE(fileExists(storeFile()));
}

TEST_F(ToolTest, AFeatureThatLooksLikeAnOptionFollowsTheDoubleDash)
{
    // Everything after the double dash is an operand, so "-odd" isn't read as an option. Without a
    // version, the key in the store is the feature name alone.
    ProgramResult checkout = tool({"checkout", "--", "-odd"});
    EXPECT_EQ(0, checkout.exitCode) << checkout.err;
    TStr ids, count;
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("-odd", mAccount.c_str(), ids, count));
}

// ---- the manual page: the commands, options and exit statuses of the help

// A roff text line as it reads: font changes dropped, escapes turned into
// their characters ("\fBshow\fR [\fB\-\-json\fR]" reads "show [--json]").
std::string roffText(const std::string& line)
{
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Ordinary characters are copied, and so is a backslash at the very end of the line, which
        // has nothing after it to escape.
        if (line[i] != '\\' || i + 1 == line.size()) {
            text += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == 'f') {
            ++i;   // \fB, \fI, \fR, \fP
        } else if (next == '-') {
            text += '-';
        } else if (next == 'e') {
            text += '\\';
        } else if (next == '(' && line.compare(i + 1, 2, "aq") == 0) {
            // The escape \(aq is the straight apostrophe. The two letters of its name are skipped
            // here, since the loop has only passed the parenthesis.
            text += '\'';
            i += 2;
        } else if (next != '&' && next != '%') {
            // \& and \% print nothing in roff and are dropped; for any other escape the character
            // after the backslash is kept.
            text += next;
        }
    }
    return text;
}

// One .TP paragraph of the manual page: its tag and the first line of its text.
struct ManualEntry {
    std::string tag;
    std::string text;
};

// The .TP paragraphs of the section titled `section`, in their order.
std::vector<ManualEntry> manualEntries(const std::string& page, const std::string& section)
{
    std::vector<ManualEntry> entries;
    std::istringstream lines(page);
    std::string line;
    bool inside = false;
    int wanted = 0;   // 2: the next line is a tag, 1: the next line opens the text
    while (std::getline(lines, line)) {
        // Any section heading ends the section before it and clears a half-read entry. Quotes are
        // removed first, so a heading written "EXIT STATUS" with quotes matches the plain title.
        if (line.compare(0, 4, ".SH ") == 0) {
            std::string title = line.substr(4);
            title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
            inside = title == section;
            wanted = 0;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            wanted = 2;
        } else if (wanted == 2) {
            // The tag may be set in bold with the .B macro or stand as plain text with font
            // escapes; both give the same text. After ".TP" and ".B 8" the tag is "8", and the
            // next line becomes its text.
            entries.push_back({roffText(line.compare(0, 3, ".B ") == 0 ? line.substr(3) : line), ""});
            wanted = 1;
        } else if (wanted == 1) {
            entries.back().text = roffText(line);
            wanted = 0;
        }
    }
    return entries;
}

// The options, each with its value name when it takes one ("--user NAME",
// "--json", "-h"), that the texts name.
std::set<std::string> optionsIn(const std::vector<std::string>& texts)
{
    // The character before the dash must not be a lower-case letter or a dash, so the hyphens
    // inside "is-checked-out" don't start an option. From "show [--user NAME] [--json]" this finds
    // "--user NAME" and "--json"; the value's name has to be in capitals.
    static const std::regex option("(^|[^a-z-])(--?[a-z][a-z-]*)( [A-Z]+\\b)?");
    std::set<std::string> options;
    for (const std::string& text : texts)
        for (std::sregex_iterator match(text.begin(), text.end(), option), end; match != end; ++match)
            options.insert((*match)[2].str() + (*match)[3].str());
    return options;
}

// The first column of the help's block under the line `title` ("show
// [--user NAME] [--json]", "--store DIR"), up to the block's empty line.
std::vector<std::string> helpColumn(const std::string& help, const std::string& title)
{
    std::vector<std::string> column;
    std::istringstream lines(help);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line == title) {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        } else if (inside && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            // An entry is indented by exactly two spaces and its column ends at the next double
            // space, so "  --store DIR  text" gives "--store DIR". If no double space follows,
            // npos minus 2 is still larger than the line and the rest is taken.
            column.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
    }
    return column;
}

TEST_F(ToolTest, ManualPageListsTheCommandsOptionsAndExitStatusesOfTheHelp)
{
    const std::string page = readFile(TARN_MANUAL_PAGE);
    ASSERT_FALSE(page.empty()) << TARN_MANUAL_PAGE;
    const std::string help = toolAsIs({"--help"}).out;

    // Every command with its synopsis, in the help's order.
    const std::vector<std::string> helpCommands = helpColumn(help, "Commands:");
    std::vector<std::string> manualCommands;
    for (const ManualEntry& entry : manualEntries(page, "COMMANDS")) manualCommands.push_back(entry.tag);
    ASSERT_EQ(16u, helpCommands.size()) << help;
    EXPECT_EQ(helpCommands, manualCommands);

    // Every option: those of the commands' synopses and those of every command.
    std::vector<std::string> helpOptions = helpColumn(help, "Options of every command:");
    helpOptions.insert(helpOptions.end(), helpCommands.begin(), helpCommands.end());
    std::vector<std::string> manualOptions;
    for (const ManualEntry& entry : manualEntries(page, "OPTIONS")) manualOptions.push_back(entry.tag);
    EXPECT_EQ(optionsIn(helpOptions), optionsIn(manualOptions));

    // verify's states with their exit statuses ("  valid   exit 0").
    std::vector<ManualEntry> exitStatuses = manualEntries(page, "EXIT STATUS");
    const std::string verifyHelp = toolAsIs({"verify", "--help"}).out;
    static const std::regex stateLine("\n  ([a-z][a-z ]*[a-z]) +exit ([0-9]+)");
    int states = 0;
    for (std::sregex_iterator match(verifyHelp.begin(), verifyHelp.end(), stateLine), end; match != end; ++match) {
        ++states;
        const std::string expected = (*match)[1].str() + ":";
        const bool listed = std::any_of(exitStatuses.begin(), exitStatuses.end(), [&](const ManualEntry& entry) {
            return entry.tag == (*match)[2].str() && entry.text.compare(0, expected.size(), expected) == 0;
        });
        EXPECT_TRUE(listed) << "verify's '" << (*match)[1] << "', exit " << (*match)[2];
    }
    EXPECT_EQ(6, states) << verifyHelp;

    // is-checked-out's own code for a failure status.
    const std::string isCheckedOutHelp = toolAsIs({"is-checked-out", "--help"}).out;
    EXPECT_NE(isCheckedOutHelp.find("0 yes, 1 no, 8 the operation reported a failure status"), std::string::npos)
        << isCheckedOutHelp;
    EXPECT_TRUE(std::any_of(exitStatuses.begin(), exitStatuses.end(), [](const ManualEntry& entry) {
        return entry.tag == "8" && entry.text.find("failure status") != std::string::npos;
    }));
}

} // namespace

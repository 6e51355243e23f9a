// The store file and its document: location, load, createNew, save (with its
// failures and planted links), the file states a damaged file can be in, and
// the per-user document operations.
#include "cascade_document.h"

#include "support/child_process.h"
#include "support/markup_text.h"
#include "support/sealed_text.h"
#include "support/temp_store.h"
#include "support/windows_security.h"

#include "store_paths.h"

#include <os/os.h>
#include <os/os_seam.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace fs = std::filesystem;
using tarn::test::openSealed;
using tarn::test::seal;
using tarn::test::TempStoreTest;

using tarn::test::nested;

namespace {

// Holds a comment, an attribute the operations do not know and an entry in each list, so a round
// trip shows that such content survives. It is indented by four blanks as the printer does, which
// lets SaveThenLoad compare the text almost as it stands.
const char* const SAMPLE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- kept by every write -->\n"
    "<USERS>\n"
    "    <USER ID=\"alice\" NOTE=\"unknown attribute\">\n"
    "        <BORROWLICENSES>\n"
    "            <BORROWLICENSE FEATURE=\"cad\">\n"
    "                <DATE>1893456000</DATE>\n"
    "            </BORROWLICENSE>\n"
    "        </BORROWLICENSES>\n"
    "        <CHECKOUTLICENSES>\n"
    "            <CHECKOUTLICENSE FEATURE=\"solver:2.0\">\n"
    "                <PID>100;200</PID>\n"
    "                <REFCOUNT>2</REFCOUNT>\n"
    "            </CHECKOUTLICENSE>\n"
    "        </CHECKOUTLICENSES>\n"
    "    </USER>\n"
    "</USERS>\n";

// Adds to the temporary store folder the ways these tests put content into it: through the library
// (writeSample), sealed by hand (writeSealed), or as something that cannot be read.
class DocumentTest : public TempStoreTest {
protected:
    void TearDown() override
    {
        // Cleared before the base class tears down, so that a fault a test left armed cannot hit
        // that step or the next test.
        tarn::os::clearFaults();
        TempStoreTest::TearDown();
    }

    // Goes round CascadeDocument, so that a file can hold text that the library's own parse or
    // save would refuse.
    void writeSealed(const std::string& text) { writeFile(storeFile(), seal(text)); }

    std::set<std::string> folderEntries() const
    {
        // Bare names in a set do not depend on the order of the directory listing. Comparing with
        // a set of one name shows two things at once: the store file is there, and no temporary
        // file is beside it.
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(storeFolder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // A store file holding SAMPLE, as the library writes it.
    void writeSample()
    {
        // An ASSERT that fails in this helper ends the helper, not the test that called it.
        CascadeDocument document;
        ASSERT_EQ(CASCADE_SUCCESS, document.createNew());
        // The parsed text takes the place of the empty root from createNew. createNew comes first
        // because it makes the folder and sets the path that save writes to.
        ASSERT_EQ(CASCADE_SUCCESS, document.parse(SAMPLE));
        ASSERT_EQ(CASCADE_SUCCESS, document.save());
    }

    void putFolderAtTheFilesPath() { fs::create_directory(storeFile()); }
    void writeSampleAndFailTheNextRead()
    {
        // The sample is written before the fault is armed, so the failing read is the one the
        // test's own load makes.
        writeSample();
        tarn::os::injectFault(tarn::os::FAULT_READ, 1, tarn::os::IO_ERROR);
    }

    // Loads the store and adds a user, so that a save has something new to write.
    static tarnCASCADESTATUS loadChangeAndSave()
    {
        // Returns the first status that is not a success, so a failed load ends it before anything
        // is written. It is static and takes no arguments so that its address can also be handed
        // to a child process.
        CascadeDocument document;
        tarnCASCADESTATUS status = document.load();
        if (status != CASCADE_SUCCESS) return status;
        TiXmlElement* user = nullptr;
        status = document.addUser("bob", user);
        if (status != CASCADE_SUCCESS) return status;
        return document.save();
    }
};

} // namespace

// ---- the file --------------------------------------------------------------------

TEST_F(DocumentTest, TheStoreFileIsCascadeInfoInTheConfiguredFolder)
{
    EXPECT_EQ(storeFolder(), CascadeDocument::storeFolder().str());
    EXPECT_EQ(storeFile(), CascadeDocument::storeFilePath().str());
}

// Saving is a step of its own: createNew makes folders and an in-memory root, and the file appears
// at save.
TEST_F(DocumentTest, CreateNewMakesTheMissingFoldersAndStartsAnEmptyRoot)
{
    // Two levels are missing here, "deeper" and "store", so making just the last folder would not
    // be enough.
    const std::string folder = storeFolder() + "deeper/store/";
    moveStoreTo(folder);

    CascadeDocument document;
    ASSERT_EQ(CASCADE_SUCCESS, document.createNew());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder + "CascadeInfo.cas", document.path().str());
    EXPECT_EQ("<USERS />\n", document.print().str());
    EXPECT_FALSE(fileExists(folder + "CascadeInfo.cas")) << "the file is written by save only";

    ASSERT_EQ(CASCADE_SUCCESS, document.save());
    EXPECT_EQ("<USERS />\n", openSealed(readFile(folder + "CascadeInfo.cas")));
}

TEST_F(DocumentTest, CreateNewReportsAFolderThatCannotBeMade)
{
    // A plain file stands where the path needs a folder. That stops the creation for every
    // account, root included, which a permission would not.
    writeFile(storeFolder() + "plain-file", "x");
    const std::string folder = storeFolder() + "plain-file/store/";
    moveStoreTo(folder);

    CascadeDocument document;
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, document.createNew());
}

TEST_F(DocumentTest, LoadWithoutAFileReportsItUnavailable)
{
    CascadeDocument document;
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, document.load());
    EXPECT_EQ(nullptr, document.root());
    EXPECT_TRUE(document.fileAbsent());
}

// Something at the file's path that cannot be read reports 2, as no file
// does, but is not taken for a missing file: a new store may not replace it.
TEST_F(DocumentTest, AFileThatIsThereButCannotBeReadIsNotAbsent)
{
    // Each case prepares the path in its own way. The functions capture the fixture, so they are
    // held as std::function and not as plain pointers.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a folder at the path", [this] { putFolderAtTheFilesPath(); }},
        {"a read that fails", [this] { writeSampleAndFailTheNextRead(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Removes a folder as well as a file, and finding nothing in the first round is no error.
        // The second case needs the first one's folder gone, because a save cannot replace a
        // folder.
        fs::remove_all(storeFile());
        c.second();
        CascadeDocument document;
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, document.load());
        EXPECT_FALSE(document.fileAbsent());
        EXPECT_TRUE(fileExists(storeFile()));
        // Disarmed within the loop as well, so that a fault not yet used up cannot reach the next
        // round.
        tarn::os::clearFaults();
    }
}

// A folder where the store file belongs cannot be replaced: the save reports
// that the file cannot be opened for writing and leaves no temporary file.
TEST_F(DocumentTest, AFolderAtTheFilesPathFailsTheSaveAsUnavailable)
{
    putFolderAtTheFilesPath();
    CascadeDocument document;
    // createNew does not mind what is at the file's path; the folder there first matters when save
    // tries to replace it.
    ASSERT_EQ(CASCADE_SUCCESS, document.createNew());
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, document.save());
    EXPECT_TRUE(fs::is_directory(storeFile()));
    // The one name left is the folder itself, which bears the store file's name.
    EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, folderEntries());
}

TEST_F(DocumentTest, SaveThenLoadGivesBackTheDocumentWithEverythingItHeld)
{
    writeSample();
    CascadeDocument loaded;
    ASSERT_EQ(CASCADE_SUCCESS, loaded.load());
    // The printer's own form of SAMPLE: the declaration gets a blank before
    // "?>", everything else is as written.
    std::string expected = SAMPLE;
    // The 9 characters replaced are the quoted UTF-8 (7) and the closing "?>" (2).
    expected.replace(expected.find("\"UTF-8\"?>"), 9, "\"UTF-8\" ?>");
    EXPECT_EQ(expected, loaded.print().str());
    // The file is opened without CascadeDocument too, so a change made by save and undone by load
    // would still show.
    EXPECT_EQ(expected, openSealed(readFile(storeFile())));
}

TEST_F(DocumentTest, SaveGivesTheFileAccessForEveryUser)
{
#if defined(_WIN32)
    // The grant is given as the file is made; Wine turns it into Unix mode
    // bits narrowed by the umask, where it does not show.
    if (!tarn::test::accessListsAreKept(storeFolder()))
        GTEST_SKIP() << "access lists are kept as Unix mode bits here (Wine): a new file's grant does not show";
#endif
    writeSample();
    EXPECT_TRUE(tarn::os::everyoneHasAccess(storeFile()));
#if !defined(_WIN32)
    // The temporary file is created readable by its owner only: 0666 comes from the grant.
    EXPECT_EQ(0666, tarn::os::filePermissions(storeFile()));
#endif
}

// Save writes a temporary file and renames it over the old one, so a failure at any step up to the
// rename must leave the old file as it was.
TEST_F(DocumentTest, AFailedSaveLeavesTheOldFileByteForByteAndNoTemporaryFile)
{
    struct Case {
        const char* name;
        tarn::os::FaultStep step;
        tarnCASCADESTATUS expected;
    };
    // The steps are in the order save takes them. If the temporary file cannot be created, the
    // store counts as unavailable; once it exists, a failure is a write error.
    const Case cases[] = {
        {"create", tarn::os::FAULT_CREATE, CASCADE_FILE_UNAVAILABLE},
        {"write", tarn::os::FAULT_WRITE, CASCADE_WRITE_ERROR},
        {"sync", tarn::os::FAULT_SYNC, CASCADE_WRITE_ERROR},
        {"rename", tarn::os::FAULT_RENAME, CASCADE_WRITE_ERROR},
    };
    writeSample();
    const std::string before = readFile(storeFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The armed steps all belong to writing, so the load inside loadChangeAndSave succeeds and
        // the status comes from save.
        tarn::os::injectFault(c.step, 1);
        EXPECT_EQ(c.expected, loadChangeAndSave());
        tarn::os::clearFaults();
        EXPECT_EQ(before, readFile(storeFile()));
        EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, folderEntries());
    }
    // A full disk is reported the same way.
    tarn::os::injectFault(tarn::os::FAULT_WRITE, 1, tarn::os::NO_SPACE);
    EXPECT_EQ(CASCADE_WRITE_ERROR, loadChangeAndSave());
    EXPECT_EQ(before, readFile(storeFile()));
}

// What writers that ended left behind goes with the process's first save into
// the folder; the saves that follow within the interval do not list it.
TEST_F(DocumentTest, LeftTemporaryFilesGoWithTheFirstSaveIntoTheFolder)
{
    // The name has the form save gives its temporary files: a dot, the store file's name, another
    // dot and a suffix.
    const std::string left = storeFolder() + ".CascadeInfo.cas.90000001-abcdefghijkl";
    writeFile(left, "left by a writer that was killed");
    writeSample();
    EXPECT_FALSE(fileExists(left));

    writeFile(left, "left again");
    writeSample();
    EXPECT_TRUE(fileExists(left)) << "the folder is not swept at every save";
}

// By the time the folder is synced, the rename has already put the new content in place. An error
// would tell the caller that the change was lost, while the file holds "bob".
TEST_F(DocumentTest, AFolderSyncFailureAfterTheRenameIsNotReported)
{
    writeSample();
    tarn::os::injectFault(tarn::os::FAULT_SYNC_FOLDER, 1);
    EXPECT_EQ(CASCADE_SUCCESS, loadChangeAndSave());
    EXPECT_NE(std::string::npos, openSealed(readFile(storeFile())).find("ID=\"bob\""));
    EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, folderEntries());
}

#if !defined(_WIN32)
TEST_F(DocumentTest, AFolderWithoutWritePermissionFailsTheSaveBeforeAnythingIsWritten)
{
    writeSample();
    const std::string before = readFile(storeFile());
    int status;
    if (tarn::test::isRoot()) {
        // Root ignores permissions: an account that owns nothing here does not.
        if (!tarn::test::ensureAccount("nobody")) GTEST_SKIP() << "no unprivileged account to run as";
        // Others may list and enter the folder but not write in it, so the other account can reach
        // the store file but cannot create a temporary one.
        fs::permissions(storeFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        // The work runs in a child process because it needs another account; the status it returns
        // comes back through wait.
        tarn::test::ChildProcess child = tarn::test::ChildProcess::start(&loadChangeAndSave, "nobody");
        status = child.wait();
    } else {
        // Read and execute stay, so the load can still open the file. Creating a name in the
        // folder is what needs the missing write permission.
        fs::permissions(storeFolder(), fs::perms::owner_read | fs::perms::owner_exec);
        status = loadChangeAndSave();
        // Given back before the checks, so that the folder's content can be removed again even if
        // one of them fails.
        fs::permissions(storeFolder(), fs::perms::owner_all);
    }
    EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, status);
    EXPECT_EQ(before, readFile(storeFile()));
    EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, folderEntries());
}

TEST_F(DocumentTest, SomethingPlantedAtTheTemporaryNameIsNeverFollowedOrReused)
{
    tarn::test::TempFolder elsewhere;
    const std::string victim = elsewhere.path() + "victim";
    writeFile(victim, "not to be touched");
    // A save that opened this name and followed the link would write into the victim.
    fs::create_symlink(victim, storeFolder() + ".CascadeInfo.cas.link");
    writeFile(storeFolder() + ".CascadeInfo.cas.file", "planted");

    // The two suffixes give exactly the names planted above. The save meets a taken name twice and
    // has to succeed under a third one.
    tarn::os::queueTempFileSuffixes({"link", "file"});
    CascadeDocument document;
    ASSERT_EQ(CASCADE_SUCCESS, document.createNew());
    ASSERT_EQ(CASCADE_SUCCESS, document.save());

    EXPECT_EQ("not to be touched", readFile(victim));
    EXPECT_EQ("planted", readFile(storeFolder() + ".CascadeInfo.cas.file"));
    // The link must still be there: a taken name is passed over, not deleted and used again.
    EXPECT_TRUE(fs::is_symlink(storeFolder() + ".CascadeInfo.cas.link"));
    EXPECT_EQ("<USERS />\n", openSealed(readFile(storeFile())));
}

TEST_F(DocumentTest, ALinkPlantedAtTheStoreFileIsReplacedNotFollowed)
{
    tarn::test::TempFolder elsewhere;
    const std::string victim = elsewhere.path() + "victim";
    // The victim is a valid store, so content that fails a check cannot be what protects it.
    writeFile(victim, seal("<USERS />"));
    const std::string victimBytes = readFile(victim);
    fs::create_symlink(victim, storeFile());

    CascadeDocument document;
    // createNew and not load, so the document starts empty and the link is first met when save
    // renames its file over it. A rename replaces the link itself, not what it points to.
    ASSERT_EQ(CASCADE_SUCCESS, document.createNew());
    TiXmlElement* user = nullptr;
    ASSERT_EQ(CASCADE_SUCCESS, document.addUser("mallory", user));
    ASSERT_EQ(CASCADE_SUCCESS, document.save());

    EXPECT_EQ(victimBytes, readFile(victim));
    EXPECT_FALSE(fs::is_symlink(storeFile()));
    EXPECT_NE(std::string::npos, openSealed(readFile(storeFile())).find("mallory"));
}

// The library makes no links, so a link at the store's name is another's:
// a load neither reads what it points at (a valid store, a file that would
// fail the integrity check, nothing) nor deletes it, and reports the file
// unavailable without taking it for an absent one that a save may replace.
TEST_F(DocumentTest, ALinkAtTheStoreFileIsNeitherFollowedNorDeletedByALoad)
{
    tarn::test::TempFolder elsewhere;
    const struct {
        const char* name;
        const char* content;   // null: the link points at nothing
    } cases[] = {{"to a file that fails the integrity check", "someone's own file"},
                 {"to a valid store", nullptr},
                 {"to nothing", nullptr}};
    const std::string validStore = seal("<USERS><USER ID=\"bob\"/></USERS>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string victim = elsewhere.path() + "victim";
        fs::remove(victim);
        fs::remove(storeFile());
        const bool points = std::string(c.name) != "to nothing";
        if (points) writeFile(victim, c.content ? std::string(c.content) : validStore);
        const std::string victimBytes = points ? readFile(victim) : std::string();
        fs::create_symlink(victim, storeFile());

        CascadeDocument document;
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, document.load());
        EXPECT_FALSE(document.fileAbsent());
        EXPECT_EQ(nullptr, document.root());
        EXPECT_TRUE(fs::is_symlink(storeFile()));
        if (points) {
            EXPECT_EQ(victimBytes, readFile(victim));
        }
    }
}
#endif

// ---- damaged files ----------------------------------------------------------------

TEST_F(DocumentTest, ADamagedFileIsReportedAndDeletedOnlyWhenItFailsTheIntegrityCheck)
{
    // damage gets the valid sealed bytes and the plain text and returns the bytes to store.
    // deleted is true for a file that fails the integrity check, false for one that is malformed
    // and must stay.
    struct Case {
        const char* name;
        std::string (*damage)(const std::string& valid, const std::string& text);
        bool deleted;
    };
    // The header is 24 bytes: 23 bytes fail the integrity check, while 24 are a whole header
    // without content and count as malformed. Bytes 3, 20 and 30 lie in the salt, the key check
    // and the content. Cutting or adding up to 15 bytes at the end leaves the start as sealed, and
    // the file stays.
    const Case cases[] = {
        {"zero bytes", [](const std::string&, const std::string&) { return std::string(); }, true},
        {"23 bytes", [](const std::string& v, const std::string&) { return v.substr(0, 23); }, true},
        {"another passphrase",
         [](const std::string&, const std::string& t) {
             return seal(t, "another passphrase of sixty-four printable characters, not ours!!");
         },
         true},
        {"salt changed", [](const std::string& v, const std::string&) { std::string d = v; d[3] ^= 0x01; return d; },
         true},
        {"key check changed", [](const std::string& v, const std::string&) { std::string d = v; d[20] ^= 0x40; return d; },
         true},
        {"content changed", [](const std::string& v, const std::string&) { std::string d = v; d[30] ^= 0x01; return d; },
         true},
        {"header only", [](const std::string& v, const std::string&) { return v.substr(0, 24); }, false},
        {"cut by 1", [](const std::string& v, const std::string&) { return v.substr(0, v.size() - 1); }, false},
        {"cut by 8", [](const std::string& v, const std::string&) { return v.substr(0, v.size() - 8); }, false},
        {"cut by 15", [](const std::string& v, const std::string&) { return v.substr(0, v.size() - 15); }, false},
        {"1 byte appended", [](const std::string& v, const std::string&) { return v + "x"; }, false},
        {"15 bytes appended", [](const std::string& v, const std::string&) { return v + std::string(15, '\x7f'); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string damaged = c.damage(seal(SAMPLE), SAMPLE);
        // Written anew in each round, because the load of the round before may have deleted the
        // file.
        writeFile(storeFile(), damaged);

        CascadeDocument inspected;
        CascadeDocument::LoadReport report;
        // inspect gives the same status as load but also tells the two kinds of damage apart in
        // the report, and it leaves the file alone. That is why it can run first on the same file.
        EXPECT_EQ(CASCADE_OPEN_ERROR, inspected.inspect(report));
        EXPECT_EQ(c.deleted ? CascadeDocument::FILE_FAILS_INTEGRITY : CascadeDocument::FILE_MALFORMED, report.state);
        EXPECT_EQ(damaged, readFile(storeFile())) << "an inspection deletes nothing";

        CascadeDocument document;
        EXPECT_EQ(CASCADE_OPEN_ERROR, document.load());
        EXPECT_EQ(nullptr, document.root());
        // After a deletion the file counts as absent, so a new store may take its place; a
        // malformed file still blocks that.
        EXPECT_EQ(c.deleted, document.fileAbsent());
        if (c.deleted) {
            EXPECT_FALSE(fileExists(storeFile()));
            // A second load no longer sees the damage, just a missing file.
            EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, CascadeDocument().load());
        } else {
            EXPECT_EQ(damaged, readFile(storeFile()));
            EXPECT_EQ(CASCADE_OPEN_ERROR, CascadeDocument().load()) << "reported again";
            EXPECT_EQ(damaged, readFile(storeFile()));
        }
    }
}

TEST_F(DocumentTest, AFileThatOpensButIsNotADocumentIsReportedAndStays)
{
    // These pass the integrity check and fail as documents, so none may be deleted. The text with
    // a zero byte needs its length given (9 + 1 + 8 = 18): without it the string would end after
    // "<USERS />" and be a valid document.
    const std::string texts[] = {
        "",
        "   \n",
        "not XML at all",
        "<USERS>",
        "<USERS></USER>",
        "<USERS />trailing text that a save would drop",
        std::string("<USERS />\0<MORE />", 18),
        nested(100000),
    };
    for (const std::string& text : texts) {
        // Cut to 40 characters so that the very long nested text does not fill the test's output.
        SCOPED_TRACE(text.substr(0, 40));
        writeSealed(text);
        const std::string before = readFile(storeFile());
        CascadeDocument document;
        EXPECT_EQ(CASCADE_PARSE_ERROR, document.load());
        EXPECT_EQ(nullptr, document.root());
        EXPECT_EQ(before, readFile(storeFile()));
    }
}

TEST_F(DocumentTest, AFileLargerThanTheBoundIsRefusedAndLeftInPlace)
{
    // One byte above the bound is the smallest size refused. Like a malformed file, and unlike one
    // that fails the integrity check, it is left in place.
    writeFile(storeFile(), std::string(CascadeDocument::MAX_FILE_SIZE + 1, '\0'));
    CascadeDocument document;
    EXPECT_EQ(CASCADE_OPEN_ERROR, document.load());
    ASSERT_TRUE(fileExists(storeFile()));
    EXPECT_EQ(CascadeDocument::MAX_FILE_SIZE + 1, fs::file_size(storeFile()));
}

// A successful load does not promise a root, so root() may be null after it. The user operations
// report that with a status of its own, and addUser does not make a root.
TEST_F(DocumentTest, ADocumentWithoutElementsLoadsButHasNoRoot)
{
    writeSealed("<!-- nothing but a comment -->");
    CascadeDocument document;
    ASSERT_EQ(CASCADE_SUCCESS, document.load());
    EXPECT_EQ(nullptr, document.root());
    TiXmlElement* user = nullptr;
    EXPECT_EQ(CASCADE_NO_ROOT, document.findUser("alice", user));
    EXPECT_EQ(CASCADE_NO_ROOT, document.addUser("alice", user));
}

// ---- the per-user operations ----------------------------------------------------------

namespace {

// The document owns its elements, so the returned pointer must outlive every element taken from
// it. EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::unique_ptr<CascadeDocument> parsed(const std::string& text)
{
    std::unique_ptr<CascadeDocument> document(new CascadeDocument());
    EXPECT_EQ(CASCADE_SUCCESS, document->parse(text)) << text;
    return document;
}

TStr idOf(const TiXmlElement* element)
{
    // A null element and a missing attribute both give "(none)", so a comparison can be made
    // without checking for null first.
    const char* id = element ? element->Attribute("ID") : nullptr;
    return TStr(id ? id : "(none)");
}

TStr noteOf(const TiXmlElement* element)
{
    // The N attribute marks elements that share an ID or a feature, so a test can tell which of
    // them was found.
    const char* note = element ? element->Attribute("N") : nullptr;
    return TStr(note ? note : "(none)");
}

} // namespace

TEST(DocumentOperations, FindUserTakesTheFirstNonEmptyMatchingIdUnderAnyRoot)
{
    // The root is not named USERS and "bob" is not in a USER element, yet both must work: the
    // search goes by the ID alone. An empty name matches neither the USER without an ID nor the
    // one whose ID is empty.
    auto document = parsed(
        "<ROOT><USER /><USER ID=\"\" N=\"empty\" /><USER ID=\"alice\" N=\"first\" />"
        "<OTHER ID=\"bob\" N=\"any name\" /><USER ID=\"alice\" N=\"second\" /></ROOT>");
    struct Case {
        const char* user;
        tarnCASCADESTATUS status;
        const char* note;
    };
    const Case cases[] = {
        {"alice", CASCADE_SUCCESS, "first"},
        {"bob", CASCADE_SUCCESS, "any name"},
        {"", CASCADE_USER_NOT_FOUND, "(none)"},
        {"ALICE", CASCADE_USER_NOT_FOUND, "(none)"},
        {"carol", CASCADE_USER_NOT_FOUND, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        TiXmlElement* user = nullptr;
        EXPECT_EQ(c.status, document->findUser(c.user, user));
        // On a failure the output pointer is not looked at, so the test makes no promise about
        // what it holds then.
        EXPECT_EQ(TStr(c.note), noteOf(c.status == CASCADE_SUCCESS ? user : nullptr));
    }
}

// The order of the two lists matters, because entries are later looked up by the position of their
// list: borrow first, checkout second.
TEST(DocumentOperations, AddUserAppendsAUserWithItsTwoEmptyLists)
{
    auto document = parsed("<USERS><USER ID=\"alice\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER></USERS>");
    TiXmlElement* user = nullptr;
    ASSERT_EQ(CASCADE_SUCCESS, document->addUser("bob", user));
    EXPECT_EQ(TStr("bob"), idOf(user));
    EXPECT_EQ("<USERS>\n"
              "    <USER ID=\"alice\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES />\n"
              "    </USER>\n"
              "    <USER ID=\"bob\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES />\n"
              "    </USER>\n"
              "</USERS>\n",
              document->print().str());
}

TEST(DocumentOperations, EntriesAreFoundByPositionOfTheListAndByFeature)
{
    // The lists of "full" are named B and C, and those of "reversed" carry each other's place, so
    // a lookup by list name would fail here.
    auto document = parsed(
        "<USERS>"
        "<USER ID=\"full\">"
        "<B><E N=\"no feature\" /><E FEATURE=\"\" N=\"empty\" /><E FEATURE=\"x\" N=\"bx1\" /><E FEATURE=\"x\" N=\"bx2\" /></B>"
        "<C><E N=\"no feature\" /><E FEATURE=\"x\" N=\"cx\" /></C>"
        "</USER>"
        "<USER ID=\"none\" />"
        "<USER ID=\"one\"><B /></USER>"
        "<USER ID=\"reversed\"><CHECKOUTLICENSES><E FEATURE=\"c\" N=\"c in first\" /></CHECKOUTLICENSES>"
        "<BORROWLICENSES><E FEATURE=\"b\" N=\"b in second\" /></BORROWLICENSES></USER>"
        "</USERS>");
    auto user = [&](const char* id) {
        TiXmlElement* element = nullptr;
        EXPECT_EQ(CASCADE_SUCCESS, document->findUser(id, element));
        return element;
    };
    struct Case {
        const char* name;
        bool borrow;
        TiXmlElement* userElement;
        const char* feature;
        tarnCASCADESTATUS status;
        const char* note;
    };
    // An empty feature is treated differently by the two searches. For borrows it never matches,
    // not even FEATURE="". For checkouts it finds the entry that has no FEATURE at all.
    const Case cases[] = {
        {"borrow: first match", true, user("full"), "x", CASCADE_SUCCESS, "bx1"},
        {"borrow: empty feature is never found", true, user("full"), "", CASCADE_BORROW_NOT_FOUND, "(none)"},
        {"borrow: unknown feature", true, user("full"), "y", CASCADE_BORROW_NOT_FOUND, "(none)"},
        {"borrow: no user element", true, nullptr, "x", CASCADE_ELEMENT_MISSING, "(none)"},
        {"borrow: no list", true, user("none"), "x", CASCADE_NO_BORROW_LIST, "(none)"},
        {"borrow: empty list", true, user("one"), "x", CASCADE_BORROW_NOT_FOUND, "(none)"},
        {"checkout: match", false, user("full"), "x", CASCADE_SUCCESS, "cx"},
        {"checkout: empty feature finds a missing FEATURE", false, user("full"), "", CASCADE_SUCCESS, "no feature"},
        {"checkout: unknown feature", false, user("full"), "y", CASCADE_CHECKOUT_NOT_FOUND, "(none)"},
        {"checkout: no user element", false, nullptr, "x", CASCADE_ELEMENT_MISSING, "(none)"},
        {"checkout: only one list", false, user("one"), "x", CASCADE_NO_CHECKOUT_LIST, "(none)"},
        {"lists in the other order: borrow list is the first", true, user("reversed"), "c", CASCADE_SUCCESS,
         "c in first"},
        {"lists in the other order: checkout list is the second", false, user("reversed"), "b", CASCADE_SUCCESS,
         "b in second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlElement* entry = nullptr;
        const tarnCASCADESTATUS status = c.borrow ? document->findBorrowEntry(c.userElement, c.feature, entry)
                                                  : document->findCheckoutEntry(c.userElement, c.feature, entry);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(TStr(c.note), noteOf(status == CASCADE_SUCCESS ? entry : nullptr));
    }
}

TEST(DocumentOperations, CreateEntryWritesTheChildrenInAscendingOrderOfTheirNames)
{
    auto document = parsed("<USERS><L /></USERS>");
    TiXmlElement* list = document->root()->FirstChildElement();
    // The map sorts its keys, so the values are written as EMPTY, ESCAPED, PID, REFCOUNT although
    // REFCOUNT was put in first.
    std::map<TStr, TStr> values;
    values["REFCOUNT"] = "2";
    values["PID"] = "100;200";
    // An empty value still gets a text child, which is why it prints as an opening and a closing
    // tag and not as "<EMPTY />".
    values["EMPTY"] = "";
    values["ESCAPED"] = "a<b & \"c\"";
    TiXmlElement* created = nullptr;
    ASSERT_EQ(CASCADE_SUCCESS, document->createEntry(list, "CHECKOUTLICENSE", "f:1", values, &created));
    EXPECT_EQ(list->FirstChildElement(), created);
    EXPECT_EQ("<USERS>\n"
              "    <L>\n"
              "        <CHECKOUTLICENSE FEATURE=\"f:1\">\n"
              "            <EMPTY></EMPTY>\n"
              "            <ESCAPED>a&lt;b &amp; &quot;c&quot;</ESCAPED>\n"
              "            <PID>100;200</PID>\n"
              "            <REFCOUNT>2</REFCOUNT>\n"
              "        </CHECKOUTLICENSE>\n"
              "    </L>\n"
              "</USERS>\n",
              document->print().str());
    // The pointer to the created entry is optional and left out here; a null list is reported, not
    // followed.
    EXPECT_EQ(CASCADE_ELEMENT_MISSING, document->createEntry(nullptr, "X", "f", values));
}

TEST(DocumentOperations, ReadChildValuesPairsEveryChildNodeWithItsFirstChildsValue)
{
    // Each child node gives its own value as the key and its first child's value as the value.
    // Runs of blanks shrink to one, the first PID wins over the second, a comment's text becomes a
    // key, and NESTED gets the name of its inner element, "INNER".
    auto document = parsed(
        "<USERS><E FEATURE=\"f\"><PID> 100   200 </PID><EMPTY /><PID>second</PID><!--note-->"
        "<NESTED><INNER>x</INNER></NESTED></E></USERS>");
    TiXmlElement* entry = document->root()->FirstChildElement();
    std::map<TStr, TStr> values;
    // The map is added to, not cleared, so a caller that wants just this entry's values must pass
    // an empty one.
    values["KEPT"] = "from before";
    ASSERT_EQ(CASCADE_SUCCESS, document->readChildValues(entry, values));
    const std::map<TStr, TStr> expected = {
        {"KEPT", "from before"}, {"PID", "100 200"}, {"EMPTY", ""}, {"note", ""}, {"NESTED", "INNER"}};
    EXPECT_EQ(expected, values);
    EXPECT_EQ(CASCADE_ELEMENT_MISSING, document->readChildValues(nullptr, values));
}

TEST(DocumentOperations, RemovingAnEntryNeedsOneThatAListHolds)
{
    auto document = parsed("<USERS><L><E FEATURE=\"a\" /><E FEATURE=\"b\" /></L></USERS>");
    TiXmlElement* list = document->root()->FirstChildElement();
    // The first child is asked for again in the next call, because after this removal "b" is the
    // first.
    EXPECT_EQ(CASCADE_SUCCESS, document->removeBorrowEntry(list->FirstChildElement()));
    EXPECT_EQ(CASCADE_SUCCESS, document->removeCheckoutEntry(list->FirstChildElement()));
    EXPECT_EQ(nullptr, list->FirstChildElement());

    // An element without a parent is in no list, so there is nothing to remove it from. That has
    // its own status, apart from the one for a null pointer.
    TiXmlElement detached("E");
    EXPECT_EQ(CASCADE_BORROW_NOT_REMOVED, document->removeBorrowEntry(&detached));
    EXPECT_EQ(CASCADE_CHECKOUT_NOT_REMOVED, document->removeCheckoutEntry(&detached));
    EXPECT_EQ(CASCADE_ELEMENT_MISSING, document->removeBorrowEntry(nullptr));
    EXPECT_EQ(CASCADE_ELEMENT_MISSING, document->removeCheckoutEntry(nullptr));
}

TEST_F(DocumentTest, ASaveThatCouldNeverBeLoadedAgainIsRefused)
{
    // A document that declares UTF-8 is read as UTF-8: a value with a stray
    // lead byte would swallow the markup after it at the next load.
    writeSealed("<?xml version=\"1.0\"?><USERS />");
    const std::string before = readFile(storeFile());
    CascadeDocument document;
    ASSERT_EQ(CASCADE_SUCCESS, document.load());
    TiXmlElement* user = nullptr;
    // The byte C3 opens a two-byte UTF-8 sequence. Written out, the quote that closes the ID would
    // be read as its second byte, and the value would run on into the markup.
    ASSERT_EQ(CASCADE_SUCCESS, document.addUser("caf\xC3", user));
    // addUser accepts the name and save is what refuses it, so the document in memory still holds
    // the user while the file keeps its old content.
    EXPECT_EQ(CASCADE_WRITE_ERROR, document.save());
    EXPECT_EQ(before, readFile(storeFile()));
    EXPECT_EQ(std::set<std::string>{"CascadeInfo.cas"}, folderEntries());
}

namespace {

// A store as the printer writes it: `accounts` accounts named user0,
// user1, ... (the calling account among them when `withMe`), each with a
// borrow and two checkouts.
std::string printedStore(int accounts, bool withMe)
{
    std::string text = "<USERS>\n";
    for (int k = 0; k < accounts; ++k) {
        const std::string id = withMe && k == accounts / 2 ? tarn::test::currentAccount() : "user" + std::to_string(k);
        text += "    <USER ID=\"" + id + "\">\n"
                "        <BORROWLICENSES>\n"
                "            <BORROWLICENSE FEATURE=\"b\">\n"
                "                <DATE>1893456000</DATE>\n"
                "            </BORROWLICENSE>\n"
                "        </BORROWLICENSES>\n"
                "        <CHECKOUTLICENSES>\n"
                "            <CHECKOUTLICENSE FEATURE=\"a:1\">\n"
                "                <PID>1;99999999</PID>\n"
                "                <REFCOUNT>2</REFCOUNT>\n"
                "            </CHECKOUTLICENSE>\n"
                "            <CHECKOUTLICENSE FEATURE=\"c\">\n"
                "                <PID>" + std::to_string(k) + "</PID>\n"
                "                <REFCOUNT>1</REFCOUNT>\n"
                "            </CHECKOUTLICENSE>\n"
                "        </CHECKOUTLICENSES>\n"
                "    </USER>\n";
    }
    return text + "</USERS>\n";
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs every operation on the text with both paths and compares them.
void expectBothPathsAgree(const std::string& text)
{
    std::vector<std::string> users = tarn::fuzz::accountsOf(text, 3);
    users.push_back("newcomer");
    users.push_back(tarn::test::currentAccount());
    const std::string sealed = seal(text);
    const std::vector<tarn::fuzz::Outcome> spliced = tarn::fuzz::outcomesOf(sealed, users, true, true);
    const std::vector<tarn::fuzz::Outcome> whole = tarn::fuzz::outcomesOf(sealed, users, false, true);
    ASSERT_EQ(whole.size(), spliced.size());
    for (std::size_t k = 0; k < whole.size(); ++k) {
        SCOPED_TRACE(whole[k].operation);
        EXPECT_EQ(whole[k].answer, spliced[k].answer);
        EXPECT_EQ(whole[k].document, spliced[k].document);
    }
}

} // namespace

// A change of one account's element alone leaves the document that a change
// through the whole document leaves, and gives the same answers: every store
// function and engine request, on generated stores (as the printer writes
// them, and with what the whole document treats in a way of its own), and
// on the store-file fuzz corpus below.
TEST_F(DocumentTest, AChangeOfOneAccountAloneGivesWhatTheWholeDocumentGives)
{
    const std::string me = tarn::test::currentAccount();
    const std::string printed = printedStore(3, true);
    struct Store {
        const char* name;
        std::string text;
    };
    const Store stores[] = {
        {"printed, without the calling account", printedStore(3, false)},
        {"printed, with it", printed},
        {"one account", printedStore(1, true)},
        {"an empty root", "<USERS />\n"},
        {"an empty root with an end tag", "<USERS>\n</USERS>\n"},
        {"all on one line", replacedAll(replacedAll(printed, "\n", ""), "    ", "")},
        {"line ends of two bytes", replacedAll(printed, "\n", "\r\n")},
        {"tabs for indentation", replacedAll(printed, "    ", "\t")},
        {"a root with attributes", replacedAll(printed, "<USERS>", "<USERS VERSION='2' NOTE=\"a &amp; b\">")},
        {"an account twice", replacedAll(printed, "user0", me)},
        {"a comment among the accounts", replacedAll(printed, "    <USER ID=\"user2\"", "<!-- x -->\n    <USER ID=\"user2\"")},
        {"a declaration", "<?xml version=\"1.0\"?>\n" + printed},
        {"text among the accounts", replacedAll(printed, "</USER>\n    <USER ID=\"user2\"", "</USER>\ntext<USER ID=\"user2\"")},
        {"entities in values", replacedAll(printed, "<DATE>1893456000</DATE>", "<DATE>a &amp; b &lt;c&gt; &quot;</DATE>")},
        {"a printer's pass-through of &#x", replacedAll(printed, "<DATE>1893456000</DATE>", "<DATE>&amp;#x41;</DATE>")},
        {"a character reference", replacedAll(printed, "<DATE>1893456000</DATE>", "<DATE>&#x41;</DATE>")},
        {"an entity in an ID", replacedAll(printed, "ID=\"user1\"", "ID=\"user&amp;1\"")},
        {"an ID in single quotes", replacedAll(printed, "ID=\"user1\"", "ID='user1'")},
        {"blanks in values", replacedAll(printed, "<PID>1;99999999</PID>", "<PID>  1  ;\t2 </PID>")},
        {"an empty account element", replacedAll(printed, "<USER ID=\"user0\">", "<USER ID=\"user0\" />\n    <USER ID=\"x\">")},
        {"an element without its end tag's name", replacedAll(printed, "</CHECKOUTLICENSES>", "</CHECKOUTLICENSE>")},
        {"unknown elements and attributes", replacedAll(printed, "<BORROWLICENSES>", "<BORROWLICENSES KIND=\"x\"><X a=\"1\">t</X>")},
        {"CDATA", replacedAll(printed, "<DATE>1893456000</DATE>", "<DATE><![CDATA[1]]></DATE>")},
        {"a second root", printed + "<OTHER />\n"},
        {"an unfinished document", printed.substr(0, printed.size() / 2)},
        {"bytes above 127", replacedAll(printed, "FEATURE=\"c\"", "FEATURE=\"\xE9t\xE9\"")},
    };
    for (const Store& store : stores) {
        SCOPED_TRACE(store.name);
        expectBothPathsAgree(store.text);
    }
}

TEST_F(DocumentTest, AChangeOfOneAccountAloneGivesWhatTheWholeDocumentGivesOnTheFuzzCorpus)
{
    const std::string me = tarn::test::currentAccount();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(TARN_STORE_FILE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expectBothPathsAgree(replacedAll(text, "$ME", me));
    }
}

// A document loaded for one account prints as the whole document does, before
// and after a change of that account, and holds that account alone.
TEST_F(DocumentTest, ADocumentOfOneAccountPrintsAsTheWholeDocument)
{
    const std::string text = printedStore(40, false);
    ASSERT_GE(text.size(), CascadeDocument::accountAloneFrom());
    writeFile(storeFile(), seal(text));
    for (const char* account : {"user7", "newcomer"}) {
        SCOPED_TRACE(account);
        CascadeDocument whole, alone;
        ASSERT_EQ(CASCADE_SUCCESS, whole.load());
        ASSERT_EQ(CASCADE_SUCCESS, alone.loadAccount(account));
        ASSERT_TRUE(alone.accountOnly());
        EXPECT_EQ(whole.print(), alone.print());
        for (CascadeDocument* document : {&whole, &alone}) {
            TiXmlElement* user = nullptr;
            if (document->findUser(account, user) == CASCADE_USER_NOT_FOUND) document->addUser(account, user);
            ASSERT_EQ(CASCADE_SUCCESS,
                      document->createEntry(CascadeDocument::borrowList(user), "BORROWLICENSE", "new", {{"DATE", "1"}}));
        }
        EXPECT_EQ(whole.print(), alone.print());
        int children = 0;
        for (TiXmlElement* child = alone.root()->FirstChildElement(); child; child = child->NextSiblingElement())
            ++children;
        EXPECT_EQ(1, children);
    }
}

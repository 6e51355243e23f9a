// Power cuts: every state a disk may hold after a cut at any point of every
// path that writes or deletes the store, under the model of crash_states.h.
// Each path runs once through the library while the recorder takes its
// file operations (crash_recorder.h: on POSIX the process's system calls);
// then, at every point of the trace, each state the model allows is
//   - checked on names and bytes: the store file is a version it had in the
//     run, from the one current at the last change reported done before the
//     cut to the one current at the cut (so never torn, empty, or older than
//     a reported change), with its mode; nothing in the store folder but the
//     store file, the lock file, temporary files and what was there before;
//   - checked on its folders: each folder of the store folder's chain is
//     there with the library's mode for its folders and the account of the
//     run as owner, or not at all (POSIX);
//   - written into a fresh folder and opened with the library, as after the
//     restart (the writers of its temporary files have ended): it reads as
//     that version does, the next change succeeds, and leaves the store with
//     that version and the change and no temporary file; and, as root, the
//     same once more by a second, non-root account of the group, in a copy
//     of the state with its owners (POSIX).
// No file a cut may leave part-way through a write at a page boundary is
// other than a temporary file. The system calls of a save and the
// recorder's own rules are shown on their own (SystemCallTraceTest, POSIX).
// The recorded traces of faults that were mended (crash_traces/) are
// replayed through the check on names and bytes.
//
// Sizes: TARN_CRASH_STATE_BOUND (a point's states are enumerated when at
// most this many; default 1024, on Windows 256), TARN_CRASH_STATE_SAMPLES
// (drawn beyond it; default 128, on Windows 48), TARN_CRASH_STATE_SEED;
// TARN_CRASH_STORE_USERS (users besides the two of the paths in the store
// the paths change, default 12: some 4 KiB, eight blocks) and
// TARN_CRASH_LEFT_FILES (temporary files of ended writers for the sweep,
// default 10). TARN_CRASH_RECORD_DIR names a folder into which each path's
// record is written.
#include "crash_recorder.h"
#include "crash_states.h"
#include "reliability_support.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"

#if !defined(_WIN32)
#include "second_account.h"
#include "system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace crash = tarn::test::crash;

namespace {

const char* const STORE_FILE = "CascadeInfo.cas";
const char* const TEMP_PREFIX = ".CascadeInfo.cas.";
const char* const LOCK_FILE = "CascadeMutex.lock";
// The lock's queue beside it: any state of it costs the lock its order, never a record.
const char* const LOCK_QUEUE_FILE = "CascadeMutex.lockstate";
// The user of the changes made through the exported functions; the engine acts for the calling account.
const char* const STORE_USER = "crash";
// A process id that never runs: the writer of a temporary file after the restart.
const char* const ENDED_WRITER = "90000003";
// The mode the library gives the folders it makes (octal 770).
const int FOLDER_MODE = 0770;

// The bounded run's sizes. Under Wine every file made and removed costs
// some ten times what it does on Linux, so the Windows run takes fewer.
#if defined(_WIN32)
const int DEFAULT_BOUND = 256, DEFAULT_SAMPLES = 48;
#else
const int DEFAULT_BOUND = 1024, DEFAULT_SAMPLES = 128;
#endif

crash::Bounds boundsFromEnvironment()
{
    crash::Bounds bounds;
    bounds.exhaustiveUpTo =
        static_cast<std::uint64_t>(tarn::test::sizeFromEnvironment("TARN_CRASH_STATE_BOUND", DEFAULT_BOUND));
    bounds.samples = static_cast<std::uint64_t>(tarn::test::sizeFromEnvironment("TARN_CRASH_STATE_SAMPLES", DEFAULT_SAMPLES));
    bounds.seed = static_cast<std::uint32_t>(tarn::test::sizeFromEnvironment("TARN_CRASH_STATE_SEED", 1));
    return bounds;
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

bool isTemporaryName(const std::string& name) { return name.compare(0, std::strlen(TEMP_PREFIX), TEMP_PREFIX) == 0; }

std::string described(const crash::Version& version)
{
    if (!version.present) return "absent";
    std::ostringstream out;
    out << version.item.content.size() << " bytes, mode " << std::oct << version.item.mode;
    return out.str();
}

// Checks the image on names and bytes alone. Empty text when it is a state
// the store may be left in after a cut at the point, with `matched` set to
// the index of the store file's version; else the fault.
std::string storeFault(const crash::CrashStates& states, const std::vector<crash::Version>& versions,
                       const crash::Image& before, std::size_t point, const crash::Image& image,
                       const std::string& folder, std::size_t& matched)
{
    const std::string file = joined(folder, STORE_FILE);
    const auto found = image.find(file);
    const std::pair<std::size_t, std::size_t> allowed = states.allowedVersions(file, point);
    auto isVersion = [&](std::size_t index) {
        const crash::Version& version = versions[index];
        return version.present ? found != image.end() && found->second == version.item : found == image.end();
    };
    bool ok = false;
    for (std::size_t index = allowed.second + 1; index-- > allowed.first;) {
        if (isVersion(index)) {
            matched = index;
            ok = true;
            break;
        }
    }
    if (!ok) {
        crash::Version seen;
        seen.present = found != image.end();
        if (seen.present) seen.item = found->second;
        for (std::size_t index = 0; index < allowed.first; ++index)
            if (isVersion(index))
                return "the store file is " + described(seen) + ", as it was before a change reported done (version " +
                       std::to_string(index) + "; the last reported is version " + std::to_string(allowed.first) + ")";
        return "the store file is " + described(seen) + ", none of the versions it had (" + std::to_string(allowed.first) +
               " to " + std::to_string(allowed.second) + " are allowed here; version " + std::to_string(allowed.second) +
               " is " + described(versions[allowed.second]) + ")";
    }
    for (const auto& entry : image) {
        if (crash::parentOf(entry.first) != folder || before.count(entry.first)) continue;
        const std::string name = crash::lastPartOf(entry.first);
        if (name != STORE_FILE && name != LOCK_FILE && name != LOCK_QUEUE_FILE && !isTemporaryName(name))
            return "an unknown name in the store folder: " + name;
    }
    return std::string();
}

// The image as the restart finds it: a temporary file named by this process
// was left by a writer that has ended.
crash::Image afterTheRestart(const crash::Image& image)
{
    const std::string self = TEMP_PREFIX + std::to_string(tarn::os::currentProcessId()) + "-";
    crash::Image out;
    for (const auto& entry : image) {
        const std::string name = crash::lastPartOf(entry.first);
        if (name.compare(0, self.size(), self) != 0) {
            out.insert(entry);
            continue;
        }
        const std::string renamed = TEMP_PREFIX + std::string(ENDED_WRITER) + "-" + name.substr(self.size());
        out[joined(crash::parentOf(entry.first), renamed)] = entry.second;
    }
    return out;
}

// What the store holds for the users (by default the two the paths change),
// with the statuses of the listings, a line each.
std::string storeListing(const std::vector<std::string>& users = {STORE_USER, tarn::test::currentAccount()})
{
    std::ostringstream out;
    for (const std::string& user : users) {
        tarnCASCADESTATUS checkoutStatus = CASCADE_SUCCESS, borrowStatus = CASCADE_SUCCESS;
        const auto checkouts = tarn::test::storedCheckouts(user, &checkoutStatus);
        const auto borrows = tarn::test::storedBorrows(user, &borrowStatus);
        out << user << ": checkouts (" << checkoutStatus << ")";
        for (const auto& entry : checkouts) out << " [" << entry.first << " " << entry.second << "]";
        out << "; borrows (" << borrowStatus << ")";
        for (const auto& entry : borrows) out << " [" << entry.first << " " << entry.second << "]";
        out << "\n";
    }
    return out.str();
}

// The change made after the restart.
tarnCASCADESTATUS nextChange() { return tarncascadeSetBorrowInfo("after-the-cut", STORE_USER, "4102444800"); }

struct LibraryView {
    std::string listing;
    tarnCASCADESTATUS nextStatus = CASCADE_SUCCESS;
    std::string temporaryFiles;   // left after the next change
    std::string listingAfter;
    bool sharedAfter = true;      // the store file open to every account after the next change
};

bool operator==(const LibraryView& a, const LibraryView& b)
{
    return a.listing == b.listing && a.nextStatus == b.nextStatus && a.temporaryFiles == b.temporaryFiles &&
           a.listingAfter == b.listingAfter && a.sharedAfter == b.sharedAfter;
}

std::string describe(const LibraryView& view)
{
    return "listing:\n" + view.listing + "next change: " + std::to_string(view.nextStatus) +
           "\ntemporary files left: " + (view.temporaryFiles.empty() ? "none" : view.temporaryFiles) +
           "\nlisting after:\n" + view.listingAfter + "store file shared: " + (view.sharedAfter ? "yes" : "no");
}

std::string storeFolderIn(const std::string& root, const std::string& folder)
{
    return root + (folder.empty() ? std::string() : folder + tarn::os::pathSeparator());
}

// Writes the image into the empty folder `root` and reads the store in it
// with the library.
std::string readWithTheLibrary(const crash::Image& image, const std::string& root, const std::string& folder)
{
    crash::writeImage(image, root);
    tarn::test::StoreLocation location(storeFolderIn(root, folder));
    return storeListing();
}

// Then makes the next change there and reads again.
void changeWithTheLibrary(const std::string& root, const std::string& folder, LibraryView& view)
{
    const std::string storeFolder = storeFolderIn(root, folder);
    tarn::test::StoreLocation location(storeFolder);
    view.nextStatus = nextChange();
    for (const std::string& name : tarn::test::temporaryFilesIn(storeFolder)) view.temporaryFiles += name + " ";
    view.listingAfter = storeListing();
#if !defined(_WIN32)
    view.sharedAfter = tarn::os::filePermissions(storeFolder + STORE_FILE) == 0666;
#endif
}

// What the next change may depend on: the image with the bytes of its
// temporary files left out, as the library reads no temporary file (which
// the reading of every state shows).
std::string changeKey(const crash::Image& image)
{
    std::string key;
    for (const auto& entry : image) {
        key += entry.first + (entry.second.folder ? "/" : "") + "\n" + std::to_string(entry.second.mode) + " " +
               std::to_string(entry.second.owner) + "\n";
        if (!isTemporaryName(crash::lastPartOf(entry.first)))
            key += std::to_string(entry.second.content.size()) + ":" + entry.second.content;
    }
    return key;
}

// Checks the folders of the store folder's chain below the root: each one
// the image holds has the library's mode and the run's account as owner.
// Empty text when they do (always on Windows, which has no modes).
std::string folderFault(const crash::Image& image, const std::string& folder)
{
#if defined(_WIN32)
    (void)image;
    (void)folder;
    return std::string();
#else
    const int owner = crash::currentOwner();
    for (std::string part = folder; !part.empty(); part = crash::parentOf(part)) {
        const auto found = image.find(part);
        if (found == image.end()) continue;
        const crash::Item& item = found->second;
        if (!item.folder) return "not a folder: " + part;
        if (item.mode != FOLDER_MODE || item.owner != owner) {
            std::ostringstream out;
            out << "the folder " << part << " has mode " << std::oct << item.mode << std::dec << " and owner "
                << item.owner << ", not mode " << std::oct << FOLDER_MODE << std::dec << " and owner " << owner;
            return out.str();
        }
    }
    return std::string();
#endif
}

#if !defined(_WIN32)
// What a second account sees of a store: its listing of the paths' user,
// the next change's status, the temporary files left after it and the
// listing after, one line each.
std::string accountAnswer(const std::string& listing, tarnCASCADESTATUS nextStatus, const std::string& temporaryFiles,
                          const std::string& listingAfter)
{
    return listing + "next change: " + std::to_string(nextStatus) +
           "\ntemporary files left: " + (temporaryFiles.empty() ? "none" : temporaryFiles) + "\n" + listingAfter;
}

// The service of the second account's process: the store in the folder of
// the request. The temporary files it reports are its own: those that
// root's ended writers left, with root's mode, are root's to remove (an
// account that may not open such a file cannot tell whether its writer
// still holds it); root's opening of the same state checks that they go.
std::string accountService(const std::string& storeFolder)
{
    tarn::test::StoreLocation location(storeFolder);
    const std::string listing = storeListing({STORE_USER});
    const tarnCASCADESTATUS status = nextChange();
    const std::string own = TEMP_PREFIX + std::to_string(tarn::os::currentProcessId()) + "-";
    std::string temporaryFiles;
    for (const std::string& name : tarn::test::temporaryFilesIn(storeFolder))
        if (name.compare(0, own.size(), own) == 0) temporaryFiles += name + " ";
    return accountAnswer(listing, status, temporaryFiles, storeListing({STORE_USER}));
}

// The first line of a listing: the paths' user's.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }
#endif

void removeFolder(const std::string& folder)
{
    std::error_code ignored;
    fs::remove_all(fs::u8path(folder), ignored);
}

void emptyFolder(const std::string& folder)
{
    removeFolder(folder);
    fs::create_directories(fs::u8path(folder));
}

// ---- the paths ---------------------------------------------------------------------

struct StorePath {
    const char* name;
    // The store folder below the root of the run.
    const char* folder;
    // Fills the store before the run (through the library, unrecorded); the location points at it.
    void (*prepare)(const std::string& storeFolder);
    // The calls of the run; each one that is reported done is promised.
    void (*run)(crash::Recorder& recorder);
};

void PrintTo(const StorePath& path, std::ostream* out) { *out << path.name; }

void reported(crash::Recorder& recorder, tarnCASCADESTATUS status, tarnCASCADESTATUS expected = CASCADE_SUCCESS)
{
    EXPECT_EQ(expected, status);
    if (status == CASCADE_SUCCESS) recorder.promise();
}

struct tm dateIn2040()
{
    struct tm date {};
    date.tm_year = 2040 - 1900;
    date.tm_mon = 5;
    date.tm_mday = 1;
    date.tm_isdst = -1;
    return date;
}

void nothing(const std::string&) {}

// Entries of both users, and of enough others that the store file takes
// several blocks, so that a torn write has parts to tear.
void filledStore(const std::string&)
{
    const TStr me(tarn::test::currentAccount());
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", STORE_USER, "100;200", "2"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("D:1", me, TStr::number(tarn::os::currentProcessId()), "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Z:1", me, "90000001", "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("kept", me, "4102444800"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("passed", me, "1"));
    const int others = tarn::test::sizeFromEnvironment("TARN_CRASH_STORE_USERS", 12);
    for (int user = 0; user < others; ++user)
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("feature", TStr("other-user-" + std::to_string(user)),
                                                            "2000000000"));
}

// A store file that fails the integrity check (its key check is wrong).
void damagedStore(const std::string& storeFolder)
{
    std::ofstream out(fs::u8path(storeFolder + STORE_FILE), std::ios::binary);
    out << std::string(64, 'x');
}

// A store of some 12 KiB: its save writes the temporary file across page boundaries.
void storeOfPages(const std::string& storeFolder)
{
    filledStore(storeFolder);
    for (int user = 0; user < 60; ++user)
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("feature", TStr("page-user-" + std::to_string(user)),
                                                            "2000000000"));
}

// The store, and temporary files that writers which have ended left in its folder.
void storeWithLeftTemporaryFiles(const std::string& storeFolder)
{
    filledStore(storeFolder);
    const int left = tarn::test::sizeFromEnvironment("TARN_CRASH_LEFT_FILES", 10);
    for (int writer = 0; writer < left; ++writer) {
        std::ofstream out(fs::u8path(storeFolder + TEMP_PREFIX + std::to_string(90000010 + writer) + "-leftbehind" +
                                     std::to_string(writer)),
                          std::ios::binary);
        out << "a part of a save";
    }
}

const StorePath PATHS[] = {
    {"FirstChange", "machine/tarn/cascade", nothing,
     [](crash::Recorder& r) { reported(r, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000")); }},
    {"FirstEngineChange", "machine/tarn/cascade", nothing,
     [](crash::Recorder& r) { reported(r, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1")); }},
    {"SetCheckout", "store", filledStore,
     [](crash::Recorder& r) { reported(r, tarncascadeSetCheckoutInfo("solver:2.0", STORE_USER, "300", "3")); }},
    {"SetBorrow", "store", filledStore,
     [](crash::Recorder& r) { reported(r, tarncascadeSetBorrowInfo("new", STORE_USER, "1893456000")); }},
    {"RemoveCheckout", "store", filledStore,
     [](crash::Recorder& r) { reported(r, tarnCascadeRemoveCheckoutInfo(STORE_USER, "solver:2.0", "", "0")); }},
    {"RemoveBorrow", "store", filledStore,
     [](crash::Recorder& r) { reported(r, tarnCascadeRemoveBorrowInfo(STORE_USER, "cad")); }},
    {"StoreFailingTheIntegrityCheck", "store", damagedStore,
     [](crash::Recorder& r) {
         // The first change deletes the file and reports it; the next one starts a new store.
         reported(r, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000"), CASCADE_OPEN_ERROR);
         reported(r, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000"));
     }},
    {"SweepOfLeftTemporaryFiles", "store", storeWithLeftTemporaryFiles,
     [](crash::Recorder& r) { reported(r, tarncascadeSetBorrowInfo("new", STORE_USER, "1893456000")); }},
    {"EngineCheckout", "store", filledStore,
     [](crash::Recorder& r) { reported(r, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1")); }},
    {"EngineCheckin", "store", filledStore,
     [](crash::Recorder& r) { reported(r, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKIN, "D", "1")); }},
    {"EngineCleanupOfCheckouts", "store", filledStore,
     [](crash::Recorder& r) {
         reported(r, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""));
     }},
    {"EngineBorrow", "store", filledStore,
     [](crash::Recorder& r) {
         struct tm date = dateIn2040();
         reported(r, CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_BORROW, "b", &date));
     }},
    {"EngineReturn", "store", filledStore,
     [](crash::Recorder& r) { reported(r, CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_RETURN, "kept", nullptr)); }},
    {"EngineCleanupOfBorrows", "store", filledStore,
     [](crash::Recorder& r) {
         reported(r, CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", nullptr));
     }},
    {"EngineIsCheckedOut", "store", filledStore,
     [](crash::Recorder& r) {
         bool held = false;
         reported(r, CTarnCascadeUtil().IsCheckedOut("D", held, "1"));
     }},
    {"EngineUpdateOfADamagedStore", "store", damagedStore,
     [](crash::Recorder& r) { reported(r, CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1")); }},
    {"SetBorrowInAStoreOfPages", "store", storeOfPages,
     [](crash::Recorder& r) { reported(r, tarncascadeSetBorrowInfo("new", STORE_USER, "1893456000")); }},
#if !defined(_WIN32)
    // Another process makes the store folder, and syncs nothing, after this
    // one found it missing and before this one's folder takes the name.
    {"StoreFolderMadeMeanwhileByAnother", "machine/tarn/cascade", nothing,
     [](crash::Recorder& r) {
         const std::string made = r.root() + "/machine/tarn/cascade";
         tarn::test::calls::makeFolderFirst(made, FOLDER_MODE);
         reported(r, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000"));
         EXPECT_TRUE(tarn::test::calls::isTheOtherPartysFolder(made)) << "the folder made meanwhile was replaced";
     }},
#endif
};

// What one path's check covered.
struct Figures {
    std::size_t operations = 0, points = 0, exhaustivePoints = 0, sampledPoints = 0, images = 0, faults = 0;
    std::size_t accountOpenings = 0;   // the distinct states the second account opened
    std::size_t filesCutAtAPage = 0;   // the files a cut may leave part-way through a write at a page boundary
    std::uint64_t modelStates = 0;
};

class CrashStatesTest : public tarn::test::TempStoreTest, public ::testing::WithParamInterface<StorePath> {
public:
    static void SetUpTestSuite()
    {
#if !defined(_WIN32)
        sAccount = tarn::test::SecondAccount::start(accountService, sNoAccount);
#else
        sNoAccount = "Windows has no POSIX accounts and modes to check";
#endif
    }
    static void TearDownTestSuite()
    {
#if !defined(_WIN32)
        sAccount.reset();
#endif
    }

protected:
    std::string runRoot() const { return storeFolder() + "run" + tarn::os::pathSeparator(); }
    // An empty folder no store has been in: the process's first save into a
    // store folder in it is its first there, as after the restart, when every
    // process is new (a process sweeps a folder at its first save into it).
    std::string freshFolder(const char* kind)
    {
        const std::string made = storeFolder() + kind + "-" + std::to_string(++mFolders) + tarn::os::pathSeparator();
        emptyFolder(made);
        return made;
    }

    // Every state of every point of the trace through both checks; the first
    // faults are reported, with the point, its operation and the image.
    Figures checkEveryState(const crash::Image& before, const crash::Trace& trace, const std::string& folder);

    // What the library gives for a store that is just the version (nothing
    // else in its folder), once per version.
    const LibraryView& expectedView(std::size_t index, const crash::Version& version, const std::string& folder);

#if !defined(_WIN32)
    static std::unique_ptr<tarn::test::SecondAccount> sAccount;
#endif
    static std::string sNoAccount;

private:
    std::map<std::size_t, LibraryView> mExpected;
    int mFolders = 0;
};

#if !defined(_WIN32)
std::unique_ptr<tarn::test::SecondAccount> CrashStatesTest::sAccount;
#endif
std::string CrashStatesTest::sNoAccount;

const LibraryView& CrashStatesTest::expectedView(std::size_t index, const crash::Version& version,
                                                 const std::string& folder)
{
    auto found = mExpected.find(index);
    if (found != mExpected.end()) return found->second;
    crash::Image alone;
    for (std::string part = folder; !part.empty(); part = crash::parentOf(part)) alone[part].folder = true;
    if (version.present) alone[joined(folder, STORE_FILE)] = version.item;
    const std::string root = freshFolder("version");
    LibraryView view;
    view.listing = readWithTheLibrary(alone, root, folder);
    changeWithTheLibrary(root, folder, view);
    removeFolder(root);
    return mExpected[index] = view;
}

std::string operationText(const crash::Trace& trace, std::size_t point)
{
    if (point == 0) return "before the first operation";
    const crash::Step& step = trace.steps[point - 1];
    static const char* const words[] = {"created",     "written",       "synced",      "mode",  "renamed", "renamed through",
                                        "removed",     "folder made",   "folder synced", "data synced", "linked"};
    std::string text = std::string("after operation ") + std::to_string(point) + " (" + words[step.kind] + " " +
                       step.path;
    if (step.kind == tarn::os::ENTRY_RENAMED || step.kind == tarn::os::ENTRY_RENAMED_THROUGH)
        text += " -> " + step.target;
    return text + ")";
}

Figures CrashStatesTest::checkEveryState(const crash::Image& before, const crash::Trace& trace,
                                         const std::string& folder)
{
    const crash::Bounds bounds = boundsFromEnvironment();
    const crash::CrashStates states(before, trace);
    const std::vector<crash::Version> versions = states.versions(joined(folder, STORE_FILE));
    Figures figures;
    figures.operations = trace.steps.size();
    figures.points = states.pointCount();
    const std::size_t reportedFaults = 5;
    // The next change's outcome per changeKey, and the second account's.
    std::map<std::string, LibraryView> changes;
    std::map<std::string, std::string> accountChanges;
    std::set<std::string> cutFiles;
    for (std::size_t point = 0; point < states.pointCount(); ++point) {
        for (const std::string& cut : states.filesCutAtAPage(point))
            if (cutFiles.insert(cut).second && !isTemporaryName(crash::lastPartOf(cut)))
                ADD_FAILURE() << operationText(trace, point) << ": " << cut
                              << " may be left part-way through a write, and is not a temporary file";
        const std::uint64_t count = states.stateCount(point);
        figures.modelStates = count > UINT64_MAX - figures.modelStates ? UINT64_MAX : figures.modelStates + count;
        const bool exhaustive = states.forEachState(point, bounds, [&](const crash::Image& image) {
            ++figures.images;
            std::size_t matched = 0;
            std::string fault = storeFault(states, versions, before, point, image, folder, matched);
            if (fault.empty()) fault = folderFault(image, folder);
            if (fault.empty()) {
                const LibraryView& expected = expectedView(matched, versions[matched], folder);
                const crash::Image restarted = afterTheRestart(image);
                const std::string root = freshFolder("state");
                LibraryView seen;
                seen.listing = readWithTheLibrary(restarted, root, folder);
                const std::string key = changeKey(restarted);
                const auto changed = changes.find(key);
                if (changed != changes.end()) {
                    const std::string listing = seen.listing;
                    seen = changed->second;
                    seen.listing = listing;
                } else if (seen.listing == expected.listing) {
                    changeWithTheLibrary(root, folder, seen);
                    changes[key] = seen;
                }
                removeFolder(root);
                if (!(seen == expected))
                    fault = "the library sees it otherwise than the version alone:\n" + describe(seen) +
                            "\nexpected:\n" + describe(expected);
                else if (seen.nextStatus != CASCADE_SUCCESS || !seen.temporaryFiles.empty() || !seen.sharedAfter)
                    fault = "the next change does not leave a clean store:\n" + describe(seen);
#if !defined(_WIN32)
                if (fault.empty() && sAccount) {
                    const std::string key = changeKey(restarted);
                    auto answered = accountChanges.find(key);
                    if (answered == accountChanges.end()) {
                        const std::string accountRoot = freshFolder("account");
                        crash::writeImage(restarted, accountRoot);
                        fs::permissions(fs::u8path(accountRoot), fs::perms(0755));
                        answered = accountChanges.emplace(key, sAccount->ask(storeFolderIn(accountRoot, folder))).first;
                        removeFolder(accountRoot);
                        ++figures.accountOpenings;
                    }
                    // The root of the run stands for the machine's data folder,
                    // where only root makes folders: without the first folder
                    // of the chain the account's change cannot make the store.
                    const std::string top = folder.substr(0, folder.find('/'));
                    const std::string wanted =
                        restarted.count(top)
                            ? accountAnswer(firstLine(expected.listing), CASCADE_SUCCESS, "", firstLine(expected.listingAfter))
                            : accountAnswer(firstLine(expected.listing), CASCADE_FILE_UNAVAILABLE, "",
                                            firstLine(expected.listing));
                    if (answered->second != wanted)
                        fault = "the account " + sAccount->name() + " of the group sees it otherwise:\n" +
                                answered->second + "\nexpected:\n" + wanted;
                }
#endif
            }
            if (fault.empty()) return;
            if (++figures.faults <= reportedFaults)
                ADD_FAILURE() << operationText(trace, point) << ": " << fault << "\nthe image:\n" << crash::describe(image);
        });
        ++(exhaustive ? figures.exhaustivePoints : figures.sampledPoints);
    }
    figures.filesCutAtAPage = cutFiles.size();
    return figures;
}

void printFigures(const char* name, const Figures& figures, const std::string& noAccount)
{
    std::printf("[crash states] %s: %zu operations, %zu points (%zu exhaustive, %zu sampled), %llu states in the model, "
                "%zu distinct images checked, %zu faults, %zu files cut at a page; ",
                name, figures.operations, figures.points, figures.exhaustivePoints, figures.sampledPoints,
                static_cast<unsigned long long>(figures.modelStates), figures.images, figures.faults,
                figures.filesCutAtAPage);
    if (noAccount.empty()) std::printf("%zu distinct states opened by the second account\n", figures.accountOpenings);
    else std::printf("no second account (%s)\n", noAccount.c_str());
}

} // namespace

TEST_P(CrashStatesTest, EveryStateAfterACutIsTheStoreBeforeOrAfterAChange)
{
    const StorePath& path = GetParam();
    const std::string folder = path.folder;
    const std::string storeFolder = runRoot() + folder + tarn::os::pathSeparator();
    fs::create_directories(fs::u8path(runRoot()));
    if (path.prepare != nothing) {
        // Filled in a folder of its own and copied, so that the run's save is
        // this process's first into the store folder, as the first save of a
        // process is.
        const std::string preparedIn = freshFolder("prepared");
        const std::string prepared = preparedIn + folder + tarn::os::pathSeparator();
        fs::create_directories(fs::u8path(prepared));
        {
            tarn::test::StoreLocation location(prepared);
            path.prepare(prepared);
        }
        if (HasFatalFailure()) return;
        // Named without a separator at the end, which the copy does not take on every system.
        fs::copy(fs::u8path(preparedIn + folder), fs::u8path(runRoot() + folder), fs::copy_options::recursive);
#if !defined(_WIN32)
        // As the library would have made it.
        fs::permissions(fs::u8path(runRoot() + folder), fs::perms(FOLDER_MODE));
#endif
    }
    crash::Trace trace;
    crash::Image before;
    {
        tarn::test::StoreLocation location(storeFolder);
        crash::Recorder recorder(runRoot());
        path.run(recorder);
        trace = recorder.finish();
        before = recorder.before();
    }
    ASSERT_FALSE(trace.promises.empty()) << "the run reported no change done";

    const std::string recordFolder = tarn::os::environment("TARN_CRASH_RECORD_DIR");
    if (!recordFolder.empty()) {
        std::ofstream out(fs::u8path(recordFolder) / (std::string(path.name) + ".trace"), std::ios::binary);
        out << "# " << path.name << ": the store folder is " << folder << "\n" << crash::writeRecord(before, trace);
    }

    const Figures figures = checkEveryState(before, trace, folder);
    printFigures(path.name, figures, sNoAccount);
    EXPECT_EQ(0u, figures.faults);
}

INSTANTIATE_TEST_SUITE_P(Paths, CrashStatesTest, ::testing::ValuesIn(PATHS), tarn::test::CaseName());

// ---- replayed traces of faults that were mended ------------------------------------------

namespace {

// The recorded trace with each folder made followed by a sync of its parent.
crash::Trace parentsSynced(const crash::Trace& trace)
{
    crash::Trace out;
    for (std::size_t i = 0; i <= trace.steps.size(); ++i) {
        for (std::size_t done : trace.promises)
            if (done == i) out.promises.push_back(out.steps.size());
        if (i == trace.steps.size()) break;
        out.steps.push_back(trace.steps[i]);
        if (trace.steps[i].kind == tarn::os::FOLDER_MADE) {
            crash::Step sync;
            sync.kind = tarn::os::FOLDER_SYNCED;
            sync.path = crash::parentOf(trace.steps[i].path);
            out.steps.push_back(sync);
        }
    }
    return out;
}

// The recorded trace with each mode change that follows the sync of its file moved before that sync.
crash::Trace grantedBeforeTheSync(const crash::Trace& trace)
{
    crash::Trace out = trace;
    for (std::size_t i = 1; i < out.steps.size(); ++i) {
        const crash::Step& before = out.steps[i - 1];
        if (out.steps[i].kind == tarn::os::MODE_CHANGED && before.kind == tarn::os::FILE_SYNCED &&
            before.path == out.steps[i].path)
            std::swap(out.steps[i - 1], out.steps[i]);
    }
    return out;
}

struct ReplayedFault {
    const char* name;
    const char* file;     // in crash_traces/
    const char* folder;   // the store folder below the root of the run
    const char* fault;    // a part of the text of the fault it shows
    crash::Trace (*mended)(const crash::Trace&);
};

void PrintTo(const ReplayedFault& replayed, std::ostream* out) { *out << replayed.name; }

const ReplayedFault REPLAYED_FAULTS[] = {
    {"FoldersMadeButNotSyncedInTheirParents", "first-change-folders-not-synced.trace", "machine/tarn/cascade",
     "the store file is absent, as it was before a change reported done", parentsSynced},
    {"WindowsFoldersNotFlushedInParents", "first-change-folders-not-flushed-windows.trace",
     "machine/tarn/cascade", "the store file is absent, as it was before a change reported done", parentsSynced},
    {"AccessGrantedAfterTheSync", "access-granted-after-the-sync.trace", "machine/tarn/cascade",
     "the store file is 296 bytes, mode 600, none of the versions it had", grantedBeforeTheSync},
};

// The faults the names-and-bytes check finds at every point of the trace, all states taken.
std::vector<std::string> faultsOf(const crash::Image& before, const crash::Trace& trace, const std::string& folder)
{
    crash::Bounds everything;
    everything.exhaustiveUpTo = UINT64_MAX;
    const crash::CrashStates states(before, trace);
    const std::vector<crash::Version> versions = states.versions(joined(folder, STORE_FILE));
    std::vector<std::string> faults;
    for (std::size_t point = 0; point < states.pointCount(); ++point)
        states.forEachState(point, everything, [&](const crash::Image& image) {
            std::size_t matched = 0;
            const std::string fault = storeFault(states, versions, before, point, image, folder, matched);
            if (!fault.empty()) faults.push_back(operationText(trace, point) + ": " + fault);
        });
    return faults;
}

class CrashReplayTest : public ::testing::TestWithParam<ReplayedFault> {};

} // namespace

TEST_P(CrashReplayTest, TheRecordedTraceShowsTheFaultAndTheMendedOrderNone)
{
    const ReplayedFault& replayed = GetParam();
    std::ifstream in(fs::u8path(std::string(TARN_CRASH_TRACES) + "/" + replayed.file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    crash::Image before;
    crash::Trace trace;
    std::string error;
    ASSERT_TRUE(crash::readRecord(text.str(), before, trace, error)) << replayed.file << ": " << error;
    ASSERT_FALSE(trace.promises.empty());

    const std::vector<std::string> faults = faultsOf(before, trace, replayed.folder);
    ASSERT_FALSE(faults.empty()) << "the recorded trace shows no fault";
    for (const std::string& fault : faults) EXPECT_NE(std::string::npos, fault.find(replayed.fault)) << fault;

    const std::vector<std::string> left = faultsOf(before, replayed.mended(trace), replayed.folder);
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Traces, CrashReplayTest, ::testing::ValuesIn(REPLAYED_FAULTS), tarn::test::CaseName());

// ---- the trace at the system-call boundary --------------------------------------------------

#if !defined(_WIN32)

namespace {

namespace calls = tarn::test::calls;

class SystemCallTraceTest : public tarn::test::TempStoreTest {};

std::string listed(const std::vector<calls::Call>& made)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < made.size(); ++i)
        out << "  " << i << ": " << made[i].name << " [" << made[i].descriptor << "] " << made[i].path
            << (made[i].target.empty() ? std::string() : " -> " + made[i].target) << "\n";
    return out.str();
}

// The index of the first call in [from, to) that matches; `to` when none does.
std::size_t findCall(const std::vector<calls::Call>& made, std::size_t from, std::size_t to,
                     const std::function<bool(const calls::Call&)>& matches)
{
    for (std::size_t i = from; i < to && i < made.size(); ++i)
        if (matches(made[i])) return i;
    return to;
}

} // namespace

// A save of an existing store, as the process makes it: the temporary file
// is synced through the descriptor it was made with before it is renamed
// onto the store file, and the store folder is synced after the rename.
TEST_F(SystemCallTraceTest, ASaveSyncsItsTemporaryFileBeforeTheRenameAndItsFolderAfter)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", STORE_USER, "1893456000"));
    const std::string folder = calls::absolutePath(storeFolder());
    const std::string store = folder + "/" + STORE_FILE;
    calls::start();
    const tarnCASCADESTATUS status = tarncascadeSetBorrowInfo("new", STORE_USER, "1893456000");
    const std::vector<calls::Call> made = calls::stop();
    ASSERT_EQ(CASCADE_SUCCESS, status);
    const std::string text = listed(made);

    const std::size_t renamed = findCall(made, 0, made.size(), [&](const calls::Call& call) {
        return call.name.compare(0, 6, "rename") == 0 && call.target == store;
    });
    ASSERT_LT(renamed, made.size()) << "no rename onto the store file:\n" << text;
    const std::string temporary = made[renamed].path;
    EXPECT_TRUE(isTemporaryName(crash::lastPartOf(temporary))) << temporary;

    const std::size_t opened = findCall(made, 0, renamed, [&](const calls::Call& call) {
        return (call.created || call.name == "link") && call.path == temporary;
    });
    ASSERT_LT(opened, renamed) << "the temporary file was not made before the rename:\n" << text;
    const std::size_t synced = findCall(made, opened + 1, renamed, [&](const calls::Call& call) {
        return (call.name == "fsync" || call.name == "fdatasync") && !call.folder && call.path == temporary &&
               (made[opened].descriptor < 0 || call.descriptor == made[opened].descriptor);
    });
    EXPECT_LT(synced, renamed) << "no sync of the temporary file's descriptor " << made[opened].descriptor
                               << " before the rename:\n" << text;
    const std::size_t folderSynced = findCall(made, renamed + 1, made.size(), [&](const calls::Call& call) {
        return call.name == "fsync" && call.folder && call.path == folder;
    });
    EXPECT_LT(folderSynced, made.size()) << "no sync of the store folder after the rename:\n" << text;
}


// Where a rename cannot be asked not to replace, the folders of the chain
// are made in place, with their mode whatever the umask, and no folder is
// left under a temporary name.
TEST_F(SystemCallTraceTest, WithoutRenamesThatRefuseToReplaceFoldersAreMadeInPlace)
{
    const std::string chain = storeFolder() + "made/below";
    calls::refuseRenamesWithoutReplacing(true);
    const mode_t previous = ::umask(077);
    const tarn::os::Error made = tarn::os::makeFolderChain(chain, FOLDER_MODE);
    const tarn::os::Error again = tarn::os::makeFolderChain(chain, FOLDER_MODE);
    ::umask(previous);
    calls::refuseRenamesWithoutReplacing(false);
    EXPECT_EQ(tarn::os::OK, made);
    EXPECT_EQ(tarn::os::OK, again);
    EXPECT_EQ(FOLDER_MODE, tarn::os::filePermissions(storeFolder() + "made"));
    EXPECT_EQ(FOLDER_MODE, tarn::os::filePermissions(chain));
    for (const std::string& folder : {storeFolder(), storeFolder() + "made"})
        for (const auto& entry : fs::directory_iterator(fs::u8path(folder)))
            EXPECT_EQ(std::string::npos, entry.path().filename().u8string().find(".made-")) << entry.path();
}

// A file made without a name (O_TMPFILE), written, synced and then linked to
// its name enters the trace at the link as made there with what was done to
// it meanwhile; a save that makes its temporary file so is recorded whole.
TEST_F(SystemCallTraceTest, AFileMadeWithoutANameEntersTheTraceWhenItIsNamed)
{
    const std::string folder = calls::absolutePath(storeFolder());
    calls::start();
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) {
        calls::stop();
        GTEST_SKIP() << "the file system of " << folder << " makes no file without a name";
    }
    ASSERT_EQ(4, ::write(unnamed, "data", 4));
    ASSERT_EQ(0, ::fsync(unnamed));
    const std::string named = folder + "/named";
    const std::string link = "/proc/self/fd/" + std::to_string(unnamed);
    const int linked = ::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW);
    // Named now, and then renamed: the kernel still gives the descriptor's
    // file as the unnamed one, the trace by its name.
    const std::string renamed = folder + "/renamed";
    const int moved = ::rename(named.c_str(), renamed.c_str());
    const int synced = ::fsync(unnamed);
    ::close(unnamed);
    const std::vector<calls::Call> made = calls::stop();
    ASSERT_EQ(0, linked);
    ASSERT_EQ(0, moved);
    ASSERT_EQ(0, synced);
    ASSERT_EQ(5u, made.size()) << listed(made);
    EXPECT_EQ("link", made[0].name);
    EXPECT_TRUE(made[0].created);
    EXPECT_EQ(named, made[0].path);
    EXPECT_EQ(unnamed, made[0].descriptor);
    EXPECT_EQ(0600, made[0].mode);
    EXPECT_EQ("write", made[1].name);
    EXPECT_EQ("data", made[1].data);
    EXPECT_EQ(named, made[1].path);
    EXPECT_EQ("fsync", made[2].name);
    EXPECT_EQ(named, made[2].path);
    EXPECT_EQ("rename", made[3].name);
    EXPECT_EQ("fsync", made[4].name);
    EXPECT_EQ(renamed, made[4].path);
    EXPECT_EQ(unnamed, made[4].descriptor);
}

#endif

// Security of a store folder that several accounts share. A second,
// unprivileged account plants links at the names the library writes (the
// store file, the lock file of "CascadeMutex", a temporary file); the first
// account's changes never write through them, nor change the mode of what
// they point at. Every save leaves the store file readable and writable by
// every account, whatever the saver's umask. And the passphrase shows in no
// output of the admin tool and in no file of the build or the installation
// but the build's configuration.
#include "reliability_support.h"

#include "passphrase.h"

#include <os/os.h>
#include <os/os_seam.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>
#include <tarnutil/tarn_mutex.h>

#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/tool_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tarn::test::ChildProcess;

namespace {

const char* const SECOND_ACCOUNT = "nobody";

bool canRunAsSecondAccount() { return tarn::test::isRoot() && tarn::test::ensureAccount(SECOND_ACCOUNT); }

// The windows of the passphrase that must not show anywhere: the whole text
// and every piece of 12 characters, so that a part of it printed or stored
// is found too.
std::vector<std::string> passphrasePieces()
{
    const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    const std::string whole(passphrase.data());
    std::vector<std::string> pieces{whole};
    for (std::size_t at = 0; at + 12 <= whole.size(); ++at) pieces.push_back(whole.substr(at, 12));
    return pieces;
}

// The first piece found in text, or empty text.
std::string foundPiece(const std::string& text, const std::vector<std::string>& pieces)
{
    for (const std::string& piece : pieces)
        if (text.find(piece) != std::string::npos) return piece;
    return std::string();
}

std::string wholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Security : public tarn::test::TempStoreTest {
protected:
    void SetUp() override
    {
        tarn::test::TempStoreTest::SetUp();
        mShared = tarn::test::makeSharedFolder(storeFolder(), "shared");
        // The first account's own files, which no link may let the library write.
        mPrivate = storeFolder() + "private/";
        fs::create_directory(mPrivate);
        mVictim = mPrivate + "victim";
        writeFile(mVictim, "the first account's own file");
        fs::permissions(mVictim, fs::perms::owner_read | fs::perms::owner_write);
        mLocation.reset(new tarn::test::StoreLocation(mShared));
    }
    void TearDown() override
    {
        tarn::os::clearFaults();
        mLocation.reset();
        tarn::test::TempStoreTest::TearDown();
    }

    // Runs body as the second account; its exit code.
    static int asSecondAccount(const std::function<int()>& body)
    {
        return ChildProcess::start(body, SECOND_ACCOUNT).wait();
    }

    void expectVictimUntouched()
    {
        EXPECT_EQ("the first account's own file", readFile(mVictim));
        EXPECT_EQ(0600, tarn::os::filePermissions(mVictim));
        EXPECT_FALSE(fileExists(mPrivate + "absent"));
    }

    std::string mShared, mPrivate, mVictim;
    std::unique_ptr<tarn::test::StoreLocation> mLocation;
};

// One change by each caller the first account has: an exported function and
// an engine operation, which also takes "CascadeMutex".
tarnCASCADESTATUS exportedChange() { return tarncascadeSetBorrowInfo("cad", "alice", "1893456000"); }
tarnCASCADESTATUS engineChange() { return CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1"); }

} // namespace

TEST_F(Security, LinksPlantedByASecondAccountAreNeverWrittenThrough)
{
    if (!canRunAsSecondAccount()) GTEST_SKIP() << "needs root to run as a second account";
    struct Case {
        const char* name;
        const char* plantedAt;   // in the shared folder
        bool dangling;           // to a name that does not exist yet
    };
    const Case cases[] = {
        {"store file, to a file", "CascadeInfo.cas", false},
        {"store file, dangling", "CascadeInfo.cas", true},
        {"lock file, to a file", "CascadeMutex.lock", false},
        {"lock file, dangling", "CascadeMutex.lock", true},
        {"temporary file, to a file", ".CascadeInfo.cas.planted", false},
        {"temporary file, dangling", ".CascadeInfo.cas.planted", true},
    };
    for (const Case& c : cases) {
        for (auto change : {&exportedChange, &engineChange}) {
            SCOPED_TRACE(std::string(c.name) + (change == &exportedChange ? ", exported" : ", engine"));
            fs::remove_all(mShared);
            mShared = tarn::test::makeSharedFolder(storeFolder(), "shared");
            const std::string link = mShared + c.plantedAt;
            const std::string target = c.dangling ? mPrivate + "absent" : mVictim;
            ASSERT_EQ(0, asSecondAccount([&] {
                std::error_code error;
                fs::create_symlink(target, link, error);
                return error ? 1 : 0;
            }));
            // The name the next temporary file will try first.
            tarn::os::queueTempFileSuffixes({"planted"});
            const tarnCASCADESTATUS status = change();
            tarn::os::clearFaults();
            expectVictimUntouched();
            if (std::string(c.plantedAt) == "CascadeInfo.cas") {
                // The library makes no links: one at the store's name is
                // neither followed nor deleted, and no change is recorded.
                EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, status);
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_EQ(target, fs::read_symlink(link).string());
                continue;
            }
            // A symbolic link at the lock file's name is never followed: the
            // engine, which locks, has no lock and writes nothing.
            if (change == &engineChange && std::string(c.plantedAt) == "CascadeMutex.lock") {
                EXPECT_EQ(CASCADE_LOCK_FAILED, status);
                EXPECT_FALSE(fileExists(mShared + "CascadeInfo.cas"));
                continue;
            }
            EXPECT_EQ(CASCADE_SUCCESS, status);
            // The store itself was written, as a file of its own.
            EXPECT_FALSE(fs::is_symlink(mShared + "CascadeInfo.cas"));
            EXPECT_EQ(CASCADE_SUCCESS, tarn::test::storeFileStatus());
        }
    }
}

// A terminal put at the store's name (a pseudo-terminal another account
// opened and made readable) never becomes the controlling terminal of a
// process that reads the store as the leader of a session with none, as a
// service or a cron job does: whether reached through a link or found at
// the name as the terminal itself (root binds it there; a device node made
// elsewhere does not open a pseudo-terminal). The reader reads its
// /proc/self/stat after the read: the seventh field is its controlling
// terminal, 0 for none.
TEST_F(Security, ATerminalAtTheStoreNameNeverBecomesAReadersControllingTerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, ::grantpt(master));
    ASSERT_EQ(0, ::unlockpt(master));
    const std::string terminal = ::ptsname(master);
    const std::string store = mShared + "CascadeInfo.cas";
    const struct {
        const char* name;
        bool bound;   // the terminal itself bound at the name (root only), else a link to it
    } cases[] = {{"a link to the terminal", false}, {"the terminal bound at the name", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(store);
        bool mounted = false;
        if (c.bound) {
            writeFile(store, "");
            const std::string bind = "mount --bind '" + terminal + "' '" + store + "' >/dev/null 2>&1";
            mounted = tarn::test::isRoot() && std::system(bind.c_str()) == 0;
            if (!mounted) {
                std::cout << "[ SKIPPED  ] " << c.name << ": needs root, to bind the terminal at the name\n";
                continue;
            }
        } else {
            fs::create_symlink(terminal, store);
        }
        const int terminalNumber = ChildProcess::start([] {
                                       if (::setsid() < 0) return 90;
                                       TStr expiry;
                                       tarncascadeGetBorrowInfo("cad", "alice", expiry);
                                       CTarnCascadeUtil().UpdateCheckoutsTable(REQUEST_CHECKOUT, "E", "1");
                                       std::istringstream stat(wholeFile("/proc/self/stat"));
                                       std::string field;
                                       // pid (comm) state ppid pgrp session tty_nr; comm has no blank here.
                                       for (int i = 0; i < 7; ++i) stat >> field;
                                       return field == "0" ? 0 : 1;
                                   }).wait();
        EXPECT_EQ(0, terminalNumber) << "the reader took " << terminal << " as its controlling terminal";
        // And the name is left as it was: nothing is deleted.
        EXPECT_TRUE(c.bound ? fs::is_character_file(store) : fs::is_symlink(store));
        if (mounted) std::system(("umount '" + store + "'").c_str());
    }
    fs::remove(store);
    ::close(master);
}

#ifdef TARN_TOOL_BINARY
// A link at the store's name to a file of another account's (here a 0600
// file in a 0700 folder) tells nothing of that file through the tool run by
// an account that may read it: neither its size, nor its time, nor a
// verdict on its content, in any output, files the metrics write included.
TEST_F(Security, ALinkAtTheStoreNameTellsTheToolsOutputsNothingOfItsTarget)
{
    const std::string secret = mPrivate + "id_key";
    const std::string content(1234, 'k');
    writeFile(secret, content);
    fs::permissions(mPrivate, fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 1000);
    fs::last_write_time(secret, when);
    long long seconds = 0;
    ASSERT_TRUE(tarn::os::fileModifiedTime(secret, seconds));
    fs::create_symlink(secret, mShared + "CascadeInfo.cas");
    const std::string metrics = storeFolder() + "store.prom";
    const std::vector<std::vector<std::string>> commands = {
        {"show", "--store", mShared},
        {"show", "--store", mShared, "--json"},
        {"verify", "--store", mShared},
        {"verify", "--store", mShared, "--json"},
        {"dump", "--store", mShared},
        {"usage", "--store", mShared},
        {"metrics", "--store", mShared},
        {"metrics", "--store", mShared, "--output", metrics},
        {"checkout", "--store", mShared, "solver", "2.0"},
    };
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const tarn::test::ProgramResult result = tarn::test::runProgram(TARN_TOOL_BINARY, arguments);
        std::string written = result.out + result.err;
        if (arguments.back() == metrics) written += wholeFile(metrics);
        // The metrics name every state, each with 0 but the one the file is in.
        std::istringstream lines(written);
        std::string told, line;
        while (std::getline(lines, line))
            if (line.rfind("tarncascade_store_state{", 0) != 0 || line.back() != '0') told += line + "\n";
        EXPECT_NE(0, result.exitCode);
        EXPECT_NE(std::string::npos, told.find("link")) << told;
        for (const std::string& secretFact :
             {std::string("1234"), std::to_string(seconds), std::string("integrity"), std::string("fails")})
            EXPECT_EQ(std::string::npos, told.find(secretFact)) << secretFact << " in\n" << told;
    }
    EXPECT_TRUE(fs::is_symlink(mShared + "CascadeInfo.cas"));
    EXPECT_EQ(content, readFile(secret));
}
#endif

// A store file that the second account may not read (mode 0600 after a
// restore from a backup, say) holds the first account's records and alice's.
// The folder would let the second account replace it; its changes report
// CASCADE_FILE_UNAVAILABLE instead and write nothing over it.
TEST_F(Security, AStoreFileTheSecondAccountCannotReadIsNeverReplacedByIt)
{
    if (!canRunAsSecondAccount()) GTEST_SKIP() << "needs root to run as a second account";
    const TStr me(tarn::test::currentAccount());
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", me, "1893456000"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1893456000"));
    const std::string store = mShared + "CascadeInfo.cas";
    fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
    const std::string before = readFile(store);

    const std::vector<std::pair<const char*, std::function<int()>>> changes = {
        {"exported set", [] { return static_cast<int>(exportedChange()); }},
        {"engine checkout", [] { return static_cast<int>(engineChange()); }},
        {"engine borrow",
         [] { return static_cast<int>(CTarnCascadeUtil().UpdateBorrowedTable(REQUEST_BORROW, "b", nullptr)); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        EXPECT_EQ(CASCADE_FILE_UNAVAILABLE, asSecondAccount(change.second));
        EXPECT_EQ(before, readFile(store));
        EXPECT_EQ(std::vector<std::string>(), tarn::test::temporaryFilesIn(mShared));
    }
    TStr expiry;
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("cad", me, expiry));
    EXPECT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("cad", "alice", expiry));
}

// Hard links to another account's file cannot be made by an unprivileged
// account where the kernel protects them (fs.protected_hardlinks); where it
// does not, they can. Planted here by the test itself, they are never written
// through nor given a new mode either.
TEST_F(Security, HardLinksPlantedAtTheWrittenNamesAreNeverWrittenThrough)
{
    for (const char* name : {"CascadeInfo.cas", "CascadeMutex.lock", ".CascadeInfo.cas.planted"}) {
        for (auto change : {&exportedChange, &engineChange}) {
            SCOPED_TRACE(std::string(name) + (change == &exportedChange ? ", exported" : ", engine"));
            fs::remove_all(mShared);
            mShared = tarn::test::makeSharedFolder(storeFolder(), "shared");
            fs::create_hard_link(mVictim, mShared + name);
            tarn::os::queueTempFileSuffixes({"planted"});
            tarnCASCADESTATUS status = change();
            if (status == CASCADE_OPEN_ERROR) status = change();
            tarn::os::clearFaults();
            EXPECT_EQ(CASCADE_SUCCESS, status);
            expectVictimUntouched();
        }
    }
    // The mutex locks such a lock file (whoever opens the name meets that
    // file), but leaves its mode and its bytes alone.
    fs::create_hard_link(mVictim, mShared + "Other.lock");
    TarnMutex mutex;
    ASSERT_TRUE(mutex.open("Other"));
    EXPECT_TRUE(mutex.tryLock());
    mutex.release();
    expectVictimUntouched();
}

// After every save, by either account and under any umask, every account
// may read and write the store file, and the lock file too.
TEST_F(Security, EverySaveLeavesTheFilesOpenToEveryAccount)
{
    const bool second = canRunAsSecondAccount();
    std::vector<std::pair<const char*, std::function<int()>>> saves = {
        {"exported set", [] { return static_cast<int>(exportedChange()); }},
        {"engine checkout", [] { return static_cast<int>(engineChange()); }},
        {"exported remove", [] { return static_cast<int>(tarnCascadeRemoveBorrowInfo("alice", "cad")); }},
    };
    for (const auto& save : saves) {
        for (bool bySecond : {false, true}) {
            if (bySecond && !second) continue;
            SCOPED_TRACE(std::string(save.first) + (bySecond ? ", second account" : ", first account"));
            if (save.first == std::string("exported remove")) {
                ASSERT_EQ(CASCADE_SUCCESS, exportedChange());
            }
            const int status = bySecond ? asSecondAccount(save.second) : save.second();
            EXPECT_EQ(CASCADE_SUCCESS, status);
            EXPECT_EQ(0666, tarn::os::filePermissions(mShared + "CascadeInfo.cas"));
            if (fileExists(mShared + "CascadeMutex.lock")) {
                EXPECT_EQ(0666, tarn::os::filePermissions(mShared + "CascadeMutex.lock"));
            }
        }
    }
}

// The folders the library makes for a store, by an exported function or by
// the engine (whose "CascadeMutex" makes the folder first), have mode 0770
// whatever the umask of the process that makes them, so that every account
// of the maker's group may change the store there.
TEST_F(Security, FoldersTheLibraryMakesAreOpenToTheGroupWhateverTheUmask)
{
    const struct passwd* second = canRunAsSecondAccount() ? ::getpwnam(SECOND_ACCOUNT) : nullptr;
    const uid_t secondUid = second ? second->pw_uid : 0;
    struct Case {
        const char* name;
        mode_t mask;
        tarnCASCADESTATUS (*change)();
    };
    const Case cases[] = {
        {"exported, umask 022", 022, exportedChange},
        {"exported, umask 077", 077, exportedChange},
        {"engine, umask 022", 022, engineChange},
        {"engine, umask 077", 077, engineChange},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string made = mShared + "made" + std::to_string(index++);
        const std::string folder = made + "/below/";
        tarn::test::StoreLocation location(folder);
        const mode_t previous = ::umask(c.mask);
        const tarnCASCADESTATUS status = c.change();
        ::umask(previous);
        ASSERT_EQ(CASCADE_SUCCESS, status);
        EXPECT_EQ(0770, tarn::os::filePermissions(made));
        EXPECT_EQ(0770, tarn::os::filePermissions(folder));
        if (!second) continue;
        // Another account, in the group of the folder.
        struct stat info {};
        ASSERT_EQ(0, ::stat(folder.c_str(), &info));
        const gid_t group = info.st_gid;
        const int groupMember = ChildProcess::start([&] {
                                    if (!tarn::test::becomeUid(secondUid, group)) return 98;
                                    return static_cast<int>(tarncascadeSetBorrowInfo("bob", "bob", "1893456000"));
                                }).wait();
        EXPECT_EQ(CASCADE_SUCCESS, groupMember);
    }
}

// A store folder the library made (it holds the store's entries and nothing
// else: here what a cut in its first save leaves, the store's temporary file
// and the lock's files) and finds with fewer of its folders' bits (0770), as
// a power cut could leave one that an earlier version had made in place
// before its mode reached the disk, is given the bits it lacks when the
// process's account owns it, keeping the bits it has, set-group-id among
// them, and the other accounts of the group can then change the store;
// wider bits stay, and another account's folder is left as it is. A folder
// its owner made and named as the store, empty or holding their own files,
// keeps its mode.
TEST_F(Security, AStoreFolderFoundNarrowerIsRepairedOnlyByItsOwner)
{
    const struct passwd* second = canRunAsSecondAccount() ? ::getpwnam(SECOND_ACCOUNT) : nullptr;
    enum Contents { STORE_ENTRIES, NOTHING, AN_OWNERS_FILE };
    struct Case {
        const char* name;
        mode_t found;
        Contents contents;
        bool ownedByTheSecondAccount;
        mode_t expected;
    };
    const Case cases[] = {
        {"own, the umask's 0750", 0750, STORE_ENTRIES, false, 0770},
        {"own, 0700", 0700, STORE_ENTRIES, false, 0770},
        {"own, 0000", 0000, STORE_ENTRIES, false, 0770},
        {"own, 0705: the others' bits stay", 0705, STORE_ENTRIES, false, 0775},
        {"own, wider 0777", 0777, STORE_ENTRIES, false, 0777},
        {"own, group-shared 2750: set-group-id stays", 02750, STORE_ENTRIES, false, 02770},
        {"another account's, 0750", 0750, STORE_ENTRIES, true, 0750},
        {"own, private 0700, empty", 0700, NOTHING, false, 0700},
        {"own, private 0700, beside its owner's file", 0700, AN_OWNERS_FILE, false, 0700},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownedByTheSecondAccount && !second) continue;   // needs root, and the account
        const std::string folder = mShared + "found" + std::to_string(index++) + "/";
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
        tarn::test::StoreLocation location(folder);
        if (c.contents == STORE_ENTRIES) {
            ASSERT_EQ(CASCADE_SUCCESS, engineChange());
            fs::rename(folder + "CascadeInfo.cas", folder + ".CascadeInfo.cas.left");
        }
        if (c.contents == AN_OWNERS_FILE) writeFile(folder + "notes.txt", "the owner's own file");
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.found));
        if (c.ownedByTheSecondAccount) {
            ASSERT_EQ(0, ::chown(folder.c_str(), second->pw_uid, static_cast<gid_t>(-1)));
        }
        ASSERT_EQ(CASCADE_SUCCESS, exportedChange());
        EXPECT_EQ(static_cast<int>(c.expected), tarn::os::filePermissions(folder));
        if (!second || c.ownedByTheSecondAccount || (c.expected & 0070) != 0070) continue;
        struct stat info {};
        ASSERT_EQ(0, ::stat(folder.c_str(), &info));
        const uid_t secondUid = second->pw_uid;
        const gid_t group = info.st_gid;
        EXPECT_EQ(CASCADE_SUCCESS, ChildProcess::start([&] {
                                       if (!tarn::test::becomeUid(secondUid, group)) return 98;
                                       return static_cast<int>(tarncascadeSetBorrowInfo("bob", "bob", "1893456000"));
                                   }).wait());
    }
}

#ifdef TARN_TOOL_BINARY
// The admin tool under the strictest umask: its saves leave the same modes.
TEST_F(Security, ToolSavesUnderAStrictUmaskLeaveTheFileOpenToEveryAccount)
{
    const std::string command = "umask 077 && '" + std::string(TARN_TOOL_BINARY) + "' checkout --store '" + mShared +
                                "' solver 2.0 >/dev/null";
    ASSERT_EQ(0, std::system(command.c_str()));
    EXPECT_EQ(0666, tarn::os::filePermissions(mShared + "CascadeInfo.cas"));
    EXPECT_EQ(0666, tarn::os::filePermissions(mShared + "CascadeMutex.lock"));
}

TEST_F(Security, ThePassphraseShowsInNoOutputOfTheTool)
{
    const std::vector<std::string> pieces = passphrasePieces();
    const std::string store = mShared;
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"show", "--store", store},
        {"checkout", "--store", store, "solver", "2.0"},
        {"borrow", "--store", store, "cad", "--until", "2030-06-01"},
        {"show", "--store", store},
        {"show", "--store", store, "--json"},
        {"verify", "--store", store},
        {"verify", "--store", store, "--json"},
        {"dump", "--store", store},
        {"is-checked-out", "--store", store, "solver"},
        {"candidates", "--store", store, "--group", "solver:2.0;cad:1", "solver", "2.0"},
        {"checkin", "--store", store, "solver", "2.0"},
        {"return", "--store", store, "cad"},
        {"cleanup", "--store", store},
        {"demo"},
        {"no-such-command"},
        {"dump", "--store", store + "missing/"},
    };
    for (const std::vector<std::string>& arguments : commands) {
        SCOPED_TRACE(arguments.front());
        const tarn::test::ProgramResult result = tarn::test::runProgram(TARN_TOOL_BINARY, arguments);
        EXPECT_EQ("", foundPiece(result.out + result.err, pieces));
    }
    // And on a file that fails the integrity check or does not parse.
    for (const std::string& content : {std::string("not sealed at all"), std::string(200, '\x5a')}) {
        writeFile(store + "CascadeInfo.cas", content);
        for (const char* command : {"verify", "dump", "show"}) {
            SCOPED_TRACE(command);
            const tarn::test::ProgramResult result =
                tarn::test::runProgram(TARN_TOOL_BINARY, {command, "--store", store});
            EXPECT_EQ("", foundPiece(result.out + result.err, pieces));
        }
    }
}
#endif

// The build keeps the passphrase in its configuration (CMakeCache.txt) and
// in no other file: the generated header holds it masked, and so do the
// libraries, the tool and the tests built from it. The installed files are
// searched as well.
TEST_F(Security, ThePassphraseIsInNoFileOfTheBuildOrTheInstallationButTheConfiguration)
{
    const char* binaryDir = std::getenv("TARN_TEST_BINARY_DIR");
    if (!binaryDir) GTEST_SKIP() << "run through CTest, which names the build folder";
    const std::vector<std::string> pieces = passphrasePieces();

    const std::string prefix = storeFolder() + "installed";
    const std::string install = "cmake --install '" + std::string(binaryDir) + "' --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(0, std::system(install.c_str())) << install;

    int searched = 0;
    for (const std::string& root : {std::string(binaryDir), prefix}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (!it->is_regular_file() || it->is_symlink() || it->path().filename() == "CMakeCache.txt") continue;
            ++searched;
            EXPECT_EQ("", foundPiece(wholeFile(it->path()), pieces)) << it->path();
        }
    }
    EXPECT_GT(searched, 10);
}

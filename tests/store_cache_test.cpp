// The cache of the store file's last bytes and the user's records from them:
// a file whose bytes changed is always read anew, whatever its length and
// times say, also when another process rewrote it within one clock tick; a
// process that forks, or whose store folder moves, starts afresh.
#include "cascade_document.h"
#include "data_manager.h"
#include "store_cache.h"

#include "support/child_process.h"
#include "support/sealed_text.h"
#include "support/temp_store.h"

#include <tarncascade/store_api.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>

using tarn::test::ChildProcess;
using tarn::test::seal;
using tarn::test::TempStoreTest;

namespace fs = std::filesystem;

namespace {

// The user's borrows through the data manager, as "feature expiry"; the
// status when the listing fails.
std::string borrowsOf(const TStr& user)
{
    CTarnCascadeDataManager& manager = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    manager.setUser(user);
    std::list<BorrowRecord> records;
    const tarnCASCADESTATUS status = manager.getAllBorrowInfo(records);
    if (status != CASCADE_SUCCESS) return "status " + std::to_string(status);
    std::string out;
    for (const BorrowRecord& record : records) out += (out.empty() ? "" : " | ") + record.feature.str() + " " + record.expiry.str();
    return out;
}

// A store whose user ann holds one borrow until `expiry`, after `others`
// other users: documents that differ in the expiry's digits only seal to
// files of the same length.
std::string storeWithBorrow(const std::string& expiry, int others = 0)
{
    std::string xml = "<USERS>";
    for (int other = 0; other < others; ++other)
        xml += "<USER ID=\"u" + std::to_string(other) + "\"><BORROWLICENSES /><CHECKOUTLICENSES /></USER>";
    return seal(xml + "<USER ID=\"ann\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"cad\"><DATE>" + expiry +
                "</DATE></BORROWLICENSE></BORROWLICENSES><CHECKOUTLICENSES /></USER></USERS>");
}

// Gives the store a borrow of "cad" until the argument, through the exported
// call, from a process of its own.
TARN_CHILD_ROLE(borrowUntil)
{
    return tarncascadeSetBorrowInfo("cad", "ann", TStr(arguments.at(0))) == CASCADE_SUCCESS ? 0 : 1;
}

class StoreCacheTest : public TempStoreTest {};

// Each change leaves the file with the length and the modification time it
// had when this process read it; the next read sees the change all the same.
// A small store and one above 1 MiB: both.
TEST_F(StoreCacheTest, AChangedFileIsReadAnewWhateverItsLengthAndTimeSay)
{
    struct Change {
        const char* name;
        std::function<void(const std::string& file, int others)> apply;
        const char* seen;
    };
    const Change changes[] = {
        {"one byte of the sealed text flipped in place",
         [](const std::string& file, int) {
             std::string bytes = readFile(file);
             bytes[bytes.size() / 2] ^= 0x01;
             writeFile(file, bytes);
         },
         "status 6"},
        {"the last byte flipped in place",
         [](const std::string& file, int) {
             std::string bytes = readFile(file);
             bytes.back() ^= 0x01;
             writeFile(file, bytes);
         },
         "status 6"},
        {"another store of the same length written in place",
         [](const std::string& file, int others) { writeFile(file, storeWithBorrow("2000000002", others)); },
         "cad 2000000002"},
        {"another store of the same length renamed into place",
         [](const std::string& file, int others) {
             writeFile(file + ".new", storeWithBorrow("2000000002", others));
             fs::rename(fs::u8path(file + ".new"), fs::u8path(file));
         },
         "cad 2000000002"},
        {"the same store sealed again, in place",
         [](const std::string& file, int others) { writeFile(file, storeWithBorrow("1000000001", others)); },
         "cad 1000000001"},
    };
    for (int others : {0, 20000}) {
        const std::string original = storeWithBorrow("1000000001", others);
        ASSERT_EQ(others > 0, original.size() > 1024u * 1024u);
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (others > 0 ? ", large store" : ", small store"));
            writeFile(storeFile(), original);
            ASSERT_EQ("cad 1000000001", borrowsOf("ann"));
            ASSERT_EQ("cad 1000000001", borrowsOf("ann"));   // from the cache
            const auto length = fs::file_size(fs::u8path(storeFile()));
            const auto modified = fs::last_write_time(fs::u8path(storeFile()));

            change.apply(storeFile(), others);
            fs::last_write_time(fs::u8path(storeFile()), modified);
            ASSERT_EQ(length, fs::file_size(fs::u8path(storeFile())));
            ASSERT_EQ(modified, fs::last_write_time(fs::u8path(storeFile())));

            EXPECT_EQ(change.seen, borrowsOf("ann"));
            std::remove(storeFile().c_str());
        }
    }
}

// Another process rewrites the store with a file of the same length; its
// modification time is put back to what this process saw, as a rewrite
// within one tick of a coarse clock leaves it.
TEST_F(StoreCacheTest, AnotherProcessRewriteOfTheSameLengthWithinOneClockTickIsSeen)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "ann", "1000000001"));
    ASSERT_EQ("cad 1000000001", borrowsOf("ann"));
    const auto length = fs::file_size(fs::u8path(storeFile()));
    const auto modified = fs::last_write_time(fs::u8path(storeFile()));

    ChildProcess writer = ChildProcess::start("borrowUntil", {"2000000002"});
    ASSERT_EQ(0, writer.wait());
    fs::last_write_time(fs::u8path(storeFile()), modified);
    ASSERT_EQ(length, fs::file_size(fs::u8path(storeFile())));

    EXPECT_EQ("cad 2000000002", borrowsOf("ann"));
}

// This process's own save is what it reads next: a change, then reads that
// find the file as it was written.
TEST_F(StoreCacheTest, WhatThisProcessWroteIsWhatItReadsNext)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "ann", "  17   18 "));
    // The load condenses the blanks; the records kept are those of the load.
    EXPECT_EQ("cad 17 18", borrowsOf("ann"));
    EXPECT_EQ("cad 17 18", borrowsOf("ann"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cam", "ann", "5"));
    EXPECT_EQ("cad 17 18 | cam 5", borrowsOf("ann"));
    EXPECT_EQ("status 8", borrowsOf("bob"));
    EXPECT_EQ("cad 17 18 | cam 5", borrowsOf("ann"));
}

// The key holds the process and the store file's path: a child made by fork
// does not take its parent's cache, and neither does a store folder moved
// by the documented call, also to a file with the very same bytes.
TEST_F(StoreCacheTest, AForkedChildAndAMovedStoreFolderStartAfresh)
{
    const std::string bytes = storeWithBorrow("1000000001");
    writeFile(storeFile(), bytes);
    ASSERT_EQ("cad 1000000001", borrowsOf("ann"));
    ASSERT_TRUE(StoreCache::instance().holds(storeFile(), bytes));
    ASSERT_NE(nullptr, StoreCache::instance().borrows(TStr("ann")));

#if !defined(_WIN32)
    const std::string file = storeFile();
    ChildProcess child = ChildProcess::start(std::function<int()>([&]() {
        if (StoreCache::instance().holds(file, bytes)) return 1;
        if (StoreCache::instance().borrows(TStr("ann")) != nullptr) return 2;
        if (borrowsOf("ann") != "cad 1000000001") return 3;
        return StoreCache::instance().holds(file, bytes) ? 0 : 4;
    }));
    EXPECT_EQ(0, child.wait());
    EXPECT_TRUE(StoreCache::instance().holds(storeFile(), bytes));
#endif

    tarn::test::TempFolder other;
    writeFile(other.path() + CascadeDocument::FILE_NAME, bytes);
    moveStoreTo(other.path());
    EXPECT_FALSE(StoreCache::instance().holds(other.path() + CascadeDocument::FILE_NAME, bytes));
    EXPECT_EQ("cad 1000000001", borrowsOf("ann"));
    EXPECT_TRUE(StoreCache::instance().holds(other.path() + CascadeDocument::FILE_NAME, bytes));
}

} // namespace

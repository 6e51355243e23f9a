/*
 * Gives the crash and load tests their common ground: run sizes from the environment, folders and
 * small file systems to put a store in, a log that outlives a killed process, and readers that
 * turn the store into plain text. A child appends to the log while it runs and the parent reads it
 * once the child has ended. The store readers go through the exported functions and put ids in one
 * fixed order, so that tests can compare whole maps with what they expect.
 */
#include "reliability_support.h"

#include <os/os.h>

#include "store_inspect.h"

#include <tarncascade/store_api.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tarn {
namespace test {

// The whole value must be a number from 1 to 100000000, else the fallback counts: "12x" stops the
// parse at 'x', and an overflowing number saturates above the limit. The limit also keeps the
// narrowing to int exact.
int sizeFromEnvironment(const char* name, int fallback)
{
    const std::string value = tarn::os::environment(name);
    if (value.empty()) return fallback;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (*end != '\0' || parsed <= 0 || parsed > 100000000) return fallback;
    return static_cast<int>(parsed);
}

std::string makeSharedFolder(const std::string& parent, const std::string& name)
{
    const fs::path folder = fs::path(parent) / name;
    fs::create_directories(folder);
#if !defined(_WIN32)
    // Set after creation, since the umask would cut the mode given to a new folder.
    fs::permissions(folder, fs::perms::all);
#endif
    // Ends in a separator, because callers append file names directly.
    return folder.string() + tarn::os::pathSeparator();
}

std::vector<std::string> childAccounts()
{
    std::vector<std::string> accounts{currentAccount()};
#if !defined(_WIN32)
    // Only root can switch a child to another account. The calling account stays first, so a
    // caller that shortens the list keeps it.
    if (!isRoot()) return accounts;
    for (const char* other : {"nobody", "tarnrel"})
        if (ensureAccount(other)) accounts.push_back(other);
#endif
    return accounts;
}

StoreLocation::StoreLocation(const std::string& folder) : mPrevious(nameStoreFolder(folder)) {}

StoreLocation::~StoreLocation() { nameStoreFolder(mPrevious); }

#if !defined(_WIN32)
SmallFileSystem::SmallFileSystem(const std::string& parent, int kibibytes)
{
    // The folder exists even when nothing gets mounted on it; mMounted tells the two cases apart.
    mPath = makeSharedFolder(parent, "small-fs");
    if (!isRoot()) return;
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(kibibytes) + "k,mode=0777 tmpfs '" +
                                mPath + "' >/dev/null 2>&1";
    mMounted = std::system(command.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem()
{
    // Unmounting comes first: the mount point itself cannot be removed while it is in use.
    if (mMounted) {
        const std::string command = "umount '" + mPath + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not unmount %s\n", mPath.c_str());
    }
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
}

long long SmallFileSystem::fill(const std::string& name) const
{
    std::FILE* file = std::fopen((mPath + name).c_str(), "wb");
    if (!file) return 0;
    // Without a buffer a full disk shows at the fwrite that hits it, which is what ends the inner
    // loop. Only the file system's size bounds that loop.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(1024, '\0');
    long long written = 0;
    // Down to single bytes, so that not even a small file fits afterwards.
    for (std::size_t piece = block.size(); piece > 0; piece /= 2) {
        while (std::fwrite(block.data(), 1, piece, file) == piece) written += static_cast<long long>(piece);
        std::clearerr(file);
    }
    std::fclose(file);
    return written;
}

bool makeSparseFile(const std::string& path, unsigned long long bytes, std::string& error)
{
    {
        // The stream must be closed, and the file exist, before resize_file extends it.
        std::ofstream create(path, std::ios::binary | std::ios::trunc);
    }
    std::error_code failure;
    fs::resize_file(path, bytes, failure);
    if (failure) error = failure.message();
    return !failure;
}

bool makeSymbolicLink(const std::string& target, const std::string& path, std::string& error)
{
    std::error_code failure;
    fs::create_symlink(target, path, failure);
    if (failure) error = failure.message();
    return !failure;
}
#endif

CompletionLog::CompletionLog(const std::string& path)
{
    // Opening creates the file before any value is appended, so its existence tells a waiting
    // parent that the child got this far.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    mFile = file;
}

CompletionLog::~CompletionLog()
{
    if (mFile) std::fclose(static_cast<std::FILE*>(mFile));
}

bool CompletionLog::append(long long value)
{
    if (!mFile) return false;
    // Unbuffered: the whole record reaches the file in one write.
    return std::fwrite(&value, sizeof(value), 1, static_cast<std::FILE*>(mFile)) == 1;
}

// A missing file gives an empty list, and an incomplete record at the end is dropped.
std::vector<long long> CompletionLog::read(const std::string& path)
{
    std::vector<long long> values;
    std::ifstream in(path, std::ios::binary);
    long long value = 0;
    while (in.read(reinterpret_cast<char*>(&value), sizeof(value))) values.push_back(value);
    return values;
}

std::vector<std::string> temporaryFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Searching backwards from position 0 matches the prefix only.
        if (name.rfind(".CascadeInfo.cas.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each entry reads as count, space, ids: count 2 with ids "200:100" gives "2 100:200".
std::map<std::string, std::string> storedCheckouts(const std::string& user, tarnCASCADESTATUS* status)
{
    std::map<TStr, FeatureInfo> features;
    const tarnCASCADESTATUS got = tarncascadeGetCheckoutInfo(TStr(user), features);
    if (status) *status = got;
    std::map<std::string, std::string> out;
    for (const auto& feature : features)
        out[feature.first.str()] = feature.second.refCount.str() + " " + sortedIds(feature.second.processIds.str());
    return out;
}

std::map<std::string, std::string> storedBorrows(const std::string& user, tarnCASCADESTATUS* status)
{
    std::map<TStr, TStr> borrows;
    const tarnCASCADESTATUS got = tarncascadeGetBorrowInfo(TStr(user), borrows);
    if (status) *status = got;
    std::map<std::string, std::string> out;
    for (const auto& borrow : borrows) out[borrow.first.str()] = borrow.second.str();
    return out;
}

tarnCASCADESTATUS storeFileStatus()
{
    StoreInspection inspection;
    return tarncascadeInspectStore(inspection);
}

// Sorts as text, drops empty parts and keeps duplicates: "20:3::100" becomes "100:20:3".
std::string sortedIds(const std::string& list)
{
    std::vector<std::string> ids;
    std::string rest = list;
    for (;;) {
        const std::size_t at = rest.find(':');
        const std::string id = rest.substr(0, at);
        if (!id.empty()) ids.push_back(id);
        if (at == std::string::npos) break;
        rest.erase(0, at + 1);
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ":") + id;
    return out;
}

} // namespace test
} // namespace tarn

// Shared ground of the reliability tests: their sizes from the environment, a
// store folder that several accounts share, the accounts to run children as,
// a small file system that can be filled (POSIX), a sparse file, a log of
// completed changes that survives its writer being killed, and views of what
// the store holds.
#pragma once

#include <tarncascade/status.h>

#include <map>
#include <string>
#include <vector>

namespace tarn {
namespace test {

// The positive whole number in the environment variable, or `fallback` when
// it is unset or not such a number. The bounded forms inside the test suite
// use the fallbacks; the long forms set the variables.
int sizeFromEnvironment(const char* name, int fallback);

// Makes `parent`/`name`/ with mode 0777 (whatever the umask), so that every
// account can create, replace and lock files in it, and returns it with a
// trailing separator. (Windows has no modes: the folder as made, which the
// one account there may use.)
std::string makeSharedFolder(const std::string& parent, const std::string& name);

// The accounts to run children as: the calling account and, when running as
// root, "nobody" and the local account "tarnrel" (made when missing).
// Without root, and on Windows (where a child cannot switch accounts), the
// list holds the calling account alone.
std::vector<std::string> childAccounts();

// Names `folder` as the store folder (nameStoreFolder, temp_store.h) for the
// life of the object and the folder named before again after.
class StoreLocation {
public:
    explicit StoreLocation(const std::string& folder);
    ~StoreLocation();
    StoreLocation(const StoreLocation&) = delete;
    StoreLocation& operator=(const StoreLocation&) = delete;

private:
    std::string mPrevious;
};

#if !defined(_WIN32)
// A tmpfs of `kibibytes` mounted at a fresh folder (mode 0777), unmounted and
// removed on destruction. mounted() is false when the run lacks the right to
// mount (not root, or in a container that forbids it).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& parent, int kibibytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mMounted; }
    // The mount point, ending in "/".
    const std::string& path() const { return mPath; }
    // Writes a file of zeros as large as the file system takes; the bytes written.
    long long fill(const std::string& name) const;

private:
    std::string mPath;
    bool mMounted = false;
};
#endif

// Makes the file at `path` (created or truncated) `bytes` long without
// writing or allocating its content: a sparse file (POSIX: truncated to the
// length; Windows: marked sparse first, as NTFS would otherwise reserve the
// whole length). False when the file system cannot.
bool makeSparseFile(const std::string& path, unsigned long long bytes, std::string& error);

// Makes a symbolic link at `path` to `target`, which need not exist (POSIX:
// symlink; Windows: CreateSymbolicLinkW, unprivileged where the system allows
// it). False, with the reason in `error`, when it cannot.
bool makeSymbolicLink(const std::string& target, const std::string& path, std::string& error);

// An append-only log of numbers, one fixed-size record per number, written
// with one system call each: a writer killed at any moment leaves every
// record it finished and at most one partial record, which read() ignores.
class CompletionLog {
public:
    explicit CompletionLog(const std::string& path);
    ~CompletionLog();
    CompletionLog(const CompletionLog&) = delete;
    CompletionLog& operator=(const CompletionLog&) = delete;

    // False when the record could not be written.
    bool append(long long value);
    // The whole records in the file, in order.
    static std::vector<long long> read(const std::string& path);

private:
    void* mFile = nullptr;
};

// The names in `folder` that the store gives its temporary files.
std::vector<std::string> temporaryFilesIn(const std::string& folder);

// What the store holds for one user, read through the exported functions,
// as "feature -> count ids" and "feature -> expiry". The statuses of the two
// listings go to the optional out-parameters.
std::map<std::string, std::string> storedCheckouts(const std::string& user, tarnCASCADESTATUS* status = nullptr);
std::map<std::string, std::string> storedBorrows(const std::string& user, tarnCASCADESTATUS* status = nullptr);

// The status the store's own load reports for its file now (0, 2, 4 or 6),
// found without changing or deleting anything.
tarnCASCADESTATUS storeFileStatus();

// The ids of a ":"-joined list, sorted, joined by ":" again.
std::string sortedIds(const std::string& list);

} // namespace test
} // namespace tarn

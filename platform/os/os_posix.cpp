// The OS layer on POSIX systems (Linux): processes and accounts, files and
// folders, the environment, forks and time; the named mutex and its lock
// file are named_mutex_posix.cpp's. errno values become os::Error codes in
// posix_support.h, the one place for that.
#include "os.h"
#include "os_faults.h"
#include "posix_support.h"
#include "process_wide.h"

#include "../tarnutil/tstr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace tarn {
namespace os {

using namespace posix;

namespace {

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char processState(long long pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int handle = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return 0;
    char buffer[512];
    ssize_t got;
    do {
        got = ::read(handle, buffer, sizeof(buffer) - 1);
    } while (got < 0 && errno == EINTR);
    closeHandle(handle);
    if (got <= 0) return 0;
    buffer[got] = 0;
    // "pid (name) S ...": the name may hold spaces and parentheses, so the
    // state follows the last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (!close || close[1] != ' ' || close[2] == 0) return 0;
    return close[2];
}

std::string withSeparator(const std::string& folder)
{
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

std::string uniqueSuffix()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t clockValue =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30);
    return detail::uniqueSuffix(currentProcessId(), clockValue);
}

} // namespace

// ---- processes and accounts ----------------------------------------------

namespace {

// Installs the library's fork handlers (atFork), if not yet done.
void watchForks();

// The process id, asked of the system once per process; 0 until then. A
// child made by fork asks again in its fork handler, before anything else of
// the library runs in it.
std::atomic<unsigned long> gProcessId{0};

void refreshProcessId()
{
    gProcessId.store(static_cast<unsigned long>(::getpid()), std::memory_order_relaxed);
}

} // namespace

unsigned long currentProcessId()
{
    unsigned long id = gProcessId.load(std::memory_order_relaxed);
    if (id != 0) return id;
    // The fork handlers first (the child's refreshes the value before any
    // other handler runs): a fork between the two leaves the child's value
    // 0 or its own, never the parent's.
    static const bool handled = (watchForks(), true);
    (void)handled;
    refreshProcessId();
    return gProcessId.load(std::memory_order_relaxed);
}

bool isProcessAlive(long long pid)
{
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        // EPERM: the process exists but belongs to another account.
        if (errno != EPERM) return false;
    }
    // A zombie (or a process being torn down) has ended although it still has
    // a process id; without /proc the answer stays "alive".
    char state = processState(pid);
    return state != 'Z' && state != 'X' && state != 'x';
}

namespace {

// The account names read so far, by effective user id: the account database
// is read once per process per account (a read opens and parses its files).
struct AccountNames {
    std::mutex mutex;
    std::vector<std::pair<uid_t, std::string>> names;
};

std::string readAccountName(uid_t uid)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t capacity = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        std::string scratch(capacity, '\0');
        struct passwd entry {};
        struct passwd* found = nullptr;
        int code = ::getpwuid_r(uid, &entry, &scratch[0], scratch.size(), &found);
        if (code == ERANGE && capacity < (1u << 20)) {
            capacity *= 2;
            continue;
        }
        if (code == 0 && found && found->pw_name && found->pw_name[0]) return found->pw_name;
        return std::to_string(static_cast<unsigned long long>(uid));
    }
}

} // namespace

bool accountName(char16_t* buffer, unsigned long* size)
{
    if (!buffer || !size) return false;
    const uid_t uid = ::geteuid();
    std::string name;
    AccountNames& known = ProcessWide<AccountNames>::get();
    {
        std::lock_guard<std::mutex> guard(known.mutex);
        for (const auto& each : known.names)
            if (each.first == uid) name = each.second;
    }
    if (name.empty()) {
        // Read without the lock: the database may be slow (a directory
        // service), and two threads that both read it store the same name.
        name = readAccountName(uid);
        std::lock_guard<std::mutex> guard(known.mutex);
        known.names.emplace_back(uid, name);
    }
    const TStr text(name);
    const char16_t* utf16 = text.toUtf16LE();
    std::size_t units = 0;
    while (utf16[units] != 0) ++units;
    const unsigned long needed = static_cast<unsigned long>(units + 1);
    if (*size < needed) {
        *size = needed;
        return false;
    }
    std::memcpy(buffer, utf16, needed * sizeof(char16_t));
    *size = needed;
    return true;
}

bool accountUniqueId(char16_t* /*buffer*/, unsigned long* /*size*/) { return false; }

// ---- files and folders -----------------------------------------------------

char pathSeparator() { return '/'; }

bool isPathSeparator(char c) { return c == '/'; }

std::string machineDataFolder() { return "/var/lib/"; }

std::string defaultStoreFolder() { return machineDataFolder() + "tarn/cascade/"; }

bool pathExists(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

int syncHandle(int handle)
{
    int result;
    do {
        result = ::fsync(handle);
    } while (result != 0 && errno == EINTR);
    // A file system that cannot sync a folder has nothing more to make durable.
    return result == 0 || errno == EINVAL ? 0 : errno;
}

// Makes the folder's entries and attributes durable; an errno value, 0 on success.
int syncFolderAt(const std::string& folder)
{
    int handle = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return errno;
    const int code = syncHandle(handle);
    closeHandle(handle);
    if (code == 0) detail::recordOperation(FOLDER_SYNCED, folder);
    return code;
}

// The folder that holds the entry at path ("/" for a part of the root, "." for a relative first part).
std::string parentFolder(const std::string& path)
{
    const std::size_t last = path.find_last_of('/');
    if (last == std::string::npos) return ".";
    return last == 0 ? "/" : path.substr(0, last);
}

// Gives a folder this process has just made the mode asked for, whatever the
// umask, through a handle opened without following a link and only when the
// folder at the name is still one of ours; then makes the folder durable
// with that mode.
Error settleMadeFolder(const std::string& folder, int mode)
{
    int handle = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0 && errno == EACCES) {
        // The umask left the owner no right to read the folder: by name, not
        // following a link (only the folder's owner, or root, who could open
        // it, may change its mode).
        if (::fchmodat(AT_FDCWD, folder.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0)
            return fromErrno(errno);
        detail::recordMode(MODE_CHANGED, folder, mode);
        handle = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (handle < 0) return fromErrno(errno);
    const HandleCloser closing(handle);
    struct stat info {};
    if (::fstat(handle, &info) != 0) return fromErrno(errno);
    if (!S_ISDIR(info.st_mode)) return IO_ERROR;
    // A folder that a file server gives another owner (root squashed) keeps its mode.
    if ((info.st_mode & 07777) != static_cast<mode_t>(mode) && info.st_uid == ::geteuid()) {
        if (::fchmod(handle, static_cast<mode_t>(mode)) != 0) return fromErrno(errno);
        detail::recordMode(MODE_CHANGED, folder, mode);
    }
    const int code = syncHandle(handle);
    if (code != 0) return fromErrno(code);
    detail::recordOperation(FOLDER_SYNCED, folder);
    return OK;
}

// Makes the folder at the name, which was not there, so that it appears
// under its name only with its final mode: made under a temporary name
// beside it, given the mode and synced, then renamed into place without
// replacing anything, and its entry made durable in the parent. When
// another process placed a folder there meanwhile, that folder is kept and
// used, never swapped for ours, and ours is removed; the parent is synced
// then too, since that process may not have synced its entry yet and this
// caller is about to rely on it. A power cut can leave the empty temporary
// folder, ".<name>.made-<pid>-<suffix>", beside; nothing uses it.
Error placeFolder(const std::string& folder, int mode)
{
    const std::string parent = parentFolder(folder);
    const std::size_t last = folder.find_last_of('/');
    const std::string base = folder.substr(0, last == std::string::npos ? 0 : last + 1) + "." +
                             folder.substr(last == std::string::npos ? 0 : last + 1) + ".made-";
    std::string temporary;
    // A name already taken (planted, or left by a cut) is passed over for another.
    for (int attempt = 0;; ++attempt) {
        temporary = base + uniqueSuffix();
        if (::mkdir(temporary.c_str(), static_cast<mode_t>(mode)) == 0) break;
        if (errno != EEXIST || attempt == 7) return fromErrno(errno);
    }
    detail::recordOperation(FOLDER_MADE, temporary);
    Error settled = settleMadeFolder(temporary, mode);
    int code = 0;
    if (settled == OK) {
        code = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (code == 0) {
            detail::recordOperation(ENTRY_RENAMED, temporary, folder);
            syncFolderAt(parent);
            return OK;
        }
    }
    if (::rmdir(temporary.c_str()) == 0) detail::recordOperation(ENTRY_REMOVED, temporary);
    if (settled != OK) return settled;
    if (code == EINVAL || code == ENOSYS) {
        // The file system or the kernel cannot rename without replacing. A
        // plain rename would replace an empty folder another process just
        // made, so the folder is made in place instead, as mkdir alone can
        // do without replacing: a cut before its mode reaches the disk can
        // leave it narrower, which repairFolderMode mends at its owner's
        // next store.
        if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) == 0) {
            detail::recordOperation(FOLDER_MADE, folder);
            settled = settleMadeFolder(folder, mode);
            if (settled != OK) return settled;
            syncFolderAt(parent);
            return OK;
        }
        code = errno;
    }
    if (code != EEXIST && code != ENOTEMPTY) return fromErrno(code);
    if (!isFolder(folder)) return ALREADY_EXISTS;
    syncFolderAt(parent);
    return OK;
}

} // namespace

void releaseCheckedFolders() {}

Error makeFolderChain(const std::string& path, int mode)
{
    if (path.empty()) return NOT_FOUND;
    // Each prefix that ends before a separator, then the whole path.
    std::size_t at = 0;
    for (;;) {
        std::size_t next = path.find('/', at);
        std::string prefix = next == std::string::npos ? path : path.substr(0, next);
        at = next == std::string::npos ? path.size() : next + 1;
        bool skip = prefix.empty() || prefix.back() == '/';   // the root, or a doubled separator
        if (!skip && !isFolder(prefix)) {
            const Error placed = placeFolder(prefix, mode);
            if (placed != OK) return placed;
        }
        if (at >= path.size()) break;
    }
    return isFolder(path) ? OK : NOT_FOUND;
}

Error giveFolderChainStoreAccess(const std::string& /*path*/, std::vector<std::string>& /*changed*/,
                                 std::vector<std::string>& /*refused*/)
{
    return OK;
}

Error repairFolderMode(const std::string& folder, int mode)
{
    // The name without its trailing separators, so that a link at it is not followed.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return fromErrno(errno);
    if (!S_ISDIR(named.st_mode)) return IO_ERROR;
    if ((named.st_mode & static_cast<mode_t>(mode)) == static_cast<mode_t>(mode) || named.st_uid != ::geteuid())
        return OK;
    // The bits it has, set-group-id included, stay; only the missing ones are added.
    const int wanted = static_cast<int>((named.st_mode & 07777) | static_cast<mode_t>(mode));
    // Opened or changed by name, never through a link, as a folder just made.
    return settleMadeFolder(path, wanted);
}

Error removeFile(const std::string& path)
{
    if (path.empty()) return NOT_FOUND;
    if (::unlink(path.c_str()) != 0) return fromErrno(errno);
    detail::recordOperation(ENTRY_REMOVED, path);
    return OK;
}

Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content)
{
    FileFacts facts;
    return readWholeFile(path, maxBytes, content, facts);
}

Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content, FileFacts& facts)
{
    if (path.empty()) return NOT_FOUND;
    // The entry itself: O_NOFOLLOW refuses a link (ELOOP), so that nothing
    // another account links at the name is read with the caller's rights;
    // O_NOCTTY: a terminal put at the name never becomes the controlling
    // terminal of a session leader that reads it; O_NONBLOCK: opening a FIFO
    // planted at the name must not wait for a writer. What is not a regular
    // file is refused on the handle before anything is read.
    int handle = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (handle < 0) return fromErrno(errno);
    const HandleCloser closing(handle);
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) return IO_ERROR;
    Error injected;
    if (detail::takeFault(FAULT_READ, injected)) return injected;
    FileFacts opened;
    opened.size = static_cast<std::uint64_t>(info.st_size);
    opened.modifiedSeconds = static_cast<long long>(info.st_mtim.tv_sec);
    if (opened.size > maxBytes) {
        facts = opened;
        return TOO_LARGE;
    }
    std::string data;
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    Error result = OK;
    for (;;) {
        if (filled == data.size()) {
            // The file may have grown since fstat; read on, within the bound.
            if (data.size() >= maxBytes) {
                char probe;
                ssize_t more;
                do {
                    more = ::read(handle, &probe, 1);
                } while (more < 0 && errno == EINTR);
                if (more > 0) result = TOO_LARGE;
                else if (more < 0) result = fromErrno(errno);
                break;
            }
            data.resize(std::min(maxBytes, data.size() + 4096));
        }
        ssize_t got = ::read(handle, &data[filled], data.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = fromErrno(errno);
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (result != OK) return result;
    data.resize(filled);
    content.swap(data);
    opened.size = filled;
    facts = opened;
    return OK;
}

bool fileSize(const std::string& path, std::uint64_t& size)
{
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool everyoneHasAccess(const std::string& path)
{
    const int mode = filePermissions(path);
    return mode >= 0 && (mode & 0666) == 0666;
}

int filePermissions(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

namespace {

// A temporary file is held by its writer, through an exclusive flock on its
// open file description, from before it has its name until it is renamed
// into place (commitTempFile) or removed; the sweep of left files
// (removeTempFileIfLeft) removes only a file that it can lock itself. A lock,
// not the process id in the name, decides: an flock is one kernel object
// for every PID namespace, while a container that bind-mounts the store
// folder sees the writers of other namespaces under ids that mean nothing
// to it, or another process.
//
// The file is made unnamed (O_TMPFILE), locked, and only then linked at its
// name. On a file system without unnamed files the writer makes, names and
// locks it while it holds the folder's own flock shared; the sweep holds
// that one exclusively while it opens and locks a candidate, so that neither
// way does it meet a named file whose writer has not locked it yet.

// How long a writer without unnamed files waits for a sweep to let go of
// the folder; a sweep holds it for a few system calls per file.
const int kFolderGuardWaitMs = 2000;

// Takes the flock `operation` (LOCK_EX or LOCK_SH), trying again with short
// pauses until timeoutMs has passed (0: once). True when held.
bool flockWithin(int handle, int operation, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(handle, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whether a failed flock says that the file system keeps no locks (a network
// file system without its lock service, say), rather than that another
// holder has the lock. A writer goes on without its lock there: the sweep
// cannot lock such a file either, and so never removes one.
bool noLocksHere(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS; }

// The folder, opened for its flock; -1 with errno set when it cannot be.
int openFolderGuard(const std::string& folder)
{
    return openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// What an O_TMPFILE open fails with where the kernel or the file system has
// no unnamed files (old kernels take the flag for O_DIRECTORY alone).
bool noUnnamedFiles(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// The closing of a handle that a step has opened, unless it is handed on.
class OwnedHandle {
public:
    explicit OwnedHandle(int handle) : mHandle(handle) {}
    ~OwnedHandle() { closeHandle(mHandle); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    int get() const { return mHandle; }
    int release()
    {
        const int handle = mHandle;
        mHandle = -1;
        return handle;
    }

private:
    int mHandle;
};

const int kTempNameAttempts = 64;

// The next name to try for a temporary file.
std::string nextTempName(const std::string& base)
{
    std::string suffix;
    if (!detail::takeQueuedSuffix(suffix)) suffix = uniqueSuffix();
    return base + suffix;
}

// Makes the file unnamed in the folder, locks it, and links it at a unique
// name. 0 with `handle` and `path` set; -1 when the file system offers no
// unnamed files, or no way to name one (the caller falls back); otherwise
// the errno value.
int createUnnamedThenLink(const std::string& folder, const std::string& base, int& handle, std::string& path)
{
    Error ignored;
    if (detail::takeFault(FAULT_UNNAMED_FILE, ignored)) return -1;
    OwnedHandle made(openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (made.get() < 0) return noUnnamedFiles(errno) ? -1 : errno;
    // Nobody else can reach an unnamed file: this cannot wait.
    if (!flockWithin(made.get(), LOCK_EX, 0) && !noLocksHere(errno)) return errno;
    // linkat through /proc needs no privilege; the AT_EMPTY_PATH form, where
    // /proc is missing, needs CAP_DAC_READ_SEARCH.
    const std::string self = "/proc/self/fd/" + std::to_string(made.get());
    bool throughProc = true;
    int code = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = nextTempName(base);
        int linked = throughProc ? ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW)
                                 : ::linkat(made.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && throughProc && errno != EEXIST) {
            throughProc = false;
            linked = ::linkat(made.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            // Neither form: the named way reports what really stands in the way.
            if (linked != 0 && errno != EEXIST) return -1;
        }
        if (linked == 0) {
            handle = made.release();
            path = std::move(name);
            return 0;
        }
        code = errno;
        if (code != EEXIST) break;
    }
    return code;
}

// Makes the file at a unique name exclusively and locks it while the
// folder's guard is held shared. 0 with `handle` and `path` set, otherwise
// the errno value.
int createNamedUnderGuard(const std::string& folder, const std::string& base, int& handle, std::string& path)
{
    OwnedHandle guard(openFolderGuard(folder));
    if (guard.get() < 0) return errno;
    if (!flockWithin(guard.get(), LOCK_SH, kFolderGuardWaitMs) && !noLocksHere(errno))
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    int code = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = nextTempName(base);
        // O_EXCL: nothing already at the name, file or link, is ever opened.
        OwnedHandle made(openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (made.get() >= 0) {
            if (!flockWithin(made.get(), LOCK_EX, 0) && !noLocksHere(errno)) {
                code = errno;
                ::unlink(name.c_str());
                return code;
            }
            handle = made.release();
            path = std::move(name);
            return 0;
        }
        code = errno;
        if (code != EEXIST) break;
    }
    return code;
}

} // namespace

Error createTempFile(const std::string& folder, const std::string& prefix, TempFile& file)
{
    Error injected;
    if (detail::takeFault(FAULT_CREATE, injected)) return injected;
    const std::string folderPath = withSeparator(folder);
    const std::string base = folderPath + prefix;
    int handle = -1;
    std::string path;
    int code = createUnnamedThenLink(folderPath, base, handle, path);
    if (code < 0) code = createNamedUnderGuard(folderPath, base, handle, path);
    if (code != 0) return fromErrno(code);
    file.handle = handle;
    detail::recordMode(FILE_CREATED, path, 0600);
    // Moved, not copied: once the file exists nothing may fail (a copy can
    // run out of memory), or it would stay behind, open.
    file.path = std::move(path);
    return OK;
}

Error writeAll(TempFile& file, const void* data, std::size_t length)
{
    Error injected;
    if (detail::takeFault(FAULT_WRITE, injected)) return injected;
    if (file.handle < 0) return IO_ERROR;
    if (length == 0) return OK;

    // Going past the file-size limit raises SIGXFSZ, which by default ends the
    // process. The signal is blocked in this thread for the write and a
    // SIGXFSZ that the write raised is taken back before the mask is
    // restored, so the limit shows as EFBIG; the process-wide disposition of
    // the signal, which belongs to the host, stays as it is.
    sigset_t fileSizeSignal, previousMask, pending;
    sigemptyset(&fileSizeSignal);
    sigaddset(&fileSizeSignal, SIGXFSZ);
    bool masked = ::pthread_sigmask(SIG_BLOCK, &fileSizeSignal, &previousMask) == 0;
    bool alreadyPending = false;
    if (masked && ::sigpending(&pending) == 0) alreadyPending = sigismember(&pending, SIGXFSZ) == 1;

    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    int code = 0;
    while (written < length) {
        ssize_t done = ::write(file.handle, bytes + written, length - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
        if (done == 0) {
            code = EIO;
            break;
        }
        written += static_cast<std::size_t>(done);
    }

    if (masked) {
        if (code == EFBIG && !alreadyPending) {
            struct timespec zero {};
            while (::sigtimedwait(&fileSizeSignal, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
    if (code == 0) detail::recordWrite(file.path, data, length);
    return fromErrno(code);
}

Error syncFile(TempFile& file)
{
    Error injected;
    if (detail::takeFault(FAULT_SYNC, injected)) return injected;
    if (file.handle < 0) return IO_ERROR;
    int result;
    do {
        result = ::fsync(file.handle);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fromErrno(errno);
    detail::recordOperation(FILE_SYNCED, file.path);
    return OK;
}

Error grantEveryoneAccess(TempFile& file)
{
    if (file.handle < 0) return IO_ERROR;
    if (::fchmod(file.handle, 0666) != 0) return fromErrno(errno);
    detail::recordMode(MODE_CHANGED, file.path, 0666);
    return OK;
}

void closeFile(TempFile& file)
{
    closeHandle(file.handle);
    file.handle = -1;
}

Error replaceFile(const std::string& source, const std::string& target)
{
    Error injected;
    if (detail::takeFault(FAULT_RENAME, injected)) return injected;
    if (source.empty() || target.empty()) return NOT_FOUND;
    if (::rename(source.c_str(), target.c_str()) != 0) return fromErrno(errno);
    detail::recordOperation(ENTRY_RENAMED, source, target);
    return OK;
}

Error commitTempFile(TempFile& file, const std::string& target)
{
    // Renamed while still open: the writer's lock on it keeps a sweep away
    // until it has its final name.
    const Error replaced = file.handle < 0 ? IO_ERROR : replaceFile(file.path, target);
    closeFile(file);
    return replaced;
}

bool removeTempFileIfLeft(const std::string& path, long long /*writerProcessId*/)
{
    if (path.empty()) return false;
    const std::size_t last = path.find_last_of('/');
    const std::string folder = last == std::string::npos ? std::string(".") : path.substr(0, last + 1);
    OwnedHandle guard(openFolderGuard(folder));
    if (guard.get() < 0 || !flockWithin(guard.get(), LOCK_EX, 0)) return false;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || S_ISDIR(named.st_mode)) return false;
    // A link, a FIFO or the like under such a name is nothing a writer
    // made, and nothing a writer holds: it goes (a link, not its target).
    if (S_ISREG(named.st_mode)) {
        // O_NONBLOCK: a FIFO put at the name meanwhile must not make the sweep wait.
        OwnedHandle candidate(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (candidate.get() < 0) return false;
        struct stat opened {};
        if (::fstat(candidate.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        // Held by a writer, whatever its process id reads as here.
        if (!flockWithin(candidate.get(), LOCK_EX, 0)) return false;
        // The name must still be the file locked: a writer that finished
        // has renamed it away meanwhile.
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            return false;
    }
    if (::unlink(path.c_str()) != 0) return false;
    detail::recordOperation(ENTRY_REMOVED, path);
    return true;
}

Error syncFolder(const std::string& folder)
{
    Error injected;
    if (detail::takeFault(FAULT_SYNC_FOLDER, injected)) return injected;
    if (folder.empty()) return NOT_FOUND;
    return fromErrno(syncFolderAt(folder));
}

Error listFolder(const std::string& folder, std::vector<std::string>& names)
{
    if (folder.empty()) return NOT_FOUND;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return fromErrno(errno);
    // Closed also when a name cannot be kept (memory exhausted).
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
    std::vector<std::string> found;
    int code = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(listing);
        if (!entry) {
            code = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    if (code != 0) return fromErrno(code);
    names.swap(found);
    return OK;
}

bool fileModifiedTime(const std::string& path, long long& seconds)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    seconds = static_cast<long long>(info.st_mtim.tv_sec);
    return true;
}

FileIdentity fileIdentity(const std::string& path)
{
    FileIdentity identity;
    struct stat info;
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return identity;
    identity.present = true;
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.file = static_cast<unsigned long long>(info.st_ino);
    identity.size = static_cast<unsigned long long>(info.st_size);
    identity.modifiedSeconds = static_cast<long long>(info.st_mtim.tv_sec);
    return identity;
}

Error allowEveryoneToRead(TempFile& file)
{
    if (file.handle == NO_HANDLE) return IO_ERROR;
    return ::fchmod(static_cast<int>(file.handle), 0644) == 0 ? OK : fromErrno(errno);
}

// The named mutex and its lock file: named_mutex_posix.cpp.

// ---- environment --------------------------------------------------------------

std::string environment(const char* name)
{
    if (!name) return std::string();
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool setEnvironment(const char* name, const std::string& value)
{
    if (!name || !*name) return false;
    return (value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1)) == 0;
}

// ---- process forks ------------------------------------------------------------------

namespace {

struct ForkHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Room for every component of the two libraries that has handlers; a
// registration beyond it is refused, as pthread_atfork refuses one without memory.
const int kMaxForkHandlers = 16;

// Every component's handlers, run from one pthread_atfork registration in
// the lock order (see atFork in os.h). pthread's own order, the reverse of
// registration, follows when each component happened to be made: lazily, on
// first use, and so an inner lock's component often after the outer one.
// Fixed arrays: nothing is allocated around a fork. Never destroyed.
struct ForkRegistry {
    // Guards the lists. A fork holds it from the inner prepares until after
    // the fork, so no inner component registers unseen meanwhile; the outer
    // prepares run before it is taken, since an outer lock's holder may be
    // making a component (and registering it) at that moment.
    std::mutex mutex;
    ForkHandlers outer[kMaxForkHandlers] = {};
    ForkHandlers inner[kMaxForkHandlers] = {};
    // The named mutex's table, whose lock lies between the two (atForkBetween).
    ForkHandlers between = {};
    int outerCount = 0;
    int innerCount = 0;
    // What the fork under way prepared, so that parent and child undo exactly that.
    int outerPrepared = 0;
    int innerPrepared = 0;
    ForkHandlers betweenPrepared = {};
};

ForkRegistry& forkRegistry();

// A handler may be null, as with pthread_atfork.
void run(void (*handler)())
{
    if (handler) handler();
}

void prepareFork()
{
    ForkRegistry& registry = forkRegistry();
    int outer;
    ForkHandlers between;
    {
        std::lock_guard<std::mutex> guard(registry.mutex);
        outer = registry.outerCount;
        between = registry.between;
    }
    for (int i = outer - 1; i >= 0; --i) run(registry.outer[i].prepare);
    // Taken under the outer locks and before the registry's: its holder may
    // be making an inner component (and registering it) at this moment.
    run(between.prepare);
    registry.mutex.lock();
    registry.outerPrepared = outer;
    registry.betweenPrepared = between;
    registry.innerPrepared = registry.innerCount;
    for (int i = registry.innerPrepared - 1; i >= 0; --i) run(registry.inner[i].prepare);
}

void finishFork(void (*ForkHandlers::*which)())
{
    ForkRegistry& registry = forkRegistry();
    const int outer = registry.outerPrepared;
    const ForkHandlers between = registry.betweenPrepared;
    for (int i = 0; i < registry.innerPrepared; ++i) run(registry.inner[i].*which);
    // Locked by this thread in prepareFork; in the child this thread is that
    // thread's copy, and a plain mutex is unlocked without asking who holds it.
    registry.mutex.unlock();
    run(between.*which);
    for (int i = 0; i < outer; ++i) run(registry.outer[i].*which);
}

void parentAfterFork() { finishFork(&ForkHandlers::parent); }
void childAfterFork()
{
    // Before any handler, which may ask for it.
    refreshProcessId();
    finishFork(&ForkHandlers::child);
}

ForkRegistry& forkRegistry()
{
    static ForkRegistry* registry = [] {
        ForkRegistry* made = new ForkRegistry();
        ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
        return made;
    }();
    return *registry;
}

void watchForks()
{
    forkRegistry();
}

} // namespace

void atFork(void (*prepare)(), void (*parent)(), void (*child)(), bool outer)
{
    ForkRegistry& registry = forkRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    ForkHandlers* list = outer ? registry.outer : registry.inner;
    int& count = outer ? registry.outerCount : registry.innerCount;
    if (count == kMaxForkHandlers) return;
    list[count] = ForkHandlers{prepare, parent, child};
    ++count;
}

void atForkBetween(void (*prepare)(), void (*parent)(), void (*child)())
{
    ForkRegistry& registry = forkRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.between = ForkHandlers{prepare, parent, child};
}

// The library is linked with -z nodelete (see platform/CMakeLists.txt).
void keepLibraryLoaded() {}

bool otherThreadsEndedForExit() { return false; }

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace os
} // namespace tarn

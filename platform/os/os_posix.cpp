// The OS layer on POSIX systems (Linux): the only file of the libraries that
// includes operating-system headers, and the only place where errno values
// become os::Error codes.
#include "os.h"

#include "../tarnutil/tstr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace tarn {
namespace os {

namespace {

Error fromErrno(int code)
{
    switch (code) {
    case 0:
        return OK;
    case ENOENT:
    case ENOTDIR:
        return NOT_FOUND;
    case EEXIST:
        return ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
        return ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return NO_SPACE;
    case ELOOP:
        return IS_LINK;
    default:
        return IO_ERROR;
    }
}

// ---- the fault seam ----------------------------------------------------------

struct FaultTable {
    std::mutex mutex;
    int counts[FAULT_STEP_COUNT] = {};
    Error errors[FAULT_STEP_COUNT] = {};
    std::deque<std::string> suffixes;
};

void lockFaults();
void unlockFaults();

// Never destroyed: file operations may run from exit-time clean-up. A child
// made by fork while another thread held the table's lock gets it unlocked.
FaultTable& faults()
{
    static FaultTable* table = [] {
        FaultTable* made = new FaultTable();
        atFork(lockFaults, unlockFaults, unlockFaults);
        return made;
    }();
    return *table;
}

void lockFaults() { faults().mutex.lock(); }
void unlockFaults() { faults().mutex.unlock(); }

// True (with the error to report) when a fault is switched on for the step;
// consumes one count.
bool takeFault(FaultStep step, Error& error)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (table.counts[step] <= 0) return false;
    --table.counts[step];
    error = table.errors[step];
    return true;
}

bool takeQueuedSuffix(std::string& suffix)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (table.suffixes.empty()) return false;
    suffix = table.suffixes.front();
    table.suffixes.pop_front();
    return true;
}

int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int handle;
    do {
        handle = ::open(path, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

void closeHandle(int handle)
{
    // close is not retried on EINTR: on Linux the handle is released either way.
    if (handle >= 0) ::close(handle);
}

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

// A name part that is unique with high probability: the process id in
// clear, then the id, a process-wide counter and the clock, mixed so that
// names do not follow one another.
std::string uniqueSuffix()
{
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = ++counter;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mix = (static_cast<std::uint64_t>(::getpid()) << 40) ^ (sequence << 20) ^
                        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30);
    // splitmix64 finaliser
    mix ^= mix >> 30;
    mix *= 0xbf58476d1ce4e5b9ULL;
    mix ^= mix >> 27;
    mix *= 0x94d049bb133111ebULL;
    mix ^= mix >> 31;
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = std::to_string(static_cast<long long>(::getpid())) + "-";
    for (int i = 0; i < 12; ++i) {
        out += kAlphabet[mix % 36];
        mix /= 36;
    }
    return out;
}

} // namespace

// ---- processes and accounts ----------------------------------------------

unsigned long currentProcessId() { return static_cast<unsigned long>(::getpid()); }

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

bool accountName(char16_t* buffer, unsigned long* size)
{
    if (!buffer || !size) return false;
    const uid_t uid = ::geteuid();
    std::string name;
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
        if (code == 0 && found && found->pw_name && found->pw_name[0]) name = found->pw_name;
        else name = std::to_string(static_cast<unsigned long long>(uid));
        break;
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

// ---- files and folders -----------------------------------------------------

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
            if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
                int code = errno;
                // Another process may have made it in the meantime.
                if (code != EEXIST || !isFolder(prefix)) return code == EEXIST ? ALREADY_EXISTS : fromErrno(code);
            }
        }
        if (at >= path.size()) break;
    }
    return isFolder(path) ? OK : NOT_FOUND;
}

Error removeFile(const std::string& path)
{
    if (path.empty()) return NOT_FOUND;
    return ::unlink(path.c_str()) == 0 ? OK : fromErrno(errno);
}

Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content)
{
    if (path.empty()) return NOT_FOUND;
    // O_NONBLOCK: opening a FIFO planted at the name must not wait for a writer.
    int handle = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) return fromErrno(errno);
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        closeHandle(handle);
        return IO_ERROR;
    }
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        closeHandle(handle);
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
    closeHandle(handle);
    if (result != OK) return result;
    data.resize(filled);
    content.swap(data);
    return OK;
}

bool fileSize(const std::string& path, std::uint64_t& size)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

Error grantEveryoneAccess(const std::string& path)
{
    struct stat info {};
    if (path.empty()) return NOT_FOUND;
    if (::lstat(path.c_str(), &info) != 0) return fromErrno(errno);
    if (S_ISLNK(info.st_mode)) return IS_LINK;
    // Changed through a handle opened without following links, so that a link
    // swapped in after the check is not followed either.
    int handle = openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle >= 0) {
        int code = ::fchmod(handle, 0666) == 0 ? 0 : errno;
        closeHandle(handle);
        return fromErrno(code);
    }
    if (errno == ELOOP) return IS_LINK;
    // Not readable by us (a file we own without read permission): by name.
    return ::chmod(path.c_str(), 0666) == 0 ? OK : fromErrno(errno);
}

int filePermissions(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

Error createTempFile(const std::string& folder, const std::string& prefix, TempFile& file)
{
    Error injected;
    if (takeFault(FAULT_CREATE, injected)) return injected;
    const std::string base = withSeparator(folder) + prefix;
    const int kAttempts = 64;
    int code = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string suffix;
        if (!takeQueuedSuffix(suffix)) suffix = uniqueSuffix();
        std::string path = base + suffix;
        // O_EXCL: nothing already at the name, file or link, is ever opened.
        int handle = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (handle >= 0) {
            file.handle = handle;
            file.path = path;
            return OK;
        }
        code = errno;
        if (code != EEXIST) break;
    }
    return fromErrno(code);
}

Error writeAll(TempFile& file, const void* data, std::size_t length)
{
    Error injected;
    if (takeFault(FAULT_WRITE, injected)) return injected;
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
    return fromErrno(code);
}

Error syncFile(TempFile& file)
{
    Error injected;
    if (takeFault(FAULT_SYNC, injected)) return injected;
    if (file.handle < 0) return IO_ERROR;
    int result;
    do {
        result = ::fsync(file.handle);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? OK : fromErrno(errno);
}

Error grantEveryoneAccess(TempFile& file)
{
    if (file.handle < 0) return IO_ERROR;
    return ::fchmod(file.handle, 0666) == 0 ? OK : fromErrno(errno);
}

void closeFile(TempFile& file)
{
    closeHandle(file.handle);
    file.handle = -1;
}

Error replaceFile(const std::string& source, const std::string& target)
{
    Error injected;
    if (takeFault(FAULT_RENAME, injected)) return injected;
    if (source.empty() || target.empty()) return NOT_FOUND;
    return ::rename(source.c_str(), target.c_str()) == 0 ? OK : fromErrno(errno);
}

Error syncFolder(const std::string& folder)
{
    Error injected;
    if (takeFault(FAULT_SYNC_FOLDER, injected)) return injected;
    if (folder.empty()) return NOT_FOUND;
    int handle = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return fromErrno(errno);
    int result;
    do {
        result = ::fsync(handle);
    } while (result != 0 && errno == EINTR);
    int code = result == 0 ? 0 : errno;
    closeHandle(handle);
    // A file system that cannot sync a folder has nothing more to make durable.
    if (code == EINVAL) code = 0;
    return fromErrno(code);
}

Error listFolder(const std::string& folder, std::vector<std::string>& names)
{
    if (folder.empty()) return NOT_FOUND;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return fromErrno(errno);
    std::vector<std::string> found;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) return fromErrno(code);
    names.swap(found);
    return OK;
}

// ---- the named mutex's primitive ---------------------------------------------

int openLockFile(const std::string& path)
{
    if (path.empty()) return -1;
    const uid_t me = ::geteuid();
    // Exclusive creation first, then opening without O_CREAT: this tells us
    // whether we made the file, and opening an existing file of another
    // account without O_CREAT is allowed in sticky world-writable folders.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool created = true;
        int handle = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (handle < 0 && errno == EEXIST) {
            created = false;
            handle = openRetrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            // A lock file of another account that we may not write still locks.
            if (handle < 0 && errno == EACCES)
                handle = openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            // Removed between the two opens: create it again.
            if (handle < 0 && errno == ENOENT) continue;
        }
        if (handle < 0) return -1;
        struct stat info {};
        // A file with another name too (a hard link planted at the lock
        // file's name) may be any file of the machine: locking it, and above
        // all opening it to every account below, is not ours to do.
        if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
            closeHandle(handle);
            return -1;
        }
        // The umask narrowed the creation mode; every account must be able to open the file.
        if ((created || info.st_uid == me) && (info.st_mode & 07777) != 0666) ::fchmod(handle, 0666);
        return handle;
    }
    return -1;
}

bool lockFile(int handle, int timeoutMs)
{
    if (handle < 0) return false;
    if (timeoutMs < 0) {
        int result;
        do {
            result = ::flock(handle, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        return result == 0;
    }
    // flock has no time-out: poll without blocking, with short pauses that
    // grow up to 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int pauseMs = 1;
    for (;;) {
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(pauseMs), deadline - now);
        std::this_thread::sleep_for(pause);
        if (pauseMs < 10) ++pauseMs;
    }
}

void unlockFile(int handle)
{
    if (handle < 0) return;
    while (::flock(handle, LOCK_UN) != 0 && errno == EINTR) {
    }
}

void closeLockFile(int handle) { closeHandle(handle); }

// ---- environment --------------------------------------------------------------

std::string environment(const char* name)
{
    if (!name) return std::string();
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// ---- the fault seam for tests ---------------------------------------------------

void injectFault(FaultStep step, int count, Error error)
{
    if (step < 0 || step >= FAULT_STEP_COUNT) return;
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.counts[step] = count > 0 ? count : 0;
    table.errors[step] = error == OK ? INJECTED : error;
}

void clearFaults()
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    for (int step = 0; step < FAULT_STEP_COUNT; ++step) {
        table.counts[step] = 0;
        table.errors[step] = INJECTED;
    }
    table.suffixes.clear();
}

void queueTempFileSuffixes(const std::vector<std::string>& suffixes)
{
    FaultTable& table = faults();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.suffixes.insert(table.suffixes.end(), suffixes.begin(), suffixes.end());
}

// ---- process forks ------------------------------------------------------------------

void atFork(void (*prepare)(), void (*parent)(), void (*child)())
{
    ::pthread_atfork(prepare, parent, child);
}

} // namespace os
} // namespace tarn

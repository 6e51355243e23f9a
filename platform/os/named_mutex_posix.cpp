// The named mutex on POSIX: the lock file's flock, which every version of
// the library takes, behind a queue that hands the mutex over in turn.
//
// flock alone wakes every waiter at each release and lets any of them win, so
// with many contending processes some wait very long while every release
// costs each waiter a wake-up. The queue is a priority-inheritance futex in a
// small shared file beside the lock file ("<name>.lockstate"): the kernel
// queues its waiters in order and hands the futex to the first of them at a
// release, waking that one only. A holder takes the queue first and the
// flock after it; the flock is then met by one waiter at a time, and it
// still excludes a process that takes the flock alone (an earlier version of
// the library, or one that cannot use the queue).
//
// The flock is what excludes; the queue only orders. Whatever state the
// shared file is in (damaged, foreign, unreadable, held for ever by another
// account, rewritten all the while), a locker never needs it: it falls back
// to the flock alone, as before the queue existed, and loses only the order.
// In particular a waiter whose turn has not come within a slice tries the
// flock when nobody released the mutex through the queue during the slice;
// getting it then means that nobody holds the mutex and the queue did not
// move, and the process stops using that queue for a while. Every release
// of a holder in turn counts itself in the shared file, so a flock found
// free between one holder and the next (the next in turn has yet to take
// it) is left to that one and gives no queue up, whatever the futex holds.
// The first slice is short, so a misbehaving queue costs each process
// little; a waiter that has seen the queue move waits long slices, so that
// in a long, moving queue it leaves the kernel's queue (and rejoins at its
// end) once, and rarely twice.
//
// The futex is driven by the system calls themselves, not by pthread's
// process-shared mutex: pthread asserts (ends the process) on futex values it
// did not write, and any account may write this file. For the same reason
// this process never touches the mapped page itself: any account may also
// truncate the file, and a load or store of a page beyond the file's end
// raises SIGBUS. The kernel's futex calls on the page fail with EFAULT
// instead; the word is read and written with pread and pwrite on a
// descriptor kept open for the queue (they share the page cache with the
// mapping, find the end of the file, and no security policy refuses them),
// and the header is read the same way before the file is mapped.
//
// A lock descriptor belongs to the process that opened it: a child made by
// fork closes the inherited ones in its fork handler (closing never unlocks
// a flock that the parent's descriptor still holds), so a child that lives
// on after its parent is killed keeps no lock; and a handle used in another
// process than its opener's neither locks nor unlocks.
#include "os.h"
#include "folder_access.h"
#include "os_faults.h"
#include "posix_support.h"
#include "store_folder_access.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarn {
namespace os {

using namespace posix;

// ---- the lock file, the primitive beneath the named mutex ----------------------

int openLockFile(const std::string& path)
{
    if (path.empty()) return -1;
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
        if (created) detail::recordMode(FILE_CREATED, path, 0666);
        struct stat info {};
        if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
            closeHandle(handle);
            return -1;
        }
        // The umask narrowed the creation mode; every account must be able
        // to open the file. A file with another name too (a hard link
        // planted at the lock file's name, or a second name given to it) may
        // be any file of the machine: it is locked, since its flock excludes
        // whoever opens the name, but opening it to every account is not
        // ours to do.
        if ((info.st_mode & 07777) != 0666 && (created || (info.st_nlink == 1 && info.st_uid == ::geteuid())))
            ::fchmod(handle, 0666);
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

bool lockFileHolder(const std::string& path, unsigned long& pid, std::string& account)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return false;
    // "1: FLOCK  ADVISORY  WRITE 5009 08:01:1234567 0 EOF"; a waiter's line has "->" after the number.
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), locks)) {
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        unsigned long holder = 0, major = 0, minor = 0, inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %lu %lx:%lx:%lu", kind, mode, access, &holder, &major, &minor,
                        &inode) != 7)
            continue;
        found = std::strcmp(kind, "FLOCK") == 0 && holder != 0 && major == ::major(info.st_dev) &&
                minor == ::minor(info.st_dev) && inode == static_cast<unsigned long>(info.st_ino);
        if (found) pid = holder;
    }
    std::fclose(locks);
    if (!found) return false;
    struct stat process {};
    const std::string folder = "/proc/" + std::to_string(pid);
    account = ::stat(folder.c_str(), &process) == 0 ? accountNameOf(process.st_uid) : std::string();
    return true;
}

// ---- the named mutex -----------------------------------------------------------

namespace {

const std::uint32_t kStateMagic = 0x51434354;   // "TCCQ"
const std::uint32_t kStateVersion = 1;
// One page: the size every process expects, and checks, before mapping.
const std::size_t kStateFileSize = 4096;
// How long a waiter stays in the queue before it first looks at the flock
// itself, the slice it waits at least once it has seen the queue move, and
// the longest a slice grows to.
const long long kFirstSliceMs = 50;
const long long kMovingSliceMs = 4000;
const long long kLongestSliceMs = 32000;
// Queues one process keeps mapped at a time; beyond them (each used by an
// open handle) a process uses the flock alone.
const int kMaxQueues = 16;

// The shared file's layout. Only `releases` and `turn` change after the file is made.
struct SharedState {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    // Counted up by every release of a holder that had its turn, so that a
    // waiter tells a queue that moves from one that does not, whatever the
    // futex holds. Files made by earlier versions hold 0 here, which their
    // processes never change.
    std::uint32_t releases;
    // The PID namespace of the processes that use the futex: it holds the
    // holder's thread id, which means another thread in another namespace.
    std::uint64_t pidNamespaceDevice;
    std::uint64_t pidNamespaceInode;
    // The futex: 0 when free, else the holder's thread id and the kernel's bits.
    alignas(8) std::uint32_t turn;
};

static_assert(sizeof(SharedState) <= kStateFileSize, "the state fits its file");

struct NamedMutex;

// A lock file's queue as this process maps it. Kept while the state file
// is the one its name gives; once it is not, it is dropped (no handle takes
// it any more) and unmapped when its last handle is closed.
struct Queue {
    bool inUse = false;
    bool dropped = false;
    int users = 0;                  // open handles that use it
    dev_t device = 0;               // the lock file's identity
    ino_t inode = 0;
    SharedState* state = nullptr;   // null: this lock file has no usable queue here
    int stateFile = -1;             // the mapped file, for pread and pwrite of the word
    // Seen not moving for a slice while nobody held the mutex: until this
    // steady-clock time (in nanoseconds) the process uses the flock alone.
    long long wedgedUntil = 0;
};

struct QueueTable {
    std::mutex mutex;
    Queue queues[kMaxQueues];
    // The open handles of the process, so that a forked child can close their descriptors.
    NamedMutex* handles = nullptr;
};

// What a handle of openNamedMutex points to.
struct NamedMutex {
    int lockFile = -1;
    pid_t opener = 0;
    Queue* queue = nullptr;
    bool holdsTurn = false;
    // The slice a wait on this handle starts with: the last one of a timed
    // wait that ended without the mutex, so that a caller waiting in turns
    // of timed locks (the clean-up timer) keeps the slices it reached.
    long long sliceMs = 0;
    NamedMutex* previous = nullptr;
    NamedMutex* next = nullptr;
};


std::string withSeparator(const std::string& folder)
{
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

bool pidNamespace(std::uint64_t& device, std::uint64_t& inode)
{
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0) return false;
    device = static_cast<std::uint64_t>(info.st_dev);
    inode = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

#if !defined(FUTEX_LOCK_PI2)
#define FUTEX_LOCK_PI2 13
#endif

long futex(std::uint32_t* word, int operation, const struct timespec* timeout)
{
    return ::syscall(SYS_futex, word, operation, 0, timeout, nullptr, 0);
}

std::uint32_t threadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

const off_t kTurnOffset = static_cast<off_t>(offsetof(SharedState, turn));
const off_t kReleasesOffset = static_cast<off_t>(offsetof(SharedState, releases));

// A word of the shared file, read from the file (see the top); 0 when it cannot be read.
std::uint32_t loadWord(const Queue* queue, off_t offset)
{
    std::uint32_t value = 0;
    ssize_t got;
    do {
        got = ::pread(queue->stateFile, &value, sizeof(value), offset);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof(value)) ? value : 0;
}

// Sets the futex's value the same way. Not atomic against another
// process's futex call: used only where the value names no holder (see the
// callers), and a race costs at most the order, since the flock excludes.
void storeTurn(const Queue* queue, std::uint32_t value)
{
    ssize_t put;
    do {
        put = ::pwrite(queue->stateFile, &value, sizeof(value), kTurnOffset);
    } while (put < 0 && errno == EINTR);
}

// Counts one release up. The kernel adds to the word in place (a futex
// operation that wakes nobody): like every futex call it fails with EFAULT
// beyond the file's end instead of raising SIGBUS, and unlike a pwrite it
// does not change the file's times at every release.
void countRelease(Queue* queue)
{
    std::uint32_t* word = &queue->state->releases;
    ::syscall(SYS_futex, word, FUTEX_WAKE_OP, 0, static_cast<unsigned long>(0), word,
              FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0));
}

std::uint32_t loadTurn(const Queue* queue) { return loadWord(queue, kTurnOffset); }
std::uint32_t releasesOf(const Queue* queue) { return loadWord(queue, kReleasesOffset); }

// The count of releases and the futex's value, in one read; 0 for what cannot be read.
void loadBoth(const Queue* queue, std::uint32_t& releases, std::uint32_t& turn)
{
    static_assert(offsetof(SharedState, turn) > offsetof(SharedState, releases), "releases comes first");
    const std::size_t span = offsetof(SharedState, turn) + sizeof(std::uint32_t) - offsetof(SharedState, releases);
    unsigned char bytes[span] = {};
    ssize_t got;
    do {
        got = ::pread(queue->stateFile, bytes, span, kReleasesOffset);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(span)) std::memset(bytes, 0, span);
    std::memcpy(&releases, bytes, sizeof(releases));
    std::memcpy(&turn, bytes + (offsetof(SharedState, turn) - offsetof(SharedState, releases)), sizeof(turn));
}

// Whether the mapped file is one this library made for this namespace.
bool validState(const SharedState* state, std::uint64_t device, std::uint64_t inode)
{
    return state->magic == kStateMagic && state->version == kStateVersion && state->size == kStateFileSize &&
           state->pidNamespaceDevice == device && state->pidNamespaceInode == inode;
}

// Maps an open state file after checking what it is: a regular file of the
// expected size with this one name, whose header (read, not mapped) is one
// this library made for this namespace. Null when it is anything else.
SharedState* mapState(int handle, std::uint64_t device, std::uint64_t inode)
{
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        static_cast<std::uint64_t>(info.st_size) != kStateFileSize)
        return nullptr;
    SharedState header {};
    ssize_t got;
    do {
        got = ::pread(handle, &header, sizeof(header), 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(header)) || !validState(&header, device, inode)) return nullptr;
    void* mapped = ::mmap(nullptr, kStateFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (mapped == MAP_FAILED) return nullptr;
    return static_cast<SharedState*>(mapped);
}

// Puts a fully written state file at `path` unless one is there already: it
// is written as a nameless file and then linked, so that no process ever
// maps a half-made one. Its mode is the lock file's, every account's.
void createState(const std::string& folder, const std::string& path, std::uint64_t device, std::uint64_t inode)
{
    // Under a file-size limit below the page the write would raise SIGXFSZ,
    // which ends the process: such a process goes without the queue.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kStateFileSize)
        return;
    int handle = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (handle < 0) return;
    SharedState initial {};
    initial.magic = kStateMagic;
    initial.version = kStateVersion;
    initial.size = kStateFileSize;
    initial.pidNamespaceDevice = device;
    initial.pidNamespaceInode = inode;
    char page[kStateFileSize] = {};
    std::memcpy(page, &initial, sizeof(initial));
    std::size_t written = 0;
    while (written < sizeof(page)) {
        ssize_t got = ::write(handle, page + written, sizeof(page) - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        written += static_cast<std::size_t>(got);
    }
    if (written == sizeof(page) && ::fchmod(handle, 0666) == 0) {
        // Made without allocating: nothing may throw while the handle is open.
        char self[32];
        std::snprintf(self, sizeof(self), "/proc/self/fd/%d", handle);
        // Fails when another process linked its file first: that one is used,
        // and whatever else stops the link leaves the flock alone in charge.
        const bool linked = ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        static_cast<void>(linked);
    }
    ::close(handle);
}

// Opens, making it when missing, and maps the state file at `path` into
// `queue`, keeping its descriptor. Leaves the queue without a state when
// there is no usable one: it cannot be made or opened for writing (another
// account's file without access), or it is not what this library makes
// (another size, another magic or version, damaged, of another PID namespace).
void openState(const std::string& folder, const std::string& path, Queue& queue)
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!pidNamespace(device, inode)) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int handle = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (handle >= 0) {
            queue.state = mapState(handle, device, inode);
            if (queue.state)
                queue.stateFile = handle;
            else
                ::close(handle);
            return;
        }
        if (errno != ENOENT) return;
        createState(folder, path, device, inode);
    }
}

// Whether the queue's state file is still the one at `path`: it has a name
// and that name gives it. A queue without a state is looked for again at
// each open: a file may have been made or mended since.
bool stillCurrent(const Queue& queue, const std::string& path)
{
    if (!queue.state) return false;
    struct stat kept {};
    struct stat named {};
    if (::fstat(queue.stateFile, &kept) != 0 || kept.st_nlink == 0) return false;
    if (::lstat(path.c_str(), &named) != 0) return false;
    return named.st_dev == kept.st_dev && named.st_ino == kept.st_ino;
}

// Frees a queue slot (the table's mutex held, no handle using it).
void releaseQueue(Queue& queue)
{
    if (queue.state) ::munmap(queue.state, kStateFileSize);
    if (queue.stateFile >= 0) ::close(queue.stateFile);
    queue = Queue();
}

void lockTableForFork();
void unlockTableAfterFork();
void closeInheritedLockFiles();

// The process's one table, made at the first use and never destroyed. Its
// mutex is held while a lock file is opened and listed; a fork takes it
// after the outer locks (the cascade library's in-process lock, under which
// a host opens and closes the mutex) and before the utility library's other
// locks, which an open takes under it (the test build's record of file
// operations).
QueueTable& queueTable()
{
    static QueueTable* table = [] {
        QueueTable* made = new QueueTable();
        atForkBetween(lockTableForFork, unlockTableAfterFork, closeInheritedLockFiles);
        return made;
    }();
    return *table;
}

void lockTableForFork() { queueTable().mutex.lock(); }
void unlockTableAfterFork() { queueTable().mutex.unlock(); }

// The queue of the lock file open at lockFile, with one more user; mapped
// on first use in the process, and again when the state file at its name is
// another than the mapped one (a folder made anew may give a new lock file
// the identity of a removed one). Null when every queue of the table is in use or the lock
// file cannot be examined. The table's mutex is held. Allocates nothing,
// so that nothing throws while the lock file is open.
Queue* queueFor(QueueTable& table, const std::string& folder, const std::string& path, int lockFile)
{
    struct stat info {};
    if (::fstat(lockFile, &info) != 0) return nullptr;
    Queue* slot = nullptr;
    for (Queue& queue : table.queues) {
        if (!queue.inUse) {
            if (!slot) slot = &queue;
            continue;
        }
        if (queue.dropped || queue.device != info.st_dev || queue.inode != info.st_ino) continue;
        if (stillCurrent(queue, path)) {
            ++queue.users;
            return &queue;
        }
        queue.dropped = true;
        if (queue.users == 0) {
            releaseQueue(queue);
            if (!slot) slot = &queue;
        }
    }
    // A full table gives up a queue that no handle uses (it is mapped again
    // when its lock file is next opened), so that the stores a process
    // used once and left keep no others from their queues.
    for (Queue& queue : table.queues) {
        if (slot) break;
        if (queue.users == 0) {
            releaseQueue(queue);
            slot = &queue;
        }
    }
    if (!slot) return nullptr;
    slot->inUse = true;
    slot->device = info.st_dev;
    slot->inode = info.st_ino;
    slot->users = 1;
    openState(folder, path, *slot);
    return slot;
}

// How long a process leaves a wedged queue alone before it tries it again.
const long long kWedgedPauseNs = 60LL * 1000 * 1000 * 1000;

long long steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool usable(Queue* queue)
{
    if (!queue || !queue->state) return false;
    const long long until = __atomic_load_n(&queue->wedgedUntil, __ATOMIC_RELAXED);
    return until == 0 || steadyNanoseconds() >= until;
}

// Called holding the flock after a slice in which the turn did not come and
// nobody released the mutex: nobody holds it, yet the queue did not move.
// This process keeps off the queue for a while, and when the value is the
// one it was when the slice began, no holder is behind it: it is freed for
// those who come next.
void markWedged(Queue* queue, std::uint32_t before)
{
    __atomic_store_n(&queue->wedgedUntil, steadyNanoseconds() + kWedgedPauseNs, __ATOMIC_RELAXED);
    if (before != 0 && loadTurn(queue) == before) storeTurn(queue, 0);
}

enum TurnResult {
    TURN_TAKEN,      // this thread holds the queue
    TURN_TIMED_OUT,  // the slice ended first
    TURN_UNUSABLE    // the queue cannot be used for this wait: the flock alone
};

// Whether the kernel has the futex's lock with a monotonic deadline (5.14
// on); until a call says it has not, it is assumed.
std::atomic<bool> gMonotonicLock{true};

// A deadline `milliseconds` from now on the given clock.
struct timespec deadlineIn(clockid_t clock, long long milliseconds)
{
    struct timespec now {};
    ::clock_gettime(clock, &now);
    long long nanoseconds = static_cast<long long>(now.tv_nsec) + (milliseconds % 1000) * 1000000LL;
    now.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000LL);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    return now;
}

// Waits for the futex up to waitMs (0: tries once). The deadline is on the
// monotonic clock where the kernel allows it, so that a wall clock set back
// stretches no wait; older kernels take only the real-time clock.
long lockFutex(std::uint32_t* word, long long waitMs)
{
    if (waitMs <= 0) return futex(word, FUTEX_TRYLOCK_PI, nullptr);
    if (gMonotonicLock.load(std::memory_order_relaxed)) {
        const struct timespec until = deadlineIn(CLOCK_MONOTONIC, waitMs);
        const long result = futex(word, FUTEX_LOCK_PI2, &until);
        if (result == 0 || errno != ENOSYS) return result;
        gMonotonicLock.store(false, std::memory_order_relaxed);
    }
    const struct timespec until = deadlineIn(CLOCK_REALTIME, waitMs);
    return futex(word, FUTEX_LOCK_PI, &until);
}

// Takes the futex, waiting in the kernel's queue up to waitMs (0: try
// once). The kernel does the whole of it, the uncontended case too: see the top.
TurnResult takeTurn(Queue* queue, long long waitMs)
{
    SharedState* state = queue->state;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (lockFutex(&state->turn, waitMs) == 0) return TURN_TAKEN;
        switch (errno) {
        case ETIMEDOUT:
            return TURN_TIMED_OUT;
        case EAGAIN:
            // A try finds the futex held (EWOULDBLOCK); a wait saw its value change.
            if (waitMs <= 0) return TURN_TIMED_OUT;
            continue;
        case EINTR:
            continue;
        case ESRCH: {
            // The value names no thread of ours: its holder ended without the
            // kernel's clean-up, or the value is not one a holder wrote. The
            // flock tells whether the mutex is really held; the futex is ours.
            const std::uint32_t seen = loadTurn(queue);
            if ((seen & FUTEX_TID_MASK) == 0) continue;
            storeTurn(queue, threadId());
            return TURN_TAKEN;
        }
        default:
            // EDEADLK (this thread holds it through another handle), EINVAL (a
            // value the kernel refuses), EFAULT (the file was cut short).
            return TURN_UNUSABLE;
        }
    }
    return TURN_UNUSABLE;
}

// Hands the futex to the first waiter, or frees it. A value another account
// overwrote is refused (EPERM) and left as it is.
void giveTurn(SharedState* state) { futex(&state->turn, FUTEX_UNLOCK_PI, nullptr); }

// Milliseconds left until the steady-clock deadline (nanoseconds), not below 0.
int millisecondsLeft(long long deadline)
{
    const long long left = (deadline - steadyNanoseconds()) / 1000000;
    if (left <= 0) return 0;
    return left < 0x7fffffff ? static_cast<int>(left) : 0x7fffffff;
}

// How long a waiter that found the flock free after a counted release
// watches for the next in turn to take it, and how often it looks.
const long long kHandOverWatchNs = 10LL * 1000 * 1000;
const std::chrono::microseconds kHandOverLook(250);

// Called holding the flock, found free at a slice's end after releases were
// counted during the slice: lets it go and watches, for a moment, whether
// somebody takes it. True when somebody did (the flock is not held on
// return): the queue hands over. False, with the flock held again, when it
// stayed free throughout: whoever moved the count holds no lock, and the
// queue does not move.
bool someoneTakesTheFlock(int handle)
{
    const long long until = steadyNanoseconds() + kHandOverWatchNs;
    for (;;) {
        unlockFile(handle);
        std::this_thread::sleep_for(kHandOverLook);
        if (!lockFile(handle, 0)) return true;
        if (steadyNanoseconds() >= until) return false;
    }
}

// Waits for the queue's turn up to timeoutMs (-1: without limit) and takes
// the flock after it. True when the mutex is held, with or without the turn.
bool lockInTurn(NamedMutex& mutex, int timeoutMs)
{
    Queue* queue = mutex.queue;
    const long long deadline = timeoutMs < 0 ? 0 : steadyNanoseconds() + timeoutMs * 1000000LL;
    long long sliceMs = mutex.sliceMs > 0 ? mutex.sliceMs : kFirstSliceMs;
    mutex.sliceMs = 0;
    for (;;) {
        long long waitMs = 0;
        if (timeoutMs != 0) {
            waitMs = sliceMs;
            if (timeoutMs > 0 && millisecondsLeft(deadline) < waitMs) waitMs = millisecondsLeft(deadline);
        }
        // A free turn is taken at once, without reading the file.
        TurnResult turn = takeTurn(queue, 0);
        std::uint32_t before = 0;
        std::uint32_t releasesBefore = 0;
        if (turn == TURN_TIMED_OUT && waitMs > 0) {
            loadBoth(queue, releasesBefore, before);
            turn = takeTurn(queue, waitMs);
        }
        if (turn == TURN_UNUSABLE) return lockFile(mutex.lockFile, timeoutMs < 0 ? -1 : millisecondsLeft(deadline));
        if (turn == TURN_TAKEN) {
            if (lockFile(mutex.lockFile, timeoutMs < 0 ? -1 : millisecondsLeft(deadline))) {
                mutex.holdsTurn = true;
                return true;
            }
            // Not kept while the flock is missed: the next in turn would wait for nobody.
            giveTurn(queue->state);
            return false;
        }
        // Our turn has not come within the slice. A free flock, when nobody
        // released through the queue during the slice, means that nobody
        // holds the mutex and the queue is not moving (a holder takes the
        // flock right after its turn): the flock is kept and the queue given
        // up. When a holder in turn released meanwhile, the free flock is
        // one between that holder and the next in turn, who is about to take
        // it: it is let go at once, and the queue waited in again, in long
        // slices that keep this waiter's place. (A release is counted while
        // its flock is still held, so a flock had after it always sees the
        // count.) A try (no wait) takes a free flock as it is.
        // The count is in a file any account may write, so a count that
        // moved is believed only when somebody then takes the flock, as the
        // next in turn does within moments of a real hand-over.
        bool moved;
        if (lockFile(mutex.lockFile, 0)) {
            if (waitMs == 0) return true;
            moved = releasesOf(queue) != releasesBefore;
            if (!moved || !someoneTakesTheFlock(mutex.lockFile)) {
                markWedged(queue, before);
                return true;
            }
        } else {
            moved = waitMs > 0 && releasesOf(queue) != releasesBefore;
        }
        // Longer each time (a holder that holds long, a queue longer than a
        // slice), so that every waiter's turn comes.
        const long long longer = sliceMs * 2 < kLongestSliceMs ? sliceMs * 2 : kLongestSliceMs;
        sliceMs = moved && longer < kMovingSliceMs ? kMovingSliceMs : longer;
        if (timeoutMs >= 0 && millisecondsLeft(deadline) == 0) {
            if (timeoutMs > 0) mutex.sliceMs = sliceMs;
            return false;
        }
    }
}

// A forked child's handler: closes the descriptors of the handles it
// inherited (the parent's locks stay the parent's), leaves the handles
// locking nothing, and unlocks the table. The fork's prepare held the
// table's mutex, so the list is whole, and the child runs one thread.
void closeInheritedLockFiles()
{
    QueueTable& table = queueTable();
    for (NamedMutex* mutex = table.handles; mutex; mutex = mutex->next) {
        if (mutex->lockFile >= 0) ::close(mutex->lockFile);
        mutex->lockFile = -1;
        mutex->holdsTurn = false;
    }
    // Locked by the forking thread, whose copy this thread is; a plain mutex
    // is unlocked without asking who holds it.
    table.mutex.unlock();
}

// Whether the handle may lock and unlock here: only in the process that opened it.
bool ownedHere(const NamedMutex& mutex) { return mutex.lockFile >= 0 && mutex.opener == ::getpid(); }

} // namespace

Handle openNamedMutex(const std::string& lockFolder, const std::string& name)
{
    if (name.empty() || lockFolder.empty()) return NO_HANDLE;
    if (!isFolder(lockFolder) && makeFolderChain(lockFolder, STORE_FOLDER_MODE) != OK) return NO_HANDLE;
    const std::string folder = withSeparator(lockFolder);
    const std::string lockPath = folder + name + ".lock";
    const std::string statePath = folder + name + ".lockstate";
    NamedMutex* mutex = new (std::nothrow) NamedMutex();
    if (!mutex) return NO_HANDLE;
    QueueTable& table = queueTable();
    // Opened and listed under the table's mutex, which a fork's prepare
    // takes: no child inherits a lock descriptor that is not listed.
    std::lock_guard<std::mutex> guard(table.mutex);
    mutex->lockFile = openLockFile(lockPath);
    if (mutex->lockFile < 0) {
        delete mutex;
        return NO_HANDLE;
    }
    mutex->opener = ::getpid();
    mutex->queue = queueFor(table, folder, statePath, mutex->lockFile);
    mutex->next = table.handles;
    if (table.handles) table.handles->previous = mutex;
    table.handles = mutex;
    return reinterpret_cast<Handle>(mutex);
}

// A lock file is seen by every process of the machine that reaches the folder.
bool isMachineWideMutex(Handle handle) { return handle != NO_HANDLE; }

bool lockNamedMutex(Handle handle, int timeoutMs)
{
    if (handle == NO_HANDLE) return false;
    NamedMutex& mutex = *reinterpret_cast<NamedMutex*>(handle);
    if (!ownedHere(mutex)) return false;
    if (!usable(mutex.queue)) return lockFile(mutex.lockFile, timeoutMs);
    return lockInTurn(mutex, timeoutMs);
}

void unlockNamedMutex(Handle handle)
{
    if (handle == NO_HANDLE) return;
    NamedMutex& mutex = *reinterpret_cast<NamedMutex*>(handle);
    // Another process's holder: neither its flock nor its turn is released here.
    if (!ownedHere(mutex)) return;
    if (mutex.holdsTurn) countRelease(mutex.queue);
    // The flock first: the next in turn then finds it free.
    unlockFile(mutex.lockFile);
    if (mutex.holdsTurn) giveTurn(mutex.queue->state);
    mutex.holdsTurn = false;
}

bool namedMutexOpenedHere(Handle handle)
{
    return handle != NO_HANDLE && ownedHere(*reinterpret_cast<NamedMutex*>(handle));
}

void closeNamedMutex(Handle handle)
{
    if (handle == NO_HANDLE) return;
    NamedMutex* mutex = reinterpret_cast<NamedMutex*>(handle);
    if (mutex->holdsTurn) unlockNamedMutex(handle);
    QueueTable& table = queueTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    if (mutex->previous)
        mutex->previous->next = mutex->next;
    else
        table.handles = mutex->next;
    if (mutex->next) mutex->next->previous = mutex->previous;
    // In another process the descriptor is that process's copy (or already
    // closed by its fork handler): closing it releases nothing of the opener's.
    closeLockFile(mutex->lockFile);
    if (Queue* queue = mutex->queue) {
        if (--queue->users == 0 && queue->dropped) releaseQueue(*queue);
    }
    delete mutex;
}

} // namespace os
} // namespace tarn

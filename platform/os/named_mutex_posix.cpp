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
// account), a locker never needs it: it falls back to the flock alone, as
// before the queue existed, and loses only the order. In particular a waiter
// whose turn has not come within a slice tries the flock; getting it means
// that nobody holds the mutex and the queue is wedged, and the process stops
// using that queue.
//
// The futex is driven by the system calls themselves, not by pthread's
// process-shared mutex: pthread asserts (ends the process) on futex values it
// did not write, and any account may write this file. For the same reason
// this process never touches the mapped page itself: any account may also
// truncate the file, and a load or store of a page beyond the file's end
// raises SIGBUS. The kernel's futex calls and process_vm_readv/writev on the
// page fail with EFAULT instead, and the header is checked through read()
// before the file is mapped.
#include "os.h"

#include "process_wide.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarn {
namespace os {

namespace {

const std::uint32_t kStateMagic = 0x51434354;   // "TCCQ"
const std::uint32_t kStateVersion = 1;
// One page: the size every process expects, and checks, before mapping.
const std::size_t kStateFileSize = 4096;
// How long a waiter stays in the queue before it looks at the flock itself.
const int kSliceMs = 1000;
// Lock files of distinct identity whose queues one process maps; beyond
// them a process uses the flock alone.
const int kMaxQueues = 16;

// The shared file's layout. Only `turn` changes after the file is made.
struct SharedState {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t reserved;
    // The PID namespace of the processes that use the futex: it holds the
    // holder's thread id, which means another thread in another namespace.
    std::uint64_t pidNamespaceDevice;
    std::uint64_t pidNamespaceInode;
    // The futex: 0 when free, else the holder's thread id and the kernel's bits.
    alignas(8) std::uint32_t turn;
};

static_assert(sizeof(SharedState) <= kStateFileSize, "the state fits its file");

// A lock file's queue as this process maps it, kept for the process's life.
struct Queue {
    dev_t device = 0;
    ino_t inode = 0;
    SharedState* state = nullptr;   // null: this lock file has no usable queue here
    // Seen held by nobody for a whole slice: until this steady-clock time (in
    // nanoseconds) the process uses the flock alone.
    long long wedgedUntil = 0;
};

struct QueueTable {
    std::mutex mutex;
    Queue queues[kMaxQueues];
    int count = 0;
};

// What a handle of openNamedMutex points to.
struct NamedMutex {
    int lockFile = -1;
    Queue* queue = nullptr;
    bool holdsTurn = false;
};

// The folder mode when the mutex creates the lock folder (the store's folder): the store's own.
const int kLockFolderMode = 0770;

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

long futex(std::uint32_t* word, int operation, const struct timespec* timeout)
{
    return ::syscall(SYS_futex, word, operation, 0, timeout, nullptr, 0);
}

std::uint32_t threadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The futex's value, read without touching the page (see the top); 0 when it cannot be read.
std::uint32_t loadTurn(SharedState* state)
{
    std::uint32_t value = 0;
    struct iovec local = {&value, sizeof(value)};
    struct iovec remote = {&state->turn, sizeof(value)};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(value))) return 0;
    return value;
}

// Sets the futex's value the same way. Not atomic against another process's
// futex call: used only where the value names no holder (see the callers),
// and a race costs at most the order, since the flock excludes.
void storeTurn(SharedState* state, std::uint32_t value)
{
    struct iovec local = {&value, sizeof(value)};
    struct iovec remote = {&state->turn, sizeof(value)};
    ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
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
        const std::string self = "/proc/self/fd/" + std::to_string(handle);
        // Fails when another process linked its file first: that one is used,
        // and whatever else stops the link leaves the flock alone in charge.
        const bool linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        static_cast<void>(linked);
    }
    ::close(handle);
}

// Opens, making it when missing, and maps the state file beside the lock
// file. Null when there is no usable one: it cannot be made or opened for
// writing (another account's file without access), or it is not what this
// library makes (another size, another magic or version, damaged, of
// another PID namespace).
SharedState* openState(const std::string& folder, const std::string& name)
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!pidNamespace(device, inode)) return nullptr;
    const std::string path = folder + name + ".lockstate";
    for (int attempt = 0; attempt < 2; ++attempt) {
        int handle = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (handle >= 0) {
            SharedState* state = mapState(handle, device, inode);
            ::close(handle);
            return state;
        }
        if (errno != ENOENT) return nullptr;
        createState(folder, path, device, inode);
    }
    return nullptr;
}

// The queue of the lock file open at lockFile, mapped on first use in the
// process. Null when the table is full or the lock file cannot be examined.
Queue* queueFor(const std::string& folder, const std::string& name, int lockFile)
{
    struct stat info {};
    if (::fstat(lockFile, &info) != 0) return nullptr;
    QueueTable& table = ProcessWide<QueueTable>::get();
    std::lock_guard<std::mutex> guard(table.mutex);
    for (int i = 0; i < table.count; ++i) {
        Queue& queue = table.queues[i];
        if (queue.device == info.st_dev && queue.inode == info.st_ino) return &queue;
    }
    if (table.count == kMaxQueues) return nullptr;
    Queue& queue = table.queues[table.count];
    queue.device = info.st_dev;
    queue.inode = info.st_ino;
    queue.state = openState(folder, name);
    ++table.count;
    return &queue;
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

// Called holding the flock, after the futex kept the value `stuck` for a
// whole slice: no holder is behind that value, so the futex is freed for
// the processes that come next, and this one keeps off it for a while.
void markWedged(Queue* queue, std::uint32_t stuck)
{
    __atomic_store_n(&queue->wedgedUntil, steadyNanoseconds() + kWedgedPauseNs, __ATOMIC_RELAXED);
    if (loadTurn(queue->state) == stuck) storeTurn(queue->state, 0);
}

enum TurnResult {
    TURN_TAKEN,      // this thread holds the queue
    TURN_TIMED_OUT,  // the slice ended first
    TURN_UNUSABLE    // the queue cannot be used for this wait: the flock alone
};

// Takes the futex, waiting in the kernel's queue until `until` (null: try
// once). The kernel does the whole of it, the uncontended case too: see the top.
TurnResult takeTurn(SharedState* state, const struct timespec* until)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (futex(&state->turn, until ? FUTEX_LOCK_PI : FUTEX_TRYLOCK_PI, until) == 0) return TURN_TAKEN;
        switch (errno) {
        case ETIMEDOUT:
            return TURN_TIMED_OUT;
        case EAGAIN:
            // A try finds the futex held (EWOULDBLOCK); a wait saw its value change.
            if (!until) return TURN_TIMED_OUT;
            continue;
        case EINTR:
            continue;
        case ESRCH: {
            // The value names no thread of ours: its holder ended without the
            // kernel's clean-up, or the value is not one a holder wrote. The
            // flock tells whether the mutex is really held; the futex is ours.
            const std::uint32_t seen = loadTurn(state);
            if ((seen & FUTEX_TID_MASK) == 0) continue;
            storeTurn(state, threadId());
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

struct timespec realTimeIn(long long milliseconds)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long nanoseconds = static_cast<long long>(now.tv_nsec) + (milliseconds % 1000) * 1000000LL;
    now.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000LL);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    return now;
}

// Waits for the queue's turn up to timeoutMs (-1: without limit) and takes
// the flock after it. True when the mutex is held, with or without the turn.
bool lockInTurn(NamedMutex& mutex, int timeoutMs)
{
    typedef std::chrono::steady_clock Clock;
    SharedState* state = mutex.queue->state;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        long long remainingMs = 0;
        if (timeoutMs != 0) {
            remainingMs = timeoutMs < 0 ? kSliceMs
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (remainingMs < 0) remainingMs = 0;
        }
        const long long sliceMs = remainingMs < kSliceMs ? remainingMs : kSliceMs;
        const std::uint32_t before = loadTurn(state);
        struct timespec until = realTimeIn(sliceMs);
        const TurnResult turn = takeTurn(state, sliceMs > 0 ? &until : nullptr);
        if (turn == TURN_UNUSABLE) return lockFile(mutex.lockFile, timeoutMs);
        if (turn == TURN_TAKEN) {
            int flockMs = -1;
            if (timeoutMs >= 0) {
                const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                flockMs = left > 0 ? static_cast<int>(left) : 0;
            }
            if (lockFile(mutex.lockFile, flockMs)) {
                mutex.holdsTurn = true;
                return true;
            }
            giveTurn(state);
            return false;
        }
        // Our turn has not come within the slice. If the flock is free nobody
        // holds the mutex (a holder takes the flock right after its turn):
        // take it. A queue that stayed held by one and the same value all the
        // while is not moving at all, and is given up.
        if (lockFile(mutex.lockFile, 0)) {
            if (sliceMs > 0 && loadTurn(state) == before && before != 0) markWedged(mutex.queue, before);
            return true;
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    }
}

} // namespace

Handle openNamedMutex(const std::string& lockFolder, const std::string& name)
{
    if (name.empty() || lockFolder.empty()) return NO_HANDLE;
    if (!isFolder(lockFolder) && makeFolderChain(lockFolder, kLockFolderMode) != OK) return NO_HANDLE;
    const std::string folder = withSeparator(lockFolder);
    NamedMutex* mutex = new (std::nothrow) NamedMutex();
    if (!mutex) return NO_HANDLE;
    mutex->lockFile = openLockFile(folder + name + ".lock");
    if (mutex->lockFile < 0) {
        delete mutex;
        return NO_HANDLE;
    }
    mutex->queue = queueFor(folder, name, mutex->lockFile);
    return reinterpret_cast<Handle>(mutex);
}

// A lock file is seen by every process of the machine that reaches the folder.
bool isMachineWideMutex(Handle handle) { return handle != NO_HANDLE; }

bool lockNamedMutex(Handle handle, int timeoutMs)
{
    if (handle == NO_HANDLE) return false;
    NamedMutex& mutex = *reinterpret_cast<NamedMutex*>(handle);
    if (!usable(mutex.queue)) return lockFile(mutex.lockFile, timeoutMs);
    return lockInTurn(mutex, timeoutMs);
}

void unlockNamedMutex(Handle handle)
{
    if (handle == NO_HANDLE) return;
    NamedMutex& mutex = *reinterpret_cast<NamedMutex*>(handle);
    // The flock first: the next in turn then finds it free.
    unlockFile(mutex.lockFile);
    if (mutex.holdsTurn) giveTurn(mutex.queue->state);
    mutex.holdsTurn = false;
}

void closeNamedMutex(Handle handle)
{
    if (handle == NO_HANDLE) return;
    NamedMutex* mutex = reinterpret_cast<NamedMutex*>(handle);
    if (mutex->holdsTurn) unlockNamedMutex(handle);
    closeLockFile(mutex->lockFile);
    delete mutex;
}

} // namespace os
} // namespace tarn

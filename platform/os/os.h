// The OS layer: everything the utility library and the cascade library take
// from the operating system. os_posix.cpp implements it on Linux and
// os_windows.cpp on Windows, with a file per mechanism and OS beside them
// where one is large (the named mutex, folder access). What only the admin
// tool and the tests take from the OS (child processes, the terminal, the
// folder watch, interrupts) is the console library's (platform/console/),
// which no shipped library carries. The test builds add a fault seam to the
// file operations (os_seam.h), which the shipped library does not have. No
// other file of the libraries or the tool includes an OS header.
//
// Paths are UTF-8 text; on Windows they reach the OS in their UTF-16 form,
// and both '/' and '\\' separate their parts. Functions that can fail return
// an Error: 0 for success, otherwise one of the portable codes below (each OS
// file translates its error numbers in one place).
#pragma once

#include "../tarnutil/tarnutil_export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {
namespace os {

// An OS handle (a file descriptor on POSIX, a HANDLE on Windows); NO_HANDLE
// when there is none.
typedef std::intptr_t Handle;
const Handle NO_HANDLE = -1;

enum Error {
    OK = 0,
    NOT_FOUND,        // no such file or folder
    ALREADY_EXISTS,   // exclusive creation found something at the name
    ACCESS_DENIED,    // permissions forbid it
    NO_SPACE,         // disk full or quota or file-size limit reached
    IS_LINK,          // a link stands where a regular file was required
    TOO_LARGE,        // a read would exceed the caller's bound
    IO_ERROR,         // any other failure
                      // (Windows: a sharing or lock violation still there after the retries,
                      //  see below, is ACCESS_DENIED)
    INJECTED          // a fault switched on through the test seam (os_seam.h)
};

// ---- processes and accounts ----------------------------------------------

TARNUTIL_API unsigned long currentProcessId();

// Whether the process with this id still runs. Ended (a zombie too) gives
// false; a process that exists but belongs to another account gives true. Ids
// that are not positive, or beyond the OS's range, give false and are never
// passed to the OS (0 and negatives address process groups).
TARNUTIL_API bool isProcessAlive(long long pid);

// Fills buffer (capacity `size` UTF-16 units, terminator included) with the
// account name of the calling thread and sets size to the units written with
// the terminator (Windows: GetUserNameW). An account without an entry in the
// user database gets its numeric id as decimal text (POSIX). False, with the
// buffer untouched, when the name does not fit (size is then set to the units
// needed, where the OS tells it) or cannot be had.
TARNUTIL_API bool accountName(char16_t* buffer, unsigned long* size);
// The same for the account's unique id form (Windows: GetUserNameExW with
// NameUniqueId, which only domain accounts have). POSIX has no such name:
// false.
TARNUTIL_API bool accountUniqueId(char16_t* buffer, unsigned long* size);

// ---- files and folders -----------------------------------------------------
//
// On Windows every open of an existing file shares reading, writing and
// deleting with other processes, so that a replacement never fails because
// another process reads. The errors that antivirus and indexers cause for a
// moment (a sharing or lock violation, access denied on a file just closed)
// are retried on the opens, the replacement and the deletion: up to 10 more
// times, waiting 25 ms longer each time, before they are reported.
//
// On Windows, a folder that is a reparse point (a junction, a mount point, a
// symbolic link to a folder) is refused with IS_LINK where a file in it would
// be read, created, replaced or deleted, where it would be listed, and on the
// way makeFolderChain makes: the store's files are never reached through
// one, so that a folder put in the place of the store folder or of a folder
// above it cannot send a privileged process's writes and deletions
// elsewhere. Every folder from the machine's data folder down to the
// folder concerned is checked (for a folder elsewhere, that folder itself),
// each on the handle it was opened by as the entry itself, and held open
// against renaming and removal. The folders of the latest operation's
// folder stay held after it, for the process: the next operation in the
// same folder checks nothing again. They are checked anew for another
// folder (whose chain then takes their place), after
// releaseCheckedFolders, and when the system reports a folder of the held
// chain gone (a program outside the system's sharing rules removed it).
// A folder that refuses the traverse right is checked at every operation.
// While a process holds them, no account can remove or rename those
// folders.

// Lets go of the folders held for the latest operation's folder (see
// above), so that they can be removed or renamed; the next operation
// checks its folder's chain again. Called when the store's folder is named
// anew (TarnUtil::setTarnFileLocation). POSIX: nothing is held; nothing to do.
TARNUTIL_API void releaseCheckedFolders();

// The preferred separator of path parts: '/' on POSIX, '\\' on Windows.
TARNUTIL_API char pathSeparator();
// Whether c separates path parts ('/' everywhere, '\\' too on Windows).
TARNUTIL_API bool isPathSeparator(char c);
// The machine's folder for the data of all its users, ending in a separator:
// /var/lib/ on POSIX, the ProgramData folder on Windows (asked once per process).
TARNUTIL_API std::string machineDataFolder();
// The cascade store's folder when nothing moves it: tarn/cascade/ in the
// machine's data folder, ending in a separator.
std::string defaultStoreFolder();

TARNUTIL_API bool pathExists(const std::string& path);          // anything at the path, links not followed
TARNUTIL_API bool isFolder(const std::string& path);              // a folder, or a link to one
// Creates the folder chain with the mode (before the umask). OK when it exists
// afterwards; ALREADY_EXISTS when something other than a folder stands in the
// chain. Windows has no modes: each folder this call makes gets, as it is
// made, a protected access list (nothing inherited from above) in which the
// system and the administrators have all rights and an OWNER RIGHTS entry
// leaves its owner no more than the store needs (not the right to change
// the list). The folder the path names gets the store folder's grant to
// every account and to its owner (list it, add a file, delete an entry: the
// store file's replacement and deletion; not delete the folder itself, make
// folders in it or change its access list), and entries through which the
// files made in it get read, write and delete for every account. A folder
// made above it lets every account list it and pass through it (its owner
// may also make a folder in it). A folder that cannot be made with its list
// is reported, and the folders this call made are removed again where the
// caller may delete them. Every folder below the machine's data folder on
// the way (the path's own last folder, when it lies elsewhere) is refused
// with IS_LINK when it is a reparse point, as for the operations above.
TARNUTIL_API Error makeFolderChain(const std::string& path, int mode);
// Windows: gives each folder of the path's chain that makeFolderChain checks
// (every folder below the machine's data folder down to the path; for a
// folder elsewhere, that folder itself) the owner and the protected access
// list makeFolderChain gives the folders it makes: the store folder's list
// to the path's own folder, a folder above's to the others, and as owner
// the owner the calling process gives what it makes (the administrators,
// for an administrator). A folder that has them already is left as it is.
// The folders changed go into `changed`, those the caller may not change
// (only an administrator may change another account's folder) into
// `refused`, each ending in a separator; a folder that is not there is
// skipped. A reparse point in the chain is refused with IS_LINK, and nothing
// at or below it is changed. POSIX: nothing to do, OK (modes are shared by
// the admin tool's prepare-store).
TARNUTIL_API Error giveFolderChainStoreAccess(const std::string& path, std::vector<std::string>& changed,
                                              std::vector<std::string>& refused);
// Gives an existing folder that this process's account owns the bits of
// `mode` it lacks (POSIX), keeping the bits it has (set-group-id among
// them), through a handle opened without following a link, and makes the
// change durable. A folder of another account, or one with all the bits,
// is left as it is (OK). IO_ERROR when something other than a folder is
// at the name. The caller decides which folder is its own to mend: makeFolderChain
// never changes a folder it finds. Windows: nothing to do (OK).
TARNUTIL_API Error repairFolderMode(const std::string& folder, int mode);
// Deletes a file or a link (never the link's target).
TARNUTIL_API Error removeFile(const std::string& path);
// What a read learnt of the file it read, from the handle it read through
// (so of the very file whose bytes it gave, not of whatever has the name a
// moment later).
struct FileFacts {
    std::uint64_t size = 0;           // its size in bytes when it was opened
    long long modifiedSeconds = 0;    // its last modification, in whole seconds since 1970
};
// Reads a whole regular file into content, opened as the entry itself: a
// link at the path (a symbolic link; Windows: any reparse point) is never
// followed and gives IS_LINK, and the open never makes a terminal the
// caller's controlling terminal (POSIX: O_NOCTTY). Refuses with TOO_LARGE a
// file of more than maxBytes bytes, without reading it; anything but a
// regular file (a folder, a device, a pipe) gives IO_ERROR without waiting.
// On failure content is left as it was. (Fault seam: FAULT_READ.)
TARNUTIL_API Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content);
// The same, and on success `facts` tells the size and time of the file read
// (left as they were on failure, but where the file was opened and was too
// large: then its size and time are given with TOO_LARGE).
TARNUTIL_API Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content,
                                 FileFacts& facts);
// Size of the regular file at the path, the entry itself (a link there is
// not followed: false); false when there is none.
TARNUTIL_API bool fileSize(const std::string& path, std::uint64_t& size);
// Whether every user of the machine may read, write and delete the file as
// grantEveryoneAccess (below) grants it (POSIX: mode bits 0666 all set;
// Windows: the group of all users is allowed those rights). False when it
// cannot be read.
TARNUTIL_API bool everyoneHasAccess(const std::string& path);
// The file's permission bits (POSIX mode & 07777); -1 when it cannot be read.
// Windows has no such bits: -1.
TARNUTIL_API int filePermissions(const std::string& path);

// A file being written for an atomic replacement.
struct TempFile {
    Handle handle = NO_HANDLE;
    std::string path;
};

// Creates a new file in `folder` (which ends in a separator) with a name that
// starts with `prefix` and is unique, exclusively: a file or link already at
// the name is never opened or followed. A unique name is the prefix, the
// calling process's id in decimal, "-" and random letters and digits. The
// file is open for writing, readable and writable by its owner only (Windows:
// made with the grant of grantEveryoneAccess already, in the same call). It
// is held by its writer from before it has its name until commitTempFile
// renames it or closeFile closes it, so that removeTempFileIfLeft never
// removes it meanwhile: POSIX: an exclusive flock on its open file (the file
// is made unnamed, locked and then linked at its name; where the file system
// has no unnamed files, it is named and locked under the folder's own flock,
// which the sweep takes too; a file system that keeps no locks gives none,
// and its files are then never swept); Windows: its handle, which shares no
// deletion. On failure `file` is left as it was.
TARNUTIL_API Error createTempFile(const std::string& folder, const std::string& prefix, TempFile& file);
// Writes all of data, continuing after partial writes and interruptions. A
// full disk, an exhausted quota and the process's file-size limit give
// NO_SPACE; the file-size limit never raises a signal that ends the process.
TARNUTIL_API Error writeAll(TempFile& file, const void* data, std::size_t length);
TARNUTIL_API Error syncFile(TempFile& file);
// Gives the file the access list that lets every user of the machine read,
// write and delete it (POSIX: mode 0666, regardless of the umask; Windows:
// createTempFile gave it already, in the same call: nothing more to do).
TARNUTIL_API Error grantEveryoneAccess(TempFile& file);
// Closes the handle (set to NO_HANDLE); the path is kept so that the caller can remove the file.
TARNUTIL_API void closeFile(TempFile& file);
// Replaces `target` by the file at `source` atomically: a reader sees the old
// file or the new one, never a mix. A link at `target` is replaced, not
// followed. (Windows: MoveFileExW, replacing and writing through.)
TARNUTIL_API Error replaceFile(const std::string& source, const std::string& target);
// Replaces `target` by the temporary file atomically, as replaceFile does,
// and closes it, also on failure (the path is kept, so that the caller can
// remove the file). POSIX: renamed while still open and locked, so that no
// sweep can take it before it has its final name; Windows: closed first, as
// a file open without shared deletion cannot be renamed.
TARNUTIL_API Error commitTempFile(TempFile& file, const std::string& target);
// Removes the temporary file at `path` (made by createTempFile, named with
// the writer's process id `writerProcessId`) when no writer holds it any
// more: a writer that ended, or that failed and closed it. True when it was
// removed; false when it is held, is gone or anything else stands in the way
// (nothing is reported). POSIX: a regular file only when this call can open
// and lock it, and only while it still has that name; anything else at the
// name but a folder (a link, never its target; a FIFO) is removed, as no
// writer makes or holds one. The id is not consulted, as the writers of
// another PID namespace have ids that mean nothing here. A file of
// another account that was never granted to every account cannot be opened
// and is left for its own account or root. Windows: only when no process
// with that id runs, and the writer's open handle refuses the deletion in
// any case; tried once, without the retries of removeFile.
TARNUTIL_API bool removeTempFileIfLeft(const std::string& path, long long writerProcessId);
// Makes the folder's entries (a rename into it) durable. (Windows: the
// replacement already wrote through; nothing more to do.)
TARNUTIL_API Error syncFolder(const std::string& folder);
// The names of the folder's entries, "." and ".." left out, in no particular
// order. On failure `names` is left as it was.
TARNUTIL_API Error listFolder(const std::string& folder, std::vector<std::string>& names);
// The time of the regular file's last modification, the entry itself at the
// path (a link there is not followed: false), in whole seconds since 1970;
// false when there is no such file to ask.
TARNUTIL_API bool fileModifiedTime(const std::string& path, long long& seconds);
// What tells one version of a file from another without reading it: the
// entry itself (a link is not followed), its file's identity, size and time
// of last modification.
struct FileIdentity {
    bool present = false;              // false: nothing at the name, or it cannot be asked
    unsigned long long device = 0;     // POSIX: st_dev; Windows: the volume's serial number
    unsigned long long file = 0;       // POSIX: st_ino; Windows: the file index
    unsigned long long size = 0;
    long long modifiedSeconds = 0;     // whole seconds since 1970
    bool operator==(const FileIdentity& other) const
    {
        return present == other.present && device == other.device && file == other.file && size == other.size &&
               modifiedSeconds == other.modifiedSeconds;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
// The identity of what stands at `path` now; `present` false when nothing does.
TARNUTIL_API FileIdentity fileIdentity(const std::string& path);
// Lets every account read the file, and only its owner write it (POSIX: mode
// 0644; Windows: createTempFile gave it the grant of grantEveryoneAccess,
// which includes reading: nothing more to do). For files that other
// programs read, made with createTempFile.
TARNUTIL_API Error allowEveryoneToRead(TempFile& file);

// ---- the named mutex's primitive ---------------------------------------------

// Opens, creating it when needed, the machine-wide mutex of that name (ASCII
// letters, digits, '-', '_' and '.'; the caller checks). NO_HANDLE on failure.
//   POSIX: the lock file "<lockFolder><name>.lock" (openLockFile below),
//   locked with flock; each handle is its own holder, so two handles exclude
//   each other also within one thread. In front of the flock stands a queue
//   (named_mutex_posix.cpp): a priority-inheritance futex in the shared file
//   "<lockFolder><name>.lockstate", made on first use and mapped once per
//   process and lock file, which hands the mutex to the waiters in the order
//   they came, waking one at each release. The flock alone excludes, so a
//   process that takes only the flock (an earlier version of the library) is
//   still excluded, and a queue file that is damaged, foreign, of another
//   PID namespace or not writable costs the order, never the exclusion.
//   Windows: the kernel mutex "Global\\<name>", with an access list that lets
//   every account wait on and release it, or the logon session's "<name>"
//   when the global one cannot be had (isMachineWideMutex tells). Kernel names are one namespace for
//   the machine, while a lock file belongs to its folder: for a lockFolder
//   other than defaultStoreFolder(), "-" and a digest of the folder's
//   identity follow the name: its final path as Windows resolves it, so
//   that every spelling of one folder meets one mutex. A moved store thus
//   has a mutex of its own, as on POSIX, and the default store's keeps the
//   plain name that other programs open too, however its folder is spelled.
//   A missing lockFolder is made first (makeFolderChain), as on POSIX, so
//   that the mutex opened before the first save is the one opened after it;
//   NO_HANDLE when it cannot be made. Each folder's name is worked out once
//   per process, by the folder's full path: a relative lockFolder is taken
//   from the working directory of each open, as a lock file's path is on
//   POSIX. A kernel mutex is owned by a thread and recursive for it: a
//   second handle locked by the thread that holds the first does not wait.
//   Callers rely on neither behaviour within one thread.
TARNUTIL_API Handle openNamedMutex(const std::string& lockFolder, const std::string& name);
// Waits up to timeoutMs (-1: without limit, 0: try once) for the mutex. True
// when held. (POSIX: a waiter whose turn has not come within a slice takes
// the flock if it is free and nobody released the mutex in turn during the
// slice, and keeps off that queue for a minute, so that a queue nobody
// moves costs each process one slice; a free flock found after a release in
// turn is left to the next in turn. The first slice lasts 50 ms, the next
// ones at least 4 s once the queue was seen to move, else twice as long
// each time, up to 32 s; the queue's waits end on the monotonic clock where
// the kernel allows it.) A
// mutex whose holder died without releasing it is held by the caller
// (Windows reports it abandoned): the store it guards is whole, as every
// save replaces the file atomically. POSIX: false at once in a process
// other than the one that opened the handle (a child made by fork).
TARNUTIL_API bool lockNamedMutex(Handle mutex, int timeoutMs);
// Releases the mutex; on Windows only the thread that locked it can. POSIX:
// nothing in a process other than the one that opened the handle: a forked
// child's release leaves the parent's lock and its turn in the queue alone.
TARNUTIL_API void unlockNamedMutex(Handle mutex);
// Closes the handle (a held mutex is released with it). POSIX: a handle
// inherited by a forked child is the parent's: its descriptor was closed in
// the child at the fork (the child keeps no lock alive), and closing the
// handle there only frees it.
TARNUTIL_API void closeNamedMutex(Handle mutex);
// Whether the handle was opened by this process (POSIX: false in a forked
// child for the handles it inherited; Windows: every open handle). False for NO_HANDLE.
bool namedMutexOpenedHere(Handle mutex);
// Whether the opened mutex excludes the processes of every logon session of
// the machine: on POSIX always (one lock file); on Windows for the kernel
// mutex "Global\\<name>", but not for the session's own "<name>", which
// openNamedMutex opens when the global one exists and cannot be opened
// (another kind of object holds the name, or its access list refuses this
// account) and which excludes only the processes of this logon session.
// False for NO_HANDLE.
TARNUTIL_API bool isMachineWideMutex(Handle mutex);

#if !defined(_WIN32)
// The POSIX primitive beneath the named mutex.
//
// Opens (creating, mode 0666 regardless of the umask) the lock file; never
// follows a symbolic link at the path, and refuses anything but a regular
// file. A file with another name as well (a second name made for the lock
// file, or a hard link planted at its name) is locked all the same, since
// every process that opens the name meets that one file, but its mode is
// left alone: the file may be any file of the machine. A lock file of
// another account that is not writable is opened for reading, which locks as
// well. Returns a handle >= 0, or -1.
TARNUTIL_API int openLockFile(const std::string& path);
// Exclusive lock on the file: waits up to timeoutMs (-1: without limit, 0: try
// once). True when held. Each handle is its own holder: two handles on one
// file exclude each other, also within one process.
TARNUTIL_API bool lockFile(int handle, int timeoutMs);
TARNUTIL_API void unlockFile(int handle);
TARNUTIL_API void closeLockFile(int handle);
#endif

// Who holds the flock of the lock file at `path`, as the system tells
// (/proc/locks): its process id, and the account that process runs as (its
// name, or the number when the account has none). False when the file is
// missing, nobody holds it, or the system does not say; opens nothing and
// locks nothing. Windows, whose kernel mutex tells no holder: false.
TARNUTIL_API bool lockFileHolder(const std::string& path, unsigned long& pid, std::string& account);

// ---- environment --------------------------------------------------------------

// The value of the environment variable, or empty text when it is not set.
TARNUTIL_API std::string environment(const char* name);
// Sets the environment variable of this process (inherited by the processes
// it starts); an empty value removes it. False when it cannot be set.
TARNUTIL_API bool setEnvironment(const char* name, const std::string& value);

// ---- the library's own lifetime (inside the utility library) ------------------------

// Registers handlers run around fork(): prepare in the forking thread before
// the fork, parent and child after it in the two processes. A component whose
// lock a thread could hold at the moment of a fork uses them to keep the
// child from inheriting the lock held. Windows has no fork: nothing happens.
//
// The prepares take the locks in the lock order, whatever the order in which
// the components were made: first those registered with `outer` (a lock under
// which other components' locks are taken, such as the cascade library's
// in-process lock, whose holder may add a timer or read a setting), the last
// registered first; then the others, the last registered first. parent and
// child run in the opposite order. Otherwise the forking thread could hold an
// inner lock while it waits for the outer one, whose holder waits for that
// inner lock. A registration waits while another thread forks.
TARNUTIL_API void atFork(void (*prepare)(), void (*parent)(), void (*child)(), bool outer = false);
// The named mutex's handlers, of the one table of lock files: its lock is
// taken under the outer components' locks (a host holds the cascade
// library's in-process lock around an open or a close of the mutex) and
// over the inner ones (an open records file operations under it), so its
// prepare runs after every outer prepare and before every inner one,
// whatever the order of registration; parent and child run in the opposite
// order. One registration; a later one replaces it.
void atForkBetween(void (*prepare)(), void (*parent)(), void (*child)());

// Keeps the utility library loaded until the process ends, also when a host
// unloads it: its timer thread runs code of the library. (POSIX: the library
// is linked not to be unloaded; Windows: the DLL is pinned.)
void keepLibraryLoaded();

// True while the process exits after the OS has already ended every other
// thread (Windows: the DLL's exit-time clean-up runs during process
// shutdown). A lock another thread held then stays held for ever and a
// thread waited for never answers, so exit-time code waits for neither.
// Always false on POSIX, where exit-time clean-up runs with every thread still alive.
bool otherThreadsEndedForExit();

// Gives the memory that the C library keeps after it was freed back to the
// OS, where the C library keeps it (glibc: malloc_trim; Windows: the process
// heap is compacted). For after an operation that freed much at once.
TARNUTIL_API void releaseFreedMemory();

} // namespace os
} // namespace tarn

// The OS layer: everything the utility library and the cascade library take
// from the operating system. os_posix.cpp implements it on Linux; a Windows
// file implements it there. No other file includes an OS header.
//
// Paths are UTF-8 text. Functions that can fail return an Error: 0 for
// success, otherwise one of the portable codes below (the one place where OS
// error numbers are translated).
#pragma once

#include "../tarnutil/tarnutil_export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {
namespace os {

enum Error {
    OK = 0,
    NOT_FOUND,        // no such file or folder
    ALREADY_EXISTS,   // exclusive creation found something at the name
    ACCESS_DENIED,    // permissions forbid it
    NO_SPACE,         // disk full or quota or file-size limit reached
    IS_LINK,          // a link stands where a regular file was required
    TOO_LARGE,        // a read would exceed the caller's bound
    IO_ERROR,         // any other failure
    INJECTED          // a fault switched on by a test (see FaultStep)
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
// the terminator. An account without an entry in the user database gets its
// numeric id as decimal text. False, with the buffer untouched, when the name
// does not fit (size is then set to the units needed) or cannot be had.
TARNUTIL_API bool accountName(char16_t* buffer, unsigned long* size);

// ---- files and folders -----------------------------------------------------

TARNUTIL_API bool pathExists(const std::string& path);          // anything at the path, links not followed
TARNUTIL_API bool isFolder(const std::string& path);              // a folder, or a link to one
// Creates the folder chain with the mode (before the umask). OK when it exists
// afterwards; ALREADY_EXISTS when something other than a folder stands in the chain.
TARNUTIL_API Error makeFolderChain(const std::string& path, int mode);
// Deletes a file or a link (never the link's target).
TARNUTIL_API Error removeFile(const std::string& path);
// Reads a whole regular file (links followed) into content. Refuses with
// TOO_LARGE a file of more than maxBytes bytes, without reading it; anything
// but a regular file (a folder, a device, a pipe) gives IO_ERROR without
// waiting. On failure content is left as it was.
TARNUTIL_API Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content);
// Size of the regular file, links followed; false when there is none.
TARNUTIL_API bool fileSize(const std::string& path, std::uint64_t& size);
// Gives the file the access list that lets every user of the machine read,
// write and delete it (POSIX: mode 0666, regardless of the umask).
TARNUTIL_API Error grantEveryoneAccess(const std::string& path);
// The file's permission bits (POSIX mode & 07777); -1 when it cannot be read.
TARNUTIL_API int filePermissions(const std::string& path);

// A file being written for an atomic replacement.
struct TempFile {
    int handle = -1;
    std::string path;
};

// Creates a new file in `folder` (which ends in a separator) with a name that
// starts with `prefix` and is unique, exclusively: a file or link already at
// the name is never opened or followed. A unique name is the prefix, the
// calling process's id in decimal, "-" and random letters and digits, so that
// a file left by a writer that died can be told from one being written. The
// file is open for writing, readable and writable by its owner only. On
// failure `file` is left as it was.
TARNUTIL_API Error createTempFile(const std::string& folder, const std::string& prefix, TempFile& file);
// Writes all of data, continuing after partial writes and interruptions. A
// full disk, an exhausted quota and the process's file-size limit give
// NO_SPACE; the file-size limit never raises a signal that ends the process.
TARNUTIL_API Error writeAll(TempFile& file, const void* data, std::size_t length);
TARNUTIL_API Error syncFile(TempFile& file);
TARNUTIL_API Error grantEveryoneAccess(TempFile& file);
// Closes the handle (set to -1); the path is kept so that the caller can remove the file.
TARNUTIL_API void closeFile(TempFile& file);
// Replaces `target` by the file at `source` atomically: a reader sees the old
// file or the new one, never a mix. A link at `target` is replaced, not followed.
TARNUTIL_API Error replaceFile(const std::string& source, const std::string& target);
// Makes the folder's entries (a rename into it) durable.
TARNUTIL_API Error syncFolder(const std::string& folder);
// The names of the folder's entries, "." and ".." left out, in no particular
// order. On failure `names` is left as it was.
TARNUTIL_API Error listFolder(const std::string& folder, std::vector<std::string>& names);

// ---- the named mutex's primitive ---------------------------------------------

// Opens (creating, mode 0666 regardless of the umask) the lock file; never
// follows a link at the path, and refuses anything but a regular file with
// that one name (a hard link planted there may be any file). A lock file of
// another account that is not writable is opened for reading, which locks as
// well. Returns a handle >= 0, or -1.
TARNUTIL_API int openLockFile(const std::string& path);
// Exclusive lock on the file: waits up to timeoutMs (-1: without limit, 0: try
// once). True when held. Each handle is its own holder: two handles on one
// file exclude each other, also within one process.
TARNUTIL_API bool lockFile(int handle, int timeoutMs);
TARNUTIL_API void unlockFile(int handle);
TARNUTIL_API void closeLockFile(int handle);

// ---- environment --------------------------------------------------------------

// The value of the environment variable, or empty text when it is not set.
TARNUTIL_API std::string environment(const char* name);

// ---- the fault seam for tests ---------------------------------------------------

// The steps of writing a file for an atomic replacement.
enum FaultStep { FAULT_CREATE = 0, FAULT_WRITE, FAULT_SYNC, FAULT_RENAME, FAULT_SYNC_FOLDER, FAULT_STEP_COUNT };

// Makes the next `count` calls of that step fail with `error` (INJECTED when
// OK is given), as a real OS failure would: no data of a failed write reaches
// the file. count 0 switches the step's fault off.
TARNUTIL_API void injectFault(FaultStep step, int count, Error error = INJECTED);
// Switches every fault off and drops the names queued by queueTempFileSuffixes.
TARNUTIL_API void clearFaults();

// Makes the next createTempFile attempts, in any thread, try the names prefix +
// suffix in this order before unique ones, so that a test can plant a file or
// a link at the name that will be tried.
TARNUTIL_API void queueTempFileSuffixes(const std::vector<std::string>& suffixes);

// ---- process forks (inside the utility library) -----------------------------------

// Registers handlers run around fork(): prepare in the forking thread before
// the fork, parent and child after it in the two processes. A component whose
// lock a thread could hold at the moment of a fork uses them to keep the
// child from inheriting the lock held.
void atFork(void (*prepare)(), void (*parent)(), void (*child)());

} // namespace os
} // namespace tarn

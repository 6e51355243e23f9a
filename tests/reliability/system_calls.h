// The calls that change the file system, taken where the test process makes
// them (POSIX). The program that links system_calls.cpp defines open,
// write, fsync, rename, mkdir, unlink and the rest of that family itself;
// the dynamic linker binds every call of the libraries it loads (the OS
// layer among them) to these definitions first, which note the call and
// pass it on to the C library. So a call that the OS layer skips, or makes
// on another descriptor than it should, is missing from what is noted, what
// the layer says of itself notwithstanding. Nothing of it is in a library:
// only the test programs that link the file have it.
#pragma once

#include <string>
#include <vector>

namespace tarn {
namespace test {
namespace calls {

// One call that succeeded, in the order in which the calls returned (every
// thread's).
struct Call {
    // The function, under the name the process called it by ("open",
    // "openat", "write", "fsync", "renameat2", ...); "link" also for an
    // unnamed file (O_TMPFILE) that gets its name, which is noted as that
    // file's creation followed by what was done to it while it had no name;
    // "other-mkdir" for the folder that another party made (makeFolderFirst).
    std::string name;
    // The descriptor the call was given, or the one it returned (open), or
    // the one an unnamed file was linked through; -1 for none.
    int descriptor = -1;
    // Absolute paths: what the call named, or what its descriptor names at
    // the time of the call (its current name; for a file made unnamed, the
    // name it was linked to, as renamed since).
    std::string path;
    std::string target;    // rename and link: the new name
    std::string data;      // write: the bytes
    int mode = -1;         // a creation: the entry's mode as made; a mode change: the mode given
    int owner = -1;        // a creation: the entry's owner
    bool created = false;  // open: the call made the file; mkdir: always
    bool folder = false;   // the entry is a folder (fsync, fchmod, unlinkat, a creation)
};

// Starts noting, in every thread, with nothing noted.
void start();
// What was noted since the start or the last take; noting goes on.
std::vector<Call> take();
// Stops noting; what was noted since the last take.
std::vector<Call> stop();

// The other party of a race: right before the next call of this process
// that would put an entry at `path` (an absolute path: a mkdir of it, a
// rename onto it), makes a folder there with the mode as another process
// would, without syncing anything, and notes it as "other-mkdir". Once.
void makeFolderFirst(const std::string& path, int mode);
// True when the folder at the path is the very one makeFolderFirst made (its
// inode), not one put in its place.
bool isTheOtherPartysFolder(const std::string& path);

// While on, a rename that is asked not to replace (renameat2 with
// RENAME_NOREPLACE) fails with EINVAL, as on a file system that cannot do it.
void refuseRenamesWithoutReplacing(bool on);

// The path in the form of the calls: absolute, '/' between parts, none
// doubled, no "." part, none at the end.
std::string absolutePath(const std::string& path);

} // namespace calls
} // namespace test
} // namespace tarn

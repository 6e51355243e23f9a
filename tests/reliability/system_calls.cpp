// The interposed calls (system_calls.h). Each definition below replaces the
// C library's function of that name for the whole test process; it calls
// the C library's own (found with dlsym(RTLD_NEXT), which also finds a
// sanitizer's interceptor first) and, while noting is on, notes the call
// once it has succeeded. Noting reads nothing the caller passed beyond what
// the call itself reads, and keeps errno as the call left it.
#if defined(_FORTIFY_SOURCE)
#undef _FORTIFY_SOURCE
#endif
#include "system_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarn {
namespace test {
namespace calls {

namespace {

// What was done to a file that has no name yet (O_TMPFILE), by its inode:
// noted once the file is linked to a name, as if it had been made there.
struct UnnamedFile {
    // Stays -1 until noteOpen fills it from the new file's own attributes, so it holds the mode
    // after the umask, not the one asked for.
    int mode = -1;
    int owner = -1;
    // Calls held back in the order they were made, still without a path; noteLink fills the path
    // in and moves them to the noted calls.
    std::vector<Call> done;
};

// The state shared by all threads. `mutex` guards everything but the two atomics, and it is not
// recursive, so code that holds it must not call note().
struct Noted {
    std::mutex mutex;
    // Read without the lock by every call, so that a call costs nothing
    // more while no test notes.
    std::atomic<bool> on{false};
    // Filled by note() and noteLink, emptied by start(), take() and stop().
    std::vector<Call> calls;
    // Keyed by device and inode together, because an inode number is unique only within one file
    // system.
    std::map<std::pair<dev_t, ino_t>, UnnamedFile> unnamed;
    // The names of the files that were made unnamed: the kernel goes on
    // giving such a descriptor's file as "/folder/#<inode> (deleted)".
    std::map<std::pair<dev_t, ino_t>, std::string> linkedNames;
    // Empty means that nothing is armed. Otherwise it is a normalised path, compared as text with
    // the paths that pathAt gives.
    std::string armedFolder;
    int armedMode = 0;
    // Device and inode of the folder that otherPartyFirst made. Neither start() nor stop() resets
    // it, so a test can still ask about the folder after it has stopped noting.
    std::pair<dev_t, ino_t> otherPartysFolder{0, 0};
    std::atomic<bool> refuseNoReplace{false};
};

// Never destroyed: calls are made from exit-time clean-up too.
Noted& noted()
{
    // The language runs this initialisation once even when several threads make their first call
    // together.
    static Noted* state = new Noted();
    return *state;
}

// A cheap first look, without the lock. A call that passes it just as stop() runs is still turned
// away, because note() looks at `on` again under the mutex.
bool noting() { return noted().on.load(std::memory_order_relaxed); }

// Keeps errno as the interposed call left it while the noting runs.
class KeptErrno {
public:
    // Declare it ahead of the strings and Call objects of its scope: it is then destroyed after
    // them, so what their destructors do to errno is undone as well.
    KeptErrno() : mSaved(errno) {}
    ~KeptErrno() { errno = mSaved; }

private:
    int mSaved;
};

// Looks up the definition of `name` that comes after this one in the dynamic linker's search
// order. A plain call by name from here would end in the interposed function again. Without a
// definition to pass on to, the process ends, since the caller's request could not be carried out.
template <typename Function>
Function next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "system_calls: no %s to pass the call on to\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// Declares `real`, with the exact type of the C library's declaration. The static makes the lookup
// happen once per function that uses the macro, at its first call. As the name is fixed, a scope
// can use the macro once.
#define TARN_NEXT(name) static const auto real = next<decltype(&::name)>(#name)

// Puts a path into one textual form, so that paths can be compared as strings: "/a//./b/" splits
// into "", "a", "", ".", "b", "" and gives "/a/b". It works on the text alone: ".." parts stay and
// symbolic links are not resolved. A relative path would come out with a leading '/', so callers
// put the base in front first.
std::string normalised(const std::string& path)
{
    std::string out;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".") out += "/" + part;
        // Steps over the slash. After the last part `end` is the size, so `at` becomes one more
        // than that and the loop ends.
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

// Asks the kernel for the current name of an open descriptor through its link in /proc, so a file
// renamed since it was opened gives its new name. Empty when the link cannot be read.
std::string descriptorPath(int descriptor)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char buffer[4096];
    const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    // readlink puts no terminating zero, so the length it returned has to bound the string.
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The absolute path a call names: `path` relative to the folder of `folder`
// (a descriptor, or AT_FDCWD for the working directory).
std::string pathAt(int folder, const char* path)
{
    if (!path) return std::string();
    // An absolute path makes the *at calls ignore their folder descriptor, so it is ignored here
    // too.
    if (path[0] == '/') return normalised(path);
    std::string base;
    if (folder == AT_FDCWD) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer)) base = buffer;
    } else {
        base = descriptorPath(folder);
    }
    // With a folder descriptor open on "/tmp/s", the path "./a" becomes "/tmp/s/./a" and then
    // "/tmp/s/a".
    return normalised(base + "/" + path);
}

// Appends a finished call to the list. It takes the mutex itself, which is why otherPartyFirst,
// noteRename and noteOnDescriptor close their own locked blocks before they get here.
void note(Call call)
{
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.on.load(std::memory_order_relaxed)) state.calls.push_back(std::move(call));
}

// Notes a call on a descriptor: on its file by name, or kept with the
// unnamed file it is done to until that file gets a name.
void noteOnDescriptor(Call call, int descriptor)
{
    // fstat may change errno; the interposed functions that come here hold a KeptErrno around the
    // call.
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return;
    // A pipe, a socket, a terminal: nothing of the file system.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return;
    call.descriptor = descriptor;
    call.folder = S_ISDIR(info.st_mode);
    // No link left means a file made with O_TMPFILE and not linked yet, or one unlinked while
    // still open. Only the first kind has a record in `unnamed`; a call on the second is dropped,
    // as it no longer changes anything reachable by name.
    if (info.st_nlink == 0 && !call.folder) {
        Noted& state = noted();
        std::lock_guard<std::mutex> guard(state.mutex);
        const auto found = state.unnamed.find(std::make_pair(info.st_dev, info.st_ino));
        if (found != state.unnamed.end()) found->second.done.push_back(std::move(call));
        return;
    }
    call.path = descriptorPath(descriptor);
    // A file made unnamed and linked since has a link count again, yet its /proc name may still
    // read "/tmp/s/#123 (deleted)". The inode then leads to the name noteLink or noteRename
    // recorded. A file whose real name ends in this text has no such record and keeps the path as
    // read.
    const std::string deleted = " (deleted)";
    if (call.path.size() > deleted.size() &&
        call.path.compare(call.path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        Noted& state = noted();
        std::lock_guard<std::mutex> guard(state.mutex);
        const auto named = state.linkedNames.find(std::make_pair(info.st_dev, info.st_ino));
        if (named != state.linkedNames.end()) call.path = named->second;
    }
    note(std::move(call));
}

// Before a call that puts an entry at `path`: the other party's folder, when armed for it.
void otherPartyFirst(const std::string& path)
{
    // Called by the mkdir and rename functions just before the real call, so that the real call
    // meets a folder that was not there when the caller last looked.
    Noted& state = noted();
    int mode = 0;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.armedFolder.empty() || state.armedFolder != path) return;
        // Disarmed under the same lock as the comparison, so of several threads heading for this
        // path just one makes the folder. It stays disarmed even if the mkdir below fails.
        state.armedFolder.clear();
        mode = state.armedMode;
    }
    // The C library's own mkdir and chmod are used: the interposed ones would note the calls as if
    // the code under test had made them.
    TARN_NEXT(mkdir);
    static const auto changeMode = next<decltype(&::chmod)>("chmod");
    const KeptErrno kept;
    if (real(path.c_str(), static_cast<mode_t>(mode)) != 0) return;
    // mkdir takes the umask off the mode: 0777 under a umask of 022 gives 0755. The chmod sets the
    // mode that was armed.
    changeMode(path.c_str(), static_cast<mode_t>(mode));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // Remembered by inode, so that isTheOtherPartysFolder can tell this folder from a later
        // one at the same path.
        state.otherPartysFolder = std::make_pair(info.st_dev, info.st_ino);
    }
    Call call;
    call.name = "other-mkdir";
    call.path = path;
    call.mode = static_cast<int>(info.st_mode & 07777);
    call.owner = static_cast<int>(info.st_uid);
    call.created = call.folder = true;
    note(std::move(call));
}

// Shared by the open functions and creat. `existed` has to be found out before the real call,
// since afterwards a file that was just made looks like one that was already there.
void noteOpen(const char* name, int folder, const char* path, int flags, bool existed, int descriptor)
{
    if (descriptor < 0 || !noting()) return;
    const KeptErrno kept;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return;
#if defined(O_TMPFILE)
    // O_TMPFILE contains the bit of O_DIRECTORY on Linux, so the whole mask is compared; testing
    // for any common bit would take the opening of a folder for an unnamed file.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        UnnamedFile file;
        file.mode = static_cast<int>(info.st_mode & 07777);
        file.owner = static_cast<int>(info.st_uid);
        Noted& state = noted();
        std::lock_guard<std::mutex> guard(state.mutex);
        // Assigned rather than inserted: when an inode number is used again, the new file replaces
        // the old record and its held calls. Nothing is added to the noted calls until the file is
        // linked.
        state.unnamed[std::make_pair(info.st_dev, info.st_ino)] = file;
        return;
    }
#endif
    Call call;
    call.name = name;
    call.descriptor = descriptor;
    call.path = pathAt(folder, path);
    call.folder = S_ISDIR(info.st_mode);
    // O_CREAT on a file that was already there creates nothing, so `created` stays false and mode
    // and owner stay -1.
    call.created = (flags & O_CREAT) != 0 && !existed;
    if (call.created) {
        // Read from the file, so the umask is accounted for: 0666 under a umask of 022 is noted as
        // 0644.
        call.mode = static_cast<int>(info.st_mode & 07777);
        call.owner = static_cast<int>(info.st_uid);
    }
    note(std::move(call));
}

// Does not follow a final symbolic link, so a link that leads nowhere still counts as an existing
// entry.
bool exists(int folder, const char* path)
{
    struct stat info {};
    return path && ::fstatat(folder, path, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Reads the optional argument only when the flags say that one was passed; reading an argument
// that is not there is undefined behaviour. The 0 given otherwise is passed on to the real call,
// which ignores it.
int modeArgument(int flags, va_list& arguments)
{
    bool takesMode = (flags & O_CREAT) != 0;
#if defined(O_TMPFILE)
    takesMode = takesMode || (flags & O_TMPFILE) == O_TMPFILE;
#endif
    return takesMode ? va_arg(arguments, int) : 0;
}

// For calls that move or remove a name. It looks at nothing in the file system, so it works when
// the entry is already gone; the caller supplies what it learned before.
void noteEntry(const char* name, const std::string& path, const std::string& target, bool folder)
{
    Call call;
    call.name = name;
    call.path = path;
    call.target = target;
    call.folder = folder;
    note(std::move(call));
}

// The mode is read back from the folder because the umask may have reduced the one asked for. If
// the folder is already gone again, nothing is noted.
void noteMade(const char* name, const std::string& path)
{
    const KeptErrno kept;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    Call call;
    call.name = name;
    call.path = path;
    call.mode = static_cast<int>(info.st_mode & 07777);
    call.owner = static_cast<int>(info.st_uid);
    call.created = call.folder = true;
    note(std::move(call));
}

// `folder` comes from the caller, who had to look before the rename: afterwards there is no entry
// at `from` to ask.
void noteRename(const char* name, int fromFolder, const char* from, int toFolder, const char* to, bool folder)
{
    const KeptErrno kept;
    const std::string target = pathAt(toFolder, to);
    struct stat info {};
    // The moved file now sits at the target. If it was made unnamed, its recorded name moves
    // along, so that a later fsync on its descriptor is noted under the new name and not the one
    // it was first linked to.
    if (::lstat(target.c_str(), &info) == 0) {
        Noted& state = noted();
        std::lock_guard<std::mutex> guard(state.mutex);
        const auto named = state.linkedNames.find(std::make_pair(info.st_dev, info.st_ino));
        if (named != state.linkedNames.end()) named->second = target;
    }
    noteEntry(name, pathAt(fromFolder, from), target, folder);
}

// Looks at the entry itself: a symbolic link to a folder is not a folder here.
bool isFolderAt(int folder, const char* path)
{
    struct stat info {};
    return path && ::fstatat(folder, path, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// A link from a descriptor (AT_EMPTY_PATH, or /proc/self/fd/N) names that
// descriptor's file; -1 for a link from a path.
int linkedDescriptor(int fromFolder, const char* from, int flags)
{
    // With AT_EMPTY_PATH and an empty path, the folder argument is the file's own descriptor. It
    // may also be AT_FDCWD, which is negative and so counts as no descriptor with the callers.
    if ((flags & AT_EMPTY_PATH) != 0 && from && from[0] == 0) return fromFolder;
    const char* const prefix = "/proc/self/fd/";
    // "/proc/self/fd/7" gives 7.
    if (from && std::strncmp(from, prefix, std::strlen(prefix)) == 0) return std::atoi(from + std::strlen(prefix));
    return -1;
}

// A link made: the creation of an unnamed file at its name, with what was
// done to it meanwhile, or a second name for a named one.
void noteLink(int descriptor, const struct stat& before, bool wasUnnamed, int fromFolder, const char* from,
              int toFolder, const char* to)
{
    const KeptErrno kept;
    const std::string target = pathAt(toFolder, to);
    // The file had a name already: `path` is the old name and `target` the new one, and nothing is
    // marked as created.
    if (!wasUnnamed) {
        noteEntry("link", descriptor >= 0 ? descriptorPath(descriptor) : pathAt(fromFolder, from), target, false);
        return;
    }
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    const auto found = state.unnamed.find(std::make_pair(before.st_dev, before.st_ino));
    // Without a record, as for a file opened before start(), there is no creation to note.
    if (found == state.unnamed.end() || !state.on.load(std::memory_order_relaxed)) return;
    Call made;
    made.name = "link";
    made.descriptor = descriptor;
    made.path = target;
    made.mode = found->second.mode;
    made.owner = found->second.owner;
    made.created = true;
    // Pushed directly, as note() would lock the mutex a second time. The creation and the held
    // calls go in under one lock, so no other thread's call comes between them: O_TMPFILE, write,
    // fsync, linkat are noted as link, write, fsync, all at the new name.
    state.calls.push_back(made);
    for (Call& call : found->second.done) {
        call.path = target;
        state.calls.push_back(std::move(call));
    }
    // Has to come before the erase, which ends the life of `found` and its key.
    state.linkedNames[found->first] = target;
    state.unnamed.erase(found);
}

} // namespace

// Leaves the armed folder and the refusal of renames alone, so both may be set before noting
// starts.
void start()
{
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.calls.clear();
    state.unnamed.clear();
    state.linkedNames.clear();
    state.on.store(true);
}

// Calls held for files that are still unnamed are not part of the result; they stay in `unnamed`
// and turn up in a later take() if the file is linked while noting is on.
std::vector<Call> take()
{
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::vector<Call> taken;
    taken.swap(state.calls);
    return taken;
}

std::vector<Call> stop()
{
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    // Switched off under the lock, so a call waiting in note() finds it off and adds nothing to
    // the emptied list.
    state.on.store(false);
    state.unnamed.clear();
    // An armed folder that no call reached is dropped and cannot surprise the next test. The
    // refusal of renames is not touched; whoever switched it on has to switch it off.
    state.armedFolder.clear();
    std::vector<Call> taken;
    taken.swap(state.calls);
    return taken;
}

// Arming again replaces the earlier path and mode. The interposed functions look at it only while
// noting is on.
void makeFolderFirst(const std::string& path, int mode)
{
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.armedFolder = normalised(path);
    state.armedMode = mode;
}

// False for a path that does not exist and for a symbolic link, even one that leads to the folder.
bool isTheOtherPartysFolder(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    Noted& state = noted();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.otherPartysFolder == std::make_pair(info.st_dev, info.st_ino);
}

// Takes effect whether or not anything is being noted.
void refuseRenamesWithoutReplacing(bool on) { noted().refuseNoReplace.store(on); }

std::string absolutePath(const std::string& path) { return pathAt(AT_FDCWD, path.c_str()); }

} // namespace calls
} // namespace test
} // namespace tarn

using namespace tarn::test::calls;

// ---- the interposed functions ------------------------------------------------------------

// Seen by the dynamic linker although the build hides every symbol by default.
#define TARN_INTERPOSED __attribute__((visibility("default")))

extern "C" {

// The pattern of the whole family: find the real function, look at what the call is about to
// change, make the call, then note it if it succeeded.
TARN_INTERPOSED int open(const char* path, int flags, ...)
{
    TARN_NEXT(open);
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    const bool existed = noting() && exists(AT_FDCWD, path);
    const int descriptor = real(path, flags, mode);
    noteOpen("open", AT_FDCWD, path, flags, existed, descriptor);
    return descriptor;
}

// A symbol of its own, which callers built for large files may be bound to instead of open;
// without this definition their calls would go by unseen.
TARN_INTERPOSED int open64(const char* path, int flags, ...)
{
    TARN_NEXT(open64);
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    const bool existed = noting() && exists(AT_FDCWD, path);
    const int descriptor = real(path, flags, mode);
    noteOpen("open64", AT_FDCWD, path, flags, existed, descriptor);
    return descriptor;
}

TARN_INTERPOSED int openat(int folder, const char* path, int flags, ...)
{
    TARN_NEXT(openat);
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    const bool existed = noting() && exists(folder, path);
    const int descriptor = real(folder, path, flags, mode);
    noteOpen("openat", folder, path, flags, existed, descriptor);
    return descriptor;
}

TARN_INTERPOSED int openat64(int folder, const char* path, int flags, ...)
{
    TARN_NEXT(openat64);
    va_list arguments;
    va_start(arguments, flags);
    const int mode = modeArgument(flags, arguments);
    va_end(arguments);
    const bool existed = noting() && exists(folder, path);
    const int descriptor = real(folder, path, flags, mode);
    noteOpen("openat64", folder, path, flags, existed, descriptor);
    return descriptor;
}

// creat takes no flags, so noteOpen is given the ones it stands for; O_CREAT is what lets it
// recognise a new file.
TARN_INTERPOSED int creat(const char* path, mode_t mode)
{
    TARN_NEXT(creat);
    const bool existed = noting() && exists(AT_FDCWD, path);
    const int descriptor = real(path, mode);
    noteOpen("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, existed, descriptor);
    return descriptor;
}

// Notes the bytes that were taken, not those offered: if 60 of 100 are written, 60 are noted, and
// the other 40 appear with the caller's next write. A failed or empty write is not noted.
TARN_INTERPOSED ssize_t write(int descriptor, const void* data, size_t length)
{
    TARN_NEXT(write);
    const ssize_t done = real(descriptor, data, length);
    if (done > 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "write";
        call.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(done));
        noteOnDescriptor(std::move(call), descriptor);
    }
    return done;
}

// A write at an offset: noted with the offset in `target`, which the
// recorder refuses unless it is the file's end.
TARN_INTERPOSED ssize_t pwrite(int descriptor, const void* data, size_t length, off_t offset)
{
    TARN_NEXT(pwrite);
    const ssize_t done = real(descriptor, data, length, offset);
    if (done > 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "pwrite";
        call.target = std::to_string(static_cast<long long>(offset));
        call.data.assign(static_cast<const char*>(data), static_cast<std::size_t>(done));
        noteOnDescriptor(std::move(call), descriptor);
    }
    return done;
}

// The new length goes into `target` as decimal text, as pwrite does with its offset.
TARN_INTERPOSED int ftruncate(int descriptor, off_t length)
{
    TARN_NEXT(ftruncate);
    const int result = real(descriptor, length);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "ftruncate";
        call.target = std::to_string(static_cast<long long>(length));
        noteOnDescriptor(std::move(call), descriptor);
    }
    return result;
}

// Noted for folders as well as files; noteOnDescriptor sets `folder`, which tells the sync of a
// folder from that of a file.
TARN_INTERPOSED int fsync(int descriptor)
{
    TARN_NEXT(fsync);
    const int result = real(descriptor);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "fsync";
        noteOnDescriptor(std::move(call), descriptor);
    }
    return result;
}

TARN_INTERPOSED int fdatasync(int descriptor)
{
    TARN_NEXT(fdatasync);
    const int result = real(descriptor);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "fdatasync";
        noteOnDescriptor(std::move(call), descriptor);
    }
    return result;
}

// The umask does not apply to a mode change, so the mode given is noted, cut to the permission and
// special bits.
TARN_INTERPOSED int fchmod(int descriptor, mode_t mode)
{
    TARN_NEXT(fchmod);
    const int result = real(descriptor, mode);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "fchmod";
        call.mode = static_cast<int>(mode & 07777);
        noteOnDescriptor(std::move(call), descriptor);
    }
    return result;
}

TARN_INTERPOSED int chmod(const char* path, mode_t mode)
{
    TARN_NEXT(chmod);
    const int result = real(path, mode);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "chmod";
        call.path = pathAt(AT_FDCWD, path);
        call.mode = static_cast<int>(mode & 07777);
        call.folder = isFolderAt(AT_FDCWD, path);
        note(std::move(call));
    }
    return result;
}

TARN_INTERPOSED int fchmodat(int folder, const char* path, mode_t mode, int flags)
{
    TARN_NEXT(fchmodat);
    const int result = real(folder, path, mode, flags);
    if (result == 0 && noting()) {
        const KeptErrno kept;
        Call call;
        call.name = "fchmodat";
        call.path = pathAt(folder, path);
        call.mode = static_cast<int>(mode & 07777);
        call.folder = isFolderAt(folder, path);
        note(std::move(call));
    }
    return result;
}

TARN_INTERPOSED int rename(const char* from, const char* to)
{
    TARN_NEXT(rename);
    // Before the look at `from` and the real call, so that the rename itself runs into the other
    // party's folder.
    if (noting()) otherPartyFirst(pathAt(AT_FDCWD, to));
    // Has to be asked now: after the rename `from` names nothing.
    const bool folder = noting() && isFolderAt(AT_FDCWD, from);
    const int result = real(from, to);
    if (result == 0 && noting()) noteRename("rename", AT_FDCWD, from, AT_FDCWD, to, folder);
    return result;
}

TARN_INTERPOSED int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    TARN_NEXT(renameat);
    if (noting()) otherPartyFirst(pathAt(toFolder, to));
    const bool folder = noting() && isFolderAt(fromFolder, from);
    const int result = real(fromFolder, from, toFolder, to);
    if (result == 0 && noting()) noteRename("renameat", fromFolder, from, toFolder, to, folder);
    return result;
}

TARN_INTERPOSED int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    TARN_NEXT(renameat2);
    // Checked ahead of otherPartyFirst, so a refused attempt does not use up the armed folder; it
    // is left for whatever call the code under test falls back on. The refused call is not noted.
    if ((flags & RENAME_NOREPLACE) != 0 && noted().refuseNoReplace.load()) {
        errno = EINVAL;
        return -1;
    }
    if (noting()) otherPartyFirst(pathAt(toFolder, to));
    const bool folder = noting() && isFolderAt(fromFolder, from);
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0 && noting()) noteRename("renameat2", fromFolder, from, toFolder, to, folder);
    return result;
}

TARN_INTERPOSED int mkdir(const char* path, mode_t mode)
{
    TARN_NEXT(mkdir);
    // When the folder is armed for this path, the real mkdir below finds it there and fails with
    // EEXIST, as it would after losing a race.
    if (noting()) otherPartyFirst(pathAt(AT_FDCWD, path));
    const int result = real(path, mode);
    if (result == 0 && noting()) noteMade("mkdir", pathAt(AT_FDCWD, path));
    return result;
}

TARN_INTERPOSED int mkdirat(int folder, const char* path, mode_t mode)
{
    TARN_NEXT(mkdirat);
    if (noting()) otherPartyFirst(pathAt(folder, path));
    const int result = real(folder, path, mode);
    if (result == 0 && noting()) noteMade("mkdirat", pathAt(folder, path));
    return result;
}

TARN_INTERPOSED int unlink(const char* path)
{
    TARN_NEXT(unlink);
    // Worked out before the real call, so that the errno of a failing unlink is the last one set.
    const std::string full = noting() ? pathAt(AT_FDCWD, path) : std::string();
    const int result = real(path);
    if (result == 0 && noting()) noteEntry("unlink", full, std::string(), false);
    return result;
}

TARN_INTERPOSED int unlinkat(int folder, const char* path, int flags)
{
    TARN_NEXT(unlinkat);
    const std::string full = noting() ? pathAt(folder, path) : std::string();
    const int result = real(folder, path, flags);
    // AT_REMOVEDIR makes unlinkat act as rmdir, so the entry was a folder.
    if (result == 0 && noting()) noteEntry("unlinkat", full, std::string(), (flags & AT_REMOVEDIR) != 0);
    return result;
}

TARN_INTERPOSED int rmdir(const char* path)
{
    TARN_NEXT(rmdir);
    const std::string full = noting() ? pathAt(AT_FDCWD, path) : std::string();
    const int result = real(path);
    if (result == 0 && noting()) noteEntry("rmdir", full, std::string(), true);
    return result;
}

TARN_INTERPOSED int link(const char* from, const char* to)
{
    TARN_NEXT(link);
    const int result = real(from, to);
    // The empty stat is not read, because noteLink returns before using it when the file was not
    // unnamed.
    if (result == 0 && noting()) noteLink(-1, {}, false, AT_FDCWD, from, AT_FDCWD, to);
    return result;
}

TARN_INTERPOSED int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    TARN_NEXT(linkat);
    struct stat before {};
    const int descriptor = linkedDescriptor(fromFolder, from, flags);
    // Has to be asked before the link is made: the link count goes from 0 to 1 with it, and the
    // file would then look like one that had a name all along. `before` also carries the inode
    // under which noteLink finds the held calls.
    const bool unnamed = noting() && descriptor >= 0 && ::fstat(descriptor, &before) == 0 && before.st_nlink == 0;
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0 && noting()) noteLink(descriptor, before, unnamed, fromFolder, from, toFolder, to);
    return result;
}

} // extern "C"

// The POSIX side of folder_access.h. Like os_posix.cpp, a file that includes
// operating-system headers; its errors become the layer's own in one place.
#include "folder_access.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarn {
namespace os {

namespace {

// A code of 0 gives OK, so a caller can pass on a variable that stays 0 unless a call failed.
// Codes not listed become IO_ERROR.
Error fromErrno(int code)
{
    switch (code) {
    case 0: return OK;
    case ENOENT:
    case ENOTDIR: return NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ACCESS_DENIED;
    case ELOOP: return IS_LINK;
    default: return IO_ERROR;
    }
}

// The account's name and primary group from the user database; false when
// it has no entry. The reentrant lookups want a buffer of a size the system
// suggests; grown while it reports ERANGE.
bool accountEntry(uid_t uid, std::string& name, gid_t& group)
{
    std::vector<char> buffer(1024);
    // Eight rounds, each with four times the buffer, try 1024 bytes first and 16 MiB last, so a
    // lookup that keeps reporting ERANGE ends in false instead of looping.
    for (int round = 0; round < 8; ++round) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (code == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // An account without an entry is no error to getpwuid_r: it returns 0 and leaves found
        // null, so both are tested.
        if (code != 0 || !found || !found->pw_name) return false;
        // The entry's strings lie in buffer, so the name is copied before the buffer goes.
        name = found->pw_name;
        group = found->pw_gid;
        return true;
    }
    return false;
}

// Falls back to the number in decimal, so account 1234 without an entry reads "1234" and the
// result is not empty.
std::string userName(uid_t uid)
{
    std::string name;
    gid_t group = 0;
    if (accountEntry(uid, name, group) && !name.empty()) return name;
    return std::to_string(static_cast<unsigned long long>(uid));
}

std::string groupName(gid_t gid)
{
    std::vector<char> buffer(1024);
    for (int round = 0; round < 8; ++round) {
        struct group entry {};
        struct group* found = nullptr;
        const int code = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (code == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // The text is copied into the returned string while the buffer still lives; an unknown
        // group, an empty name or a failed lookup ends in the number.
        if (code == 0 && found && found->gr_name && found->gr_name[0]) return found->gr_name;
        break;
    }
    return std::to_string(static_cast<unsigned long long>(gid));
}

} // namespace

bool sharesByModeAndGroup() { return true; }

// Follows links, so a link to a folder describes the folder it leads to. The caller's info is
// written only on success.
bool folderInfo(const std::string& path, FolderInfo& info)
{
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    FolderInfo read;
    // Drops the file type and keeps the permission, set-id and sticky bits: 042775 becomes 02775.
    read.mode = static_cast<unsigned>(status.st_mode & 07777);
    read.owner = static_cast<unsigned long>(status.st_uid);
    read.group = static_cast<unsigned long>(status.st_gid);
    read.ownerName = userName(status.st_uid);
    read.groupName = groupName(status.st_gid);
    info = read;
    return true;
}

bool mayEnterFolder(const std::string& path)
{
    // AT_EACCESS asks for the effective ids, which the kernel uses at a real open; without it the
    // real ids would be checked.
    return !path.empty() && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool mayWriteFolder(const std::string& path)
{
    // Making or removing an entry needs search permission as well as write, so both are asked
    // together.
    return !path.empty() && ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// False covers an unknown name and a failed lookup alike, and group then keeps its value.
bool groupIdByName(const std::string& name, unsigned long& group)
{
    if (name.empty()) return false;
    std::vector<char> buffer(1024);
    for (int round = 0; round < 8; ++round) {
        struct group entry {};
        struct group* found = nullptr;
        const int code = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (code == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (code != 0 || !found) return false;
        group = static_cast<unsigned long>(found->gr_gid);
        return true;
    }
    return false;
}

// A negative group leaves the group alone and sets only the mode. When the group cannot be changed
// the mode is not touched; when only the mode fails, the new group stays.
Error setFolderGroupAndMode(const std::string& path, long long group, unsigned mode)
{
    // Without its final separators, which would have a link in the last
    // part followed.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // The loop leaves one character standing, so "/" stays "/" and "/a//" becomes "/a"; only an
    // empty path ends here.
    if (name.empty()) return NOT_FOUND;
    // Opened without following a link in the last part, and changed through
    // that handle: what is checked to be a folder is what is changed.
    int handle;
    do {
        handle = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        // Saved first, because lstat may overwrite errno. A link in the last part can show as
        // ELOOP or, with O_DIRECTORY, as ENOTDIR, so lstat decides which it was.
        const int code = errno;
        struct stat status {};
        if ((code == ELOOP || code == ENOTDIR) && ::lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return IS_LINK;
        return code == ENOTDIR ? NOT_FOUND : fromErrno(code);
    }
    int code = 0;
    // An owner of -1 tells fchown to keep the owner.
    if (group >= 0 && ::fchown(handle, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) code = errno;
    // The change of group may clear the set-id bits; the mode comes after it.
    if (code == 0 && ::fchmod(handle, static_cast<mode_t>(mode & 07777)) != 0) code = errno;
    ::close(handle);
    return fromErrno(code);
}

std::string folderModeText(unsigned mode)
{
    std::string text = "d---------";
    const char letters[] = "rwxrwxrwx";
    // Bit 0 tests 0400 and fills position 1, bit 8 tests 0001 and fills position 9.
    for (int bit = 0; bit < 9; ++bit)
        if (mode & (0400u >> bit)) text[static_cast<std::size_t>(bit) + 1] = letters[bit];
    // The special bits share the execute positions, in lower case when execute is set too: 02750
    // gives "drwxr-s---" and 01770 gives "drwxrwx--T".
    if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
    return text;
}

// Looks at the entry itself, so a link counts as neither folder nor regular file.
bool entryInfo(const std::string& path, EntryInfo& info)
{
    struct stat status {};
    if (path.empty() || ::lstat(path.c_str(), &status) != 0) return false;
    EntryInfo read;
    read.folder = S_ISDIR(status.st_mode);
    read.regular = S_ISREG(status.st_mode);
    read.owner = static_cast<unsigned long>(status.st_uid);
    read.names = static_cast<unsigned long>(status.st_nlink);
    info = read;
    return true;
}

unsigned long callingAccount() { return static_cast<unsigned long>(::geteuid()); }

std::string accountNameOf(unsigned long account) { return userName(static_cast<uid_t>(account)); }

bool primaryGroupOf(unsigned long account, unsigned long& group)
{
    std::string name;
    gid_t primary = 0;
    if (!accountEntry(static_cast<uid_t>(account), name, primary)) return false;
    group = static_cast<unsigned long>(primary);
    return true;
}

// Answers from the user and group databases, not from the groups the running process holds. An
// account without an entry is in no group.
bool accountInGroup(unsigned long account, unsigned long group)
{
    std::string name;
    gid_t primary = 0;
    if (!accountEntry(static_cast<uid_t>(account), name, primary)) return false;
    if (primary == static_cast<gid_t>(group)) return true;
    std::vector<gid_t> groups(64);
    for (int round = 0; round < 8; ++round) {
        int count = static_cast<int>(groups.size());
        // Takes the array's size in count and returns the number of groups there; a negative
        // result means the array was too small.
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
            for (int i = 0; i < count; ++i)
                if (groups[static_cast<std::size_t>(i)] == static_cast<gid_t>(group)) return true;
            return false;
        }
        // Grows to the reported count when that is larger, otherwise fourfold, so each round has
        // more room: from 64, a count of 100 gives 100 and a count of 64 gives 256.
        groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                       : groups.size() * 4);
    }
    return false;
}

} // namespace os
} // namespace tarn

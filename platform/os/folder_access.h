// Who may use a folder, and the calls that share one among the accounts of a
// group or of the whole machine by its permission bits and its group. Both
// systems answer: POSIX (folder_access_posix.cpp) from the modes, owners and
// groups; Windows (folder_access_windows.cpp) with "nothing to add", as the
// access lists the library gives a folder as it makes it
// (access_lists_windows.cpp) let every account use the store, and
// sharesByModeAndGroup() says which. Used by the store's inspection to name
// a folder the caller cannot enter, and by the admin tool.
#pragma once

#include "os.h"

#include <string>

namespace tarn {
namespace os {

// Whether this system shares a folder among accounts by its permission bits
// and its group: true on POSIX; false on Windows, where the calls below
// have nothing to add (no folder information, every folder enterable and
// writable as far as they tell, no groups to look up, nothing to change).
TARNUTIL_API bool sharesByModeAndGroup();

// A folder's owner, group and permission bits, links followed.
struct FolderInfo {
    unsigned mode = 0;            // the permission bits, st_mode & 07777
    unsigned long owner = 0;      // the owner's user id
    unsigned long group = 0;      // the group id
    std::string ownerName;        // the owner's name, or its id in decimal when it has none
    std::string groupName;        // the group's name, or its id in decimal
};

// Fills `info` for the folder at the path; false, `info` unchanged, when
// there is no folder there or it cannot be read.
TARNUTIL_API bool folderInfo(const std::string& path, FolderInfo& info);

// Whether the calling process, with its effective ids, may pass through the
// folder (search it), and may also add and remove entries in it.
TARNUTIL_API bool mayEnterFolder(const std::string& path);
TARNUTIL_API bool mayWriteFolder(const std::string& path);

// The id of the group of that name in the group database; false when there
// is none.
TARNUTIL_API bool groupIdByName(const std::string& name, unsigned long& group);

// Gives the folder at the path the group (unless `group` is negative) and
// then exactly the permission bits `mode` (07777 and below, the set-group-id
// bit too, whatever the umask). A link at the path is refused with IS_LINK,
// never followed. NOT_FOUND when no folder is there; ACCESS_DENIED when the
// caller may not change it.
TARNUTIL_API Error setFolderGroupAndMode(const std::string& path, long long group, unsigned mode);

// The permission bits as `ls -l` shows a folder's: "drwxrws---".
TARNUTIL_API std::string folderModeText(unsigned mode);

// An entry of a folder as it is, a link not followed.
struct EntryInfo {
    bool folder = false;          // a folder
    bool regular = false;         // a regular file
    unsigned long owner = 0;      // the owner's user id
    unsigned long names = 0;      // its number of names (hard links)
};
// Fills `info` for the entry at the path; false, `info` unchanged, when
// nothing is there or it cannot be asked.
TARNUTIL_API bool entryInfo(const std::string& path, EntryInfo& info);

// The effective user id of the calling process.
TARNUTIL_API unsigned long callingAccount();
// The account's name in the user database, or its id in decimal when it has none.
TARNUTIL_API std::string accountNameOf(unsigned long account);
// Whether the account belongs to the group in the user and group databases:
// as its primary group or as one of its members (getgrouplist), as a login
// gives an account its groups. False for an account the database lacks.
TARNUTIL_API bool accountInGroup(unsigned long account, unsigned long group);
// The account's primary group; false when the user database lacks it.
TARNUTIL_API bool primaryGroupOf(unsigned long account, unsigned long& group);

} // namespace os
} // namespace tarn

// Who may use a folder, and the calls that share one among the accounts of a
// group or of the whole machine (POSIX only: on Windows the store folder's
// access list is given where the folder is made, in os_windows.cpp). Used by
// the store's inspection to name a folder the caller cannot enter, and by
// the admin tool's prepare-store. Implemented in folder_access_posix.cpp,
// the one other file beside os_posix.cpp that includes operating-system
// headers.
#pragma once

#if !defined(_WIN32)

#include "os.h"

#include <string>

namespace tarn {
namespace os {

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

} // namespace os
} // namespace tarn

#endif

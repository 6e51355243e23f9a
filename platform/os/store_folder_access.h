// Who may use the store folder: the one place that decides it. The library
// makes the store folder (the store's first save, the lock's first open,
// the tool's prepare-store) with STORE_FOLDER_MODE on POSIX and with the
// access lists of access_lists_windows.cpp on Windows, which the OS layer
// gives as it makes each folder (makeFolderChain); the admin tool shares a
// store among accounts in one of the SharingForms, where the system shares
// by mode and group (sharesByModeAndGroup()). foldersAbove() is the walk
// over the folders on the way to the store that the inspection, the tool's
// advice and prepare-store take.
#pragma once

#include "os.h"

#include <string>
#include <vector>

namespace tarn {
namespace os {

// The mode the library gives the store folder and each folder it makes on
// the way to it, whatever the umask (POSIX; Windows has access lists
// instead): the owner and the accounts of its group. The store file gets
// its grant to every account when it is written (grantEveryoneAccess).
const int STORE_FOLDER_MODE = 0770;

// A way of sharing the store among accounts: the store folder's mode and
// that of a folder the tool makes above it.
struct SharingForm {
    unsigned storeFolderMode;
    unsigned folderAboveMode;
};

// The accounts of one group: the group's set-group-id store folder, so that
// the store file and its lock file take the group, and folders above it
// that the group may pass through.
const SharingForm GROUP_SHARING = {02770, 0750};
// Every account, as the Debian package makes the machine's store folder.
// Never the sticky bit: it would forbid an account to replace the store
// file another account wrote.
const SharingForm EVERYONE_SHARING = {0777, 0755};

// The folders that hold `path`, from the top down, each ending in its
// separator: every folder on the way to the entry `path` names (for a
// folder's path that ends in a separator, the folders above it), the root
// left out.
inline std::vector<std::string> foldersAbove(const std::string& path)
{
    std::vector<std::string> above;
    for (std::size_t at = 1; at + 1 < path.size(); ++at)
        if (isPathSeparator(path[at])) above.push_back(path.substr(0, at + 1));
    return above;
}

} // namespace os
} // namespace tarn

// The access lists the Windows OS layer gives what the library makes: the
// store file's grant to every account, the store folder's and the folders'
// above it, each given as the object is made, and the reading of what an
// access list allows every account. Used by os_windows.cpp where files and
// folders are made and checked; access_lists_windows.cpp builds them.
#pragma once

#include "windows_support.h"

namespace tarn {
namespace os {
namespace windows {

// The file rights that the group of all users gets on the store file.
constexpr DWORD kEveryoneFileRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
// What every account may do in the store folder itself: list it and pass
// through it, add a file (a save's temporary file, renamed over the store
// file) and delete an entry (the store file replaced or deleted, and the
// temporary files that ended writers left). Not: delete or rename the
// folder, make folders in it or change its access list, so that no account
// can empty it, remove it and put a junction in its place.
constexpr DWORD kEveryoneStoreFolderRights = FILE_GENERIC_READ | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;
// What every account may do in a folder the library makes above the store
// folder (tarn\): list it and pass through it.
constexpr DWORD kEveryoneUpperFolderRights = FILE_GENERIC_READ | FILE_TRAVERSE;
// What the owner of such a folder may do besides: make a folder in it, so
// that the account that made tarn\ can make the store folder again. Not
// delete or rename an entry, so the store folder in it stays.
constexpr DWORD kOwnerUpperFolderRights = kEveryoneUpperFolderRights | FILE_ADD_SUBDIRECTORY;

struct WorldSid {
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    bool made = false;
    WorldSid()
    {
        DWORD size = sizeof(bytes);
        made = ::CreateWellKnownSid(WinWorldSid, nullptr, bytes, &size) != 0;
    }
    PSID sid() { return made ? static_cast<PSID>(bytes) : nullptr; }
};

// The access lists the library gives what it makes.
struct StoreAccess {
    // The store file's: read, write and delete for the group of all users.
    // Given to the temporary file as it is created, so that the store file
    // never exists without it; the store folder's inheritable entries are
    // added to it by the system.
    ACL* file = nullptr;
    SECURITY_DESCRIPTOR fileDescriptor;
    // The folders', each given as the folder is made (CreateDirectoryW), so
    // that no folder of the library's exists for a moment with another list.
    // Protected: nothing is inherited from above, in particular not the
    // CREATOR OWNER entry of ProgramData, which would give the account that
    // made the folder full control over it. The system and the
    // administrators have all rights (inherited by what is made inside); an
    // OWNER RIGHTS entry gives the folder's owner only what the store needs,
    // and with it the owner's implicit right to change the access list goes,
    // so that an account that made the folders cannot remove the store
    // folder and put a junction in its place.
    //   The store folder: the rights above for every account and for the
    //   owner, and the file's rights in entries that only the files made in
    //   it inherit (so that a store file's owner cannot shut the others out
    //   either).
    PSECURITY_DESCRIPTOR storeFolder = nullptr;
    //   A folder above it: list and pass through for every account; the
    //   owner may also make folders in it. The owner's entry is inherited by
    //   folders made in it otherwise than by the library, which then give
    //   their owner no more either.
    PSECURITY_DESCRIPTOR upperFolder = nullptr;
};

// The process's store access lists, built at the first call; null while
// they cannot be built. Never freed: saves may run from exit-time clean-up.
const StoreAccess* storeAccess();

// Makes the folder with its access list (the store folder's, or that of a
// folder above it) in the same call. Where the caller may change the list
// afterwards (an administrator), it is given once more: a system may narrow
// the list given at creation (Wine maps it to Unix mode bits narrowed by
// the umask), and the store folder's grant must reach every account. True
// when made; GetLastError() tells why not.
bool makeFolderWithAccess(const std::string& path, const StoreAccess& access, bool storeFolder);

// The rights that the access list allows the group of all users: allowed
// entries for that group less denied ones (an absent list allows everything).
DWORD worldRights(PACL list, PSID world);

} // namespace windows
} // namespace os
} // namespace tarn

// folder_access FOLDER: what the folder's discretionary access list allows
// the group of all users (Everyone), as the package test checks it on the
// store folder the installer made. Prints each of that group's entries (its
// type, access mask and inheritance flags), then one verdict line:
//   shared      Everyone may list the folder and create, replace and delete
//               files in it (exit 0)
//   not shared  it may not (exit 1)
// Exit 2 when the list cannot be read. Needs nothing of the library: the
// rights are what the library's folder grant promises, stated here on their own.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

// List the folder, pass through it, add files, delete entries in it (a
// replacement by rename is a deletion of the old file and an addition).
const DWORD kSharedFolderRights = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_DELETE_CHILD;

std::wstring wide(const char* text)
{
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(units > 0 ? units : 1, L'\0');
    if (units > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, -1, &result[0], units);
    result.resize(units > 0 ? units - 1 : 0);
    return result;
}

std::string flagsText(BYTE flags)
{
    std::string text;
    if (flags & OBJECT_INHERIT_ACE) text += " object-inherit";
    if (flags & CONTAINER_INHERIT_ACE) text += " container-inherit";
    if (flags & INHERIT_ONLY_ACE) text += " inherit-only";
    if (flags & INHERITED_ACE) text += " inherited";
    return text.empty() ? " none" : text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: folder_access FOLDER\n");
        return 2;
    }
    BYTE worldBytes[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof(worldBytes);
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, worldBytes, &worldSize)) return 2;
    const PSID world = static_cast<PSID>(worldBytes);

    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = ::GetNamedSecurityInfoW(wide(argv[1]).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, &list, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        std::fprintf(stderr, "folder_access: cannot read the access list of %s (error %lu)\n", argv[1],
                     static_cast<unsigned long>(code));
        return 2;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD allowed = 0;
    DWORD denied = 0;
    for (DWORD index = 0; list && index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(list, index, &entry)) break;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Allowed and denied entries keep mask and SID at the same places.
        const ACCESS_ALLOWED_ACE* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (!::EqualSid(const_cast<DWORD*>(&ace->SidStart), world)) continue;
        DWORD mask = ace->Mask;
        ::MapGenericMask(&mask, &mapping);
        const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        std::printf("Everyone: %s 0x%08lx, inheritance:%s\n", allows ? "allowed" : "denied",
                    static_cast<unsigned long>(mask), flagsText(header->AceFlags).c_str());
        // The first entry that decides a right wins, as in the access check.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (allows) allowed |= mask & ~denied;
        else denied |= mask & ~allowed;
    }
    if (!list) allowed = FILE_ALL_ACCESS;   // no list: everything is allowed
    ::LocalFree(descriptor);
    const bool shared = (allowed & kSharedFolderRights) == kSharedFolderRights;
    std::printf("%s\n", shared ? "shared" : "not shared");
    return shared ? 0 : 1;
}

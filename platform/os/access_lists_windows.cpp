// The access lists of access_lists_windows.h: built once per process from
// their text form (SDDL) and the well-known SID of every account.
#include "access_lists_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cwchar>
#include <initializer_list>
#include <new>
#include <utility>

namespace tarn {
namespace os {
namespace windows {

namespace {

// An access list of allowed entries for the group of all users, each with
// its rights and inheritance flags; null when it cannot be built.
ACL* worldAccessList(PSID world, const std::initializer_list<std::pair<DWORD, BYTE>>& entries)
{
    DWORD size = sizeof(ACL);
    for (std::size_t i = 0; i < entries.size(); ++i)
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(world);
    // Allocated as DWORDs, rounded up, for the alignment an ACL needs; it must therefore be
    // released as a DWORD array too.
    ACL* list = reinterpret_cast<ACL*>(new (std::nothrow) DWORD[(size + sizeof(DWORD) - 1) / sizeof(DWORD)]);
    if (!list) return nullptr;
    bool built = ::InitializeAcl(list, size, ACL_REVISION) != 0;
    for (const std::pair<DWORD, BYTE>& entry : entries)
        built = built && ::AddAccessAllowedAceEx(list, ACL_REVISION, entry.second, entry.first, world) != 0;
    if (built) return list;
    delete[] reinterpret_cast<DWORD*>(list);
    return nullptr;
}

// A security descriptor from its text form (SDDL), allocated by the system;
// null when it cannot be made.
PSECURITY_DESCRIPTOR describedAs(const std::wstring& text)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    // The caller owns the descriptor and releases it with LocalFree.
    return descriptor;
}

std::wstring rightsText(DWORD rights)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%lx", static_cast<unsigned long>(rights));
    return text;
}

// Also takes a half-built object, whose missing parts are still null. The list comes from new[]
// and the two descriptors from the system, so each goes back its own way.
void freeStoreAccess(StoreAccess* access)
{
    if (!access) return;
    delete[] reinterpret_cast<DWORD*>(access->file);
    if (access->storeFolder) ::LocalFree(access->storeFolder);
    if (access->upperFolder) ::LocalFree(access->upperFolder);
    delete access;
}

} // namespace

const StoreAccess* storeAccess()
{
    static std::atomic<const StoreAccess*> built{nullptr};
    if (const StoreAccess* access = built.load(std::memory_order_acquire)) return access;
    WorldSid world;
    if (!world.sid()) return nullptr;
    StoreAccess* access = new (std::nothrow) StoreAccess();
    if (!access) return nullptr;
    access->file = worldAccessList(world.sid(), {{kEveryoneFileRights, 0}});
    // SY the system, BA the administrators, OW OWNER RIGHTS (S-1-3-4), WD every account.
    const std::wstring administration = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const std::wstring store = rightsText(kEveryoneStoreFolderRights);
    const std::wstring file = rightsText(kEveryoneFileRights);
    // OW and WD each get two entries: one without flags for the folder itself, and an OIIO one
    // that skips the folder and passes the file rights to files made in it.
    access->storeFolder = describedAs(administration + L"(A;;" + store + L";;;OW)(A;OIIO;" + file + L";;;OW)(A;;" +
                                      store + L";;;WD)(A;OIIO;" + file + L";;;WD)");
    // CI hands the owner's entry down to subfolders; the WD entry has no flags and stays on this
    // folder.
    access->upperFolder = describedAs(administration + L"(A;CI;" + rightsText(kOwnerUpperFolderRights) +
                                      L";;;OW)(A;;" + rightsText(kEveryoneUpperFolderRights) + L";;;WD)");
    // The file descriptor only points at the list in access->file, so that list has to live as
    // long as the descriptor is used.
    const bool described = access->file && access->storeFolder && access->upperFolder &&
                           ::InitializeSecurityDescriptor(&access->fileDescriptor, SECURITY_DESCRIPTOR_REVISION) &&
                           ::SetSecurityDescriptorDacl(&access->fileDescriptor, TRUE, access->file, FALSE);
    if (!described) {
        freeStoreAccess(access);
        return nullptr;
    }
    // Two threads may both build them: the first to publish is kept.
    const StoreAccess* expected = nullptr;
    // On failure the exchange loads the winner's pointer into expected, so the loser frees its own
    // copy and both threads return the same object.
    if (built.compare_exchange_strong(expected, access, std::memory_order_acq_rel)) return access;
    freeStoreAccess(access);
    return expected;
}

bool makeFolderWithAccess(const std::string& path, const StoreAccess& access, bool storeFolder)
{
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = storeFolder ? access.storeFolder : access.upperFolder;
    security.bInheritHandle = FALSE;
    std::wstring name = wide(path);
    if (!::CreateDirectoryW(name.c_str(), &security)) return false;
    if (storeFolder) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        // The list points into access.storeFolder and is not freed here. The outcome leaves the
        // return value alone, since the folder has already been made.
        if (::GetSecurityDescriptorDacl(access.storeFolder, &present, &list, &defaulted) && present)
            ::SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, list, nullptr);
    }
    return true;
}

DWORD worldRights(PACL list, PSID world)
{
    if (!list) return GENERIC_ALL | FILE_ALL_ACCESS;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD allowed = 0;
    DWORD denied = 0;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(list, index, &entry)) break;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        // An inherit-only entry grants nothing on the object that carries it, such as the store
        // folder's OIIO entries.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            ACCESS_ALLOWED_ACE* allow = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if (!::EqualSid(reinterpret_cast<PSID>(&allow->SidStart), world)) continue;
            // Generic bits become the file rights they stand for, so that allowed and denied masks
            // compare bit by bit.
            DWORD mask = allow->Mask;
            ::MapGenericMask(&mask, &mapping);
            // The first entry to mention a right decides it, as in the system's own access check.
            // Allow 0x3 and then deny 0x2 leaves 0x3; deny 0x2 and then allow 0x3 leaves 0x1.
            allowed |= mask & ~denied;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            ACCESS_DENIED_ACE* deny = static_cast<ACCESS_DENIED_ACE*>(entry);
            if (!::EqualSid(reinterpret_cast<PSID>(&deny->SidStart), world)) continue;
            DWORD mask = deny->Mask;
            ::MapGenericMask(&mask, &mapping);
            denied |= mask & ~allowed;
        }
    }
    return allowed & ~denied;
}

} // namespace windows
} // namespace os
} // namespace tarn

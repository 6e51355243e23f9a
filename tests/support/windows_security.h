// Windows only: what the tests (and the package test's folder_access) need
// to plant a junction and to read an access list back, without the OS layer
// under test.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tarn {
namespace test {

inline std::wstring widePath(const std::string& path) { return std::filesystem::u8path(path).wstring(); }

inline std::wstring withoutTrailingSeparator(std::wstring path)
{
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// Under Wine: runs the system's program (/bin/ln, /bin/rm) on the Unix
// names of the Windows paths, as Wine starts a Unix program, and waits for
// it; true when it ran (Wine does not pass its exit status on: the caller
// looks at the result). False elsewhere. A path that does not exist yet is
// named by its folder's Unix name and its own name.
inline bool runUnixProgram(const wchar_t* program, const std::vector<std::wstring>& options,
                           const std::vector<std::wstring>& paths)
{
    typedef char*(CDECL * UnixNameOf)(LPCWSTR);
    const UnixNameOf unixNameOf = reinterpret_cast<UnixNameOf>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixNameOf) return false;
    std::wstring line = program;
    for (const std::wstring& option : options) line += L" " + option;
    for (const std::wstring& path : paths) {
        const std::size_t cut = path.find_last_of(L"\\/");
        char* folder = unixNameOf(path.substr(0, cut).c_str());
        if (!folder) return false;
        const std::string unixPath = std::string(folder) + "/" + std::filesystem::path(path.substr(cut + 1)).u8string();
        ::HeapFree(::GetProcessHeap(), 0, folder);
        line += L" \"" + std::filesystem::u8path(unixPath).wstring() + L"\"";
    }
    // Wine's drive Z: is the Unix root.
    std::wstring application = L"Z:" + std::wstring(program);
    std::replace(application.begin(), application.end(), L'/', L'\\');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::WaitForSingleObject(process.hProcess, 10000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

inline bool isReparsePoint(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `link` (which must not exist) a junction to the folder `target`.
// Wine cannot make one (it has no such file system control) but shows a
// Unix symbolic link to a folder as a reparse point, the attribute the
// library goes by; there the link is made by the system's ln. True when
// `link` is a reparse point afterwards.
inline bool makeJunction(const std::string& link, const std::string& target)
{
    const std::wstring linkPath = withoutTrailingSeparator(widePath(link));
    const std::wstring targetPath = withoutTrailingSeparator(widePath(target));
    if (::CreateDirectoryW(linkPath.c_str(), nullptr)) {
        HANDLE folder = ::CreateFileW(linkPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (folder != INVALID_HANDLE_VALUE) {
            // The mount-point reparse buffer: the NT path, then the printed one.
            const std::wstring substitute = L"\\??\\" + targetPath;
            const std::size_t substituteBytes = substitute.size() * sizeof(wchar_t);
            const std::size_t printBytes = targetPath.size() * sizeof(wchar_t);
            const std::size_t pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
            std::vector<unsigned char> buffer(8 + 8 + pathBytes, 0);
            auto put16 = [&buffer](std::size_t at, std::size_t value) {
                buffer[at] = static_cast<unsigned char>(value & 0xFF);
                buffer[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
            };
            const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
            std::memcpy(&buffer[0], &tag, sizeof(tag));
            put16(4, 8 + pathBytes);                              // the data after the 8-byte header
            put16(8, 0);                                          // substitute name: offset, length
            put16(10, substituteBytes);
            put16(12, substituteBytes + sizeof(wchar_t));         // print name: offset, length
            put16(14, printBytes);
            std::memcpy(&buffer[16], substitute.c_str(), substituteBytes);
            std::memcpy(&buffer[16 + substituteBytes + sizeof(wchar_t)], targetPath.c_str(), printBytes);
            DWORD returned = 0;
            ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                              nullptr, 0, &returned, nullptr);
            ::CloseHandle(folder);
        }
        if (isReparsePoint(linkPath)) return true;
        ::RemoveDirectoryW(linkPath.c_str());
    }
    if (!runUnixProgram(L"/bin/ln", {L"-s"}, {targetPath, linkPath})) return false;
    // Wine tells the file system's change some moments later.
    for (int wait = 0; wait < 100 && !isReparsePoint(linkPath); ++wait) ::Sleep(20);
    return isReparsePoint(linkPath);
}

// Makes `link` (which must not exist) a symbolic link to the file `target`:
// through CreateSymbolicLinkW where the account may make one (an
// administrator, or Developer Mode), under Wine by the system's ln. True
// when something stands at `link` afterwards.
inline bool makeFileLink(const std::string& link, const std::string& target)
{
    const std::wstring linkPath = widePath(link);
    auto there = [&linkPath] { return ::GetFileAttributesW(linkPath.c_str()) != INVALID_FILE_ATTRIBUTES; };
    if (::CreateSymbolicLinkW(linkPath.c_str(), widePath(target).c_str(), 0x2 /* allow unprivileged create */) &&
        there())
        return true;
    if (!runUnixProgram(L"/bin/ln", {L"-s"}, {widePath(target), linkPath})) return false;
    for (int wait = 0; wait < 100 && !there(); ++wait) ::Sleep(20);
    return there();
}

// Removes the file link itself, never its target: under Wine by the
// system's rm (Wine's DeleteFileW reaches the file a Unix link points to,
// and Wine does not see a link to nothing at all), elsewhere by DeleteFileW,
// which takes a link itself.
inline void removeFileLink(const std::string& link)
{
    const std::wstring linkPath = widePath(link);
    if (!runUnixProgram(L"/bin/rm", {L"-f"}, {linkPath})) ::DeleteFileW(linkPath.c_str());
}

// Removes the junction (or Wine's link) itself, never what it points to
// (Wine's own removal would reach the folder it points to, and it does not
// see a link whose folder is gone: remove the link first).
inline bool removeJunction(const std::string& link)
{
    const std::wstring linkPath = withoutTrailingSeparator(widePath(link));
    auto gone = [&linkPath] { return ::GetFileAttributesW(linkPath.c_str()) == INVALID_FILE_ATTRIBUTES; };
    if (!isReparsePoint(linkPath)) return gone();
    if (!runUnixProgram(L"/bin/rm", {}, {linkPath})) return ::RemoveDirectoryW(linkPath.c_str()) != 0;
    for (int wait = 0; wait < 100 && !gone(); ++wait) ::Sleep(20);
    return gone();
}

// One entry of an access list for the group of all users (Everyone).
struct WorldEntry {
    bool allows;
    DWORD rights;   // generic rights mapped to file rights
    BYTE flags;     // inheritance flags
};

// The entries for the group of all users in the discretionary access list
// of the file or folder, in their order; false when the list cannot be
// read. `noList` (when given) tells that the object has no list at all,
// which allows everything.
inline bool worldEntries(const std::string& path, std::vector<WorldEntry>& entries, bool* noList = nullptr)
{
    BYTE worldBytes[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof(worldBytes);
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, worldBytes, &worldSize)) return false;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(withoutTrailingSeparator(widePath(path)).c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                                &descriptor) != ERROR_SUCCESS)
        return false;
    if (noList) *noList = list == nullptr;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    entries.clear();
    for (DWORD index = 0; list && index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(list, index, &entry)) break;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Allowed and denied entries keep mask and SID at the same places.
        const ACCESS_ALLOWED_ACE* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (!::EqualSid(const_cast<DWORD*>(&ace->SidStart), worldBytes)) continue;
        DWORD rights = ace->Mask;
        ::MapGenericMask(&rights, &mapping);
        entries.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, rights, header->AceFlags});
    }
    ::LocalFree(descriptor);
    return true;
}

// One entry of an access list, for any account.
struct AccessEntry {
    std::wstring sid;   // in its text form: "S-1-1-0" every account, "S-1-3-4" OWNER RIGHTS, "S-1-5-18" the system
    bool allows;
    DWORD rights;       // generic rights mapped to file rights
    BYTE flags;         // inheritance flags
};

// The allowed and denied entries of the file's or folder's discretionary
// access list, in their order, and whether the list is protected (inherits
// nothing); false when it cannot be read.
inline bool accessEntries(const std::string& path, std::vector<AccessEntry>& entries, bool& isProtected)
{
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(withoutTrailingSeparator(widePath(path)).c_str(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                                &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    entries.clear();
    for (DWORD index = 0; list && index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(list, index, &entry)) break;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        const ACCESS_ALLOWED_ACE* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        LPWSTR sidText = nullptr;
        if (!::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &sidText)) continue;
        DWORD rights = ace->Mask;
        ::MapGenericMask(&rights, &mapping);
        entries.push_back({sidText, header->AceType == ACCESS_ALLOWED_ACE_TYPE, rights, header->AceFlags});
        ::LocalFree(sidText);
    }
    ::LocalFree(descriptor);
    return true;
}

// The rights the entries give the object itself (those that only its
// children inherit left out): the first entry that decides a right wins,
// as in the access check.
inline DWORD worldRightsFrom(const std::vector<WorldEntry>& entries)
{
    DWORD allowed = 0;
    DWORD denied = 0;
    for (const WorldEntry& entry : entries) {
        if (entry.flags & INHERIT_ONLY_ACE) continue;
        if (entry.allows) allowed |= entry.rights & ~denied;
        else denied |= entry.rights & ~allowed;
    }
    return allowed & ~denied;
}

// The rights the group of all users has on the file or folder itself; 0 when unreadable.
inline DWORD worldRightsOn(const std::string& path)
{
    std::vector<WorldEntry> entries;
    bool noList = false;
    if (!worldEntries(path, entries, &noList)) return 0;
    return noList ? static_cast<DWORD>(FILE_ALL_ACCESS) : worldRightsFrom(entries);
}

// Whether the file system keeps an access list as it was given: Windows
// does; Wine turns it into Unix mode bits and makes an access list of those
// when asked, so that an entry's exact rights and its inheritance do not
// show. Asked of a folder made in `parent` with one telling entry.
inline bool accessListsAreKept(const std::string& parent)
{
    const std::wstring probe = withoutTrailingSeparator(widePath(parent)) + L"\\access-probe";
    if (!::CreateDirectoryW(probe.c_str(), nullptr)) return false;
    BYTE worldBytes[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof(worldBytes);
    BYTE listBytes[256];
    PACL list = reinterpret_cast<PACL>(listBytes);
    const DWORD telling = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    bool kept = ::CreateWellKnownSid(WinWorldSid, nullptr, worldBytes, &worldSize) &&
                ::InitializeAcl(list, sizeof(listBytes), ACL_REVISION) &&
                ::AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, telling, worldBytes) &&
                ::SetNamedSecurityInfoW(const_cast<LPWSTR>(probe.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, list, nullptr) == ERROR_SUCCESS;
    if (kept) {
        std::vector<WorldEntry> entries;
        const std::string probeText = std::filesystem::path(probe).u8string();
        kept = worldEntries(probeText, entries) && entries.size() == 1 && entries[0].rights == telling &&
               entries[0].flags == (OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
    }
    ::RemoveDirectoryW(probe.c_str());
    return kept;
}

} // namespace test
} // namespace tarn

#endif

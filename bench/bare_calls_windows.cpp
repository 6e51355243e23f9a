/*
 * Performs the same file, folder and mutex steps through Win32 calls, so that their bare cost can
 * be timed. Paths and names arrive as UTF-8 and pass through wide before they reach the system.
 * Checked calls go through require, which prints the last error code and aborts. The one state
 * kept between calls is the security descriptor for granted files, built on first use and then
 * handed out again by pointer.
 */
#include "bare_calls.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>

namespace tarn {
namespace bench {
namespace bare {

namespace {

void require(bool done, const char* what)
{
    if (done) return;
    std::fprintf(stderr, "%s failed: error %lu\n", what, static_cast<unsigned long>(::GetLastError()));
    std::abort();
}

std::wstring wide(const std::string& text)
{
    // The first call has no output buffer and only returns the length needed. The size is passed
    // explicitly, so no terminator is counted: the two UTF-8 bytes of "é" give a length of 1.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], length);
    return result;
}

// The library's grant on a file, given as the file is created: a security
// descriptor whose access list allows every account read, write and delete
// (the system adds the entries the folder passes on). Built once.
SECURITY_ATTRIBUTES* everyoneAttributes()
{
    // These three are static because they point to one another: the attributes hold the address of
    // the descriptor, and the descriptor that of the list. They must outlive this call, since the
    // caller gets only a pointer.
    static SECURITY_ATTRIBUTES attributes{};
    static SECURITY_DESCRIPTOR descriptor;
    static BYTE listBytes[256];
    // nLength starts at zero and is set last, so a nonzero value means that the whole chain is
    // built.
    if (attributes.nLength) return &attributes;
    BYTE worldBytes[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof worldBytes;
    require(::CreateWellKnownSid(WinWorldSid, nullptr, worldBytes, &worldSize) != 0, "CreateWellKnownSid");
    ACL* list = reinterpret_cast<ACL*>(listBytes);
    require(::InitializeAcl(list, sizeof listBytes, ACL_REVISION) != 0, "InitializeAcl");
    require(::AddAccessAllowedAceEx(list, ACL_REVISION, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                                    worldBytes) != 0,
            "AddAccessAllowedAceEx");
    require(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) != 0,
            "InitializeSecurityDescriptor");
    require(::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) != 0, "SetSecurityDescriptorDacl");
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    attributes.nLength = sizeof attributes;
    return &attributes;
}

} // namespace

void readWhole(const std::string& path, std::string& bytes)
{
    // Sharing read, write and delete lets others keep using the file, and even rename or replace
    // it, while this handle is open.
    HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    require(file != INVALID_HANDLE_VALUE, "CreateFileW");
    LARGE_INTEGER size{};
    require(::GetFileSizeEx(file, &size) != 0, "GetFileSizeEx");
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    require(::ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr) != 0 && got == bytes.size(),
            "ReadFile");
    ::CloseHandle(file);
}

void writeReplace(const std::string& temp, const std::string& target, const std::string& bytes, bool grant)
{
    const std::wstring from = wide(temp);
    // CREATE_NEW fails when the name exists, so a leftover temporary file aborts the run. Without
    // grant, the null attributes leave the file with default security.
    HANDLE file = ::CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                grant ? everyoneAttributes() : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    require(file != INVALID_HANDLE_VALUE, "CreateFileW");
    DWORD done = 0;
    require(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) != 0 &&
                done == bytes.size(),
            "WriteFile");
    // Flushed before the move, so that the content is on disk before the target name refers to it.
    require(::FlushFileBuffers(file) != 0, "FlushFileBuffers");
    ::CloseHandle(file);
    // Without MOVEFILE_REPLACE_EXISTING the move would fail on an existing target.
    // MOVEFILE_WRITE_THROUGH makes the call wait until the move is done on disk; no folder sync
    // follows here.
    require(::MoveFileExW(from.c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0,
            "MoveFileExW");
}

std::size_t listFolder(const std::string& folder)
{
    WIN32_FIND_DATAW entry;
    HANDLE search = ::FindFirstFileExW(wide(folder + "*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, 0);
    require(search != INVALID_HANDLE_VALUE, "FindFirstFileExW");
    // Starts at 1 because FindFirstFileExW has already delivered an entry: one found there and two
    // more from FindNextFileW give 3.
    std::size_t count = 1;
    while (::FindNextFileW(search, &entry)) ++count;
    ::FindClose(search);
    return count;
}

bool askKnownFolder()
{
    PWSTR folder = nullptr;
    require(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK, "SHGetKnownFolderPath");
    ::CoTaskMemFree(folder);
    return true;
}

void mutexCycle(const std::string& /*folder*/, const std::string& name)
{
    // The library's access list of the mutex and its machine-wide name.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    require(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x00100001;;;WD)", SDDL_REVISION_1, &descriptor,
                nullptr) != 0,
            "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    attributes.lpSecurityDescriptor = descriptor;
    // If the mutex already exists, this opens it and the descriptor has no effect. The flags are
    // 0, so the creator does not own it yet and the wait below is what takes it.
    HANDLE mutex = ::CreateMutexExW(&attributes, wide("Global\\" + name).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ::LocalFree(descriptor);
    require(mutex != nullptr, "CreateMutexExW");
    require(::WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0, "WaitForSingleObject");
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

} // namespace bare
} // namespace bench
} // namespace tarn

// The parts of the reliability tests' support that take Windows' own calls
// (their POSIX forms are in reliability_support.cpp).
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include "reliability_support.h"

#include <string>

namespace tarn {
namespace test {

namespace {

// Converts a UTF-8 path for the wide Windows calls. An empty result means the conversion failed or
// the path was empty.
std::wstring widePath(const std::string& path)
{
    // Length -1 makes the count include the terminating null: "ab" gives 3 units, and the last
    // resize cuts the string back to 2.
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], units);
    wide.resize(static_cast<std::size_t>(units) - 1);
    return wide;
}

// Reads the thread's last error, so call it directly after the failing step, before another
// Windows call can overwrite the code.
std::string lastErrorText(const char* step)
{
    return std::string(step) + " failed with Windows error " + std::to_string(::GetLastError());
}

} // namespace

bool makeSparseFile(const std::string& path, unsigned long long bytes, std::string& error)
{
    HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = lastErrorText("CreateFileW");
        return false;
    }
    // DeviceIoControl needs somewhere to put this count when no OVERLAPPED is passed.
    DWORD returned = 0;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes);
    // Failures below set `error` and fall through, so the handle is closed on every path, after
    // the error code was read.
    bool made = false;
    if (!::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
        error = lastErrorText("FSCTL_SET_SPARSE");
    else if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file))
        error = lastErrorText("SetEndOfFile");
    else
        made = true;
    ::CloseHandle(file);
    return made;
}

bool makeSymbolicLink(const std::string& target, const std::string& path, std::string& error)
{
    // Windows takes the link first and the target second, the reverse of this function's
    // parameters.
    if (!::CreateSymbolicLinkW(widePath(path).c_str(), widePath(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        error = lastErrorText("CreateSymbolicLinkW");
        return false;
    }
    // Some systems report success without making anything (Wine does): the
    // link must be there, as a link.
    const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
    // The attributes are those of the link itself, not its target, so a dangling link passes too.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        error = "CreateSymbolicLinkW reported success, but no link is at " + path;
        return false;
    }
    return true;
}

} // namespace test
} // namespace tarn

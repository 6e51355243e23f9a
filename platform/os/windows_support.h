// What the Windows files of the OS layer and of the console library share:
// windows.h, included here alone with its definitions first; the handle that
// closes exactly once; the UTF-16 form of paths and names; the one
// translation of GetLastError() codes into the layer's own Error codes; and
// the bounded retry of the errors that antivirus and indexers cause for a
// moment.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#define SECURITY_WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include "os.h"

#include "../tarnutil/tstr.h"

#include <string>

namespace tarn {
namespace os {
namespace windows {

// Owns a HANDLE and closes it exactly once; movable, not copyable.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : mHandle(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : mHandle(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            mHandle = other.release();
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return mHandle; }
    bool valid() const { return mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        HANDLE handle = mHandle;
        mHandle = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset()
    {
        if (valid()) ::CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE mHandle = INVALID_HANDLE_VALUE;
};

// Frees what the security functions allocate with LocalAlloc, once.
class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory()
    {
        if (mMemory) ::LocalFree(mMemory);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    HLOCAL* address() { return &mMemory; }
    template <class T>
    T* as() const
    {
        return static_cast<T*>(mMemory);
    }

private:
    HLOCAL mMemory = nullptr;
};

inline Handle toHandle(HANDLE handle)
{
    return handle == nullptr || handle == INVALID_HANDLE_VALUE ? NO_HANDLE : reinterpret_cast<Handle>(handle);
}

inline HANDLE fromHandle(Handle handle)
{
    return handle == NO_HANDLE ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// The UTF-16 form of a UTF-8 text: the one place where paths and names are widened.
inline std::wstring wide(const std::string& text)
{
    const TStr value(text);   // owns the UTF-16 form for as long as it is read
    return std::wstring(reinterpret_cast<const wchar_t*>(value.toUtf16LE()));
}

inline std::string narrow(const wchar_t* text)
{
    return TStr(reinterpret_cast<const char16_t*>(text)).str();
}

inline Error fromWindowsError(DWORD code)
{
    switch (code) {
    case ERROR_SUCCESS:
        return OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return NOT_FOUND;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ALREADY_EXISTS;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        return ACCESS_DENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
        return NO_SPACE;
    case ERROR_CANT_RESOLVE_FILENAME:
        return IS_LINK;
    default:
        return IO_ERROR;
    }
}

inline Error lastError() { return fromWindowsError(::GetLastError()); }

// The errors that antivirus programs and indexers cause for a moment, by
// holding a file open without sharing it or while its deletion is pending.
inline bool isPassing(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

const int kRetries = 10;
const DWORD kRetryStepMs = 25;

// Runs attempt() (true on success, else GetLastError() tells why) until it
// succeeds, fails for a lasting reason, or has been retried kRetries times,
// waiting 25 ms longer before each retry. Returns 0 or the last error code.
template <class Attempt>
DWORD retried(Attempt attempt)
{
    for (int retry = 0;; ++retry) {
        if (attempt()) return ERROR_SUCCESS;
        const DWORD code = ::GetLastError();
        if (!isPassing(code) || retry >= kRetries) return code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code;
        ::Sleep(kRetryStepMs * static_cast<DWORD>(retry + 1));
    }
}

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline bool getAttributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return !path.empty() && ::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

inline std::string withSeparator(const std::string& folder)
{
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
    return folder + "\\";
}

// The folder that holds the entry at path, ending in its separator ("C:\\"
// for "C:\\tarn"); empty text when the path has no separator.
inline std::string parentFolder(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// The path as Windows resolves its text: absolute, '\' separators, "." and
// ".." parts taken out (links are not followed). The text as given when it
// cannot be had; "\\?\" paths stay as they are.
inline std::string fullPath(const std::string& path)
{
    const std::wstring given = wide(path);
    std::wstring full(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (length == 0) return path;
        if (length < full.size()) {
            full.resize(length);
            return narrow(full.c_str());
        }
        full.resize(length);
    }
    return path;
}

} // namespace windows
} // namespace os
} // namespace tarn

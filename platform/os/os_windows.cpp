// The OS layer on Windows: processes and accounts, files and folders, the
// named mutex's kernel object, the environment and the library's own
// lifetime. Paths reach the OS in their UTF-16 form; GetLastError() codes
// become os::Error codes in windows_support.h, the one place for that.
#include "windows_support.h"
#include "access_lists_windows.h"

#include <aclapi.h>
#include <sddl.h>
#include <security.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include "os.h"
#include "os_faults.h"

#include "../tarnutil/tstr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace tarn {
namespace os {

using namespace windows;

namespace {

// A file time (100-nanosecond steps since 1601) in whole seconds since 1970.
long long secondsSince1970(unsigned long long ticks)
{
    return static_cast<long long>(ticks / 10000000ull) - 11644473600ll;
}

long long secondsSince1970(const FILETIME& time)
{
    return secondsSince1970((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Writes the folder's entries and attributes through to the disk: a folder
// just made is not durable in its parent before (nothing in the contract of
// CreateDirectoryW says so, and a later write-through rename inside it
// makes only that rename durable). FlushFileBuffers on a folder needs a
// handle that may add entries to it: the first of these accesses that the
// folder's access list gives (a folder the library made gives its owner
// only one of the two). A failure is not reported.
void flushFolder(const std::string& folder)
{
    const std::wstring name = wide(folder);
    for (DWORD access : {static_cast<DWORD>(GENERIC_WRITE), static_cast<DWORD>(FILE_ADD_FILE | SYNCHRONIZE),
                         static_cast<DWORD>(FILE_ADD_SUBDIRECTORY | SYNCHRONIZE)}) {
        ScopedHandle handle(
            ::CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle.valid()) continue;
        if (::FlushFileBuffers(handle.get())) detail::recordOperation(FOLDER_SYNCED, folder);
        return;
    }
}

// ---- the library's module -----------------------------------------------------------

HMODULE thisModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

std::string uniqueSuffix()
{
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    const std::uint64_t clockValue =
        static_cast<std::uint64_t>(counter.QuadPart) ^ (static_cast<std::uint64_t>(::GetTickCount64()) << 30);
    return detail::uniqueSuffix(static_cast<unsigned long>(::GetCurrentProcessId()), clockValue);
}

} // namespace

// ---- processes and accounts ----------------------------------------------

unsigned long currentProcessId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

bool isProcessAlive(long long pid)
{
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    // All access, as the licensing module has always asked: a process of
    // another account refuses it, which tells that it exists.
    HANDLE process = ::OpenProcess(0x1FFFFF, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const DWORD state = ::WaitForSingleObject(process, 0);
    ::CloseHandle(process);
    return state != WAIT_OBJECT_0 && state != WAIT_ABANDONED;
}

bool accountName(char16_t* buffer, unsigned long* size)
{
    if (!buffer || !size || *size > 0xFFFF) return false;
    // A scratch buffer, so that the caller's stays untouched on failure.
    std::wstring scratch(*size + 1, L'\0');
    DWORD units = static_cast<DWORD>(*size);
    if (!::GetUserNameW(&scratch[0], &units)) {
        if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER) *size = units;
        return false;
    }
    // units counts the terminator.
    std::memcpy(buffer, scratch.data(), units * sizeof(char16_t));
    buffer[units - 1] = 0;
    *size = units;
    return true;
}

bool accountUniqueId(char16_t* buffer, unsigned long* size)
{
    if (!buffer || !size || *size > 0xFFFF) return false;
    std::wstring scratch(*size + 1, L'\0');
    ULONG units = static_cast<ULONG>(*size);
    if (!::GetUserNameExW(NameUniqueId, &scratch[0], &units)) {
        if (::GetLastError() == ERROR_MORE_DATA) *size = units;
        return false;
    }
    // On success units leaves the terminator out.
    if (units + 1 > *size) return false;
    std::memcpy(buffer, scratch.data(), units * sizeof(char16_t));
    buffer[units] = 0;
    *size = units + 1;
    return true;
}

// ---- files and folders -----------------------------------------------------

char pathSeparator() { return '\\'; }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string machineDataFolder()
{
    // Asked once: the known-folder lookup reads the registry, and the
    // folder does not move while a process runs.
    static std::atomic<const std::string*> known{nullptr};
    if (const std::string* folder = known.load(std::memory_order_acquire)) return *folder;
    PWSTR folder = nullptr;
    std::string result;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK && folder) result = narrow(folder);
    ::CoTaskMemFree(folder);
    if (result.empty()) return "C:\\ProgramData\\";
    result = withSeparator(result);
    // Never freed: the store's exit-time clean-up may still ask for it.
    const std::string* kept = new std::string(result);
    const std::string* expected = nullptr;
    if (!known.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) delete kept;
    return result;
}

std::string defaultStoreFolder() { return machineDataFolder() + "tarn\\cascade\\"; }

bool pathExists(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return getAttributes(path, data);
}

bool isFolder(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return getAttributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// The folder's path without the separators at its end, a root ("C:\") kept whole.
std::string withoutSeparator(const std::string& folder)
{
    std::string out = folder;
    while (out.size() > 1 && isPathSeparator(out.back()) && out[out.size() - 2] != ':') out.pop_back();
    return out;
}

// Whether two texts are the same path text, case aside (as the file system compares names).
bool sameName(const std::wstring& one, const std::wstring& other)
{
    return ::CompareStringOrdinal(one.c_str(), static_cast<int>(one.size()), other.c_str(),
                                  static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
}

// Where the checked parts of a folder's full path begin: after the machine's
// data folder when the folder lies in it (every folder below the known
// folder: for the default store tarn\ and cascade\), else at its last part
// (the folder itself: the folders above a store moved elsewhere belong to
// whoever chose the place). npos for a root.
std::size_t checkedPartsBegin(const std::string& path)
{
    const std::string known = withoutSeparator(fullPath(machineDataFolder()));
    if (path.size() > known.size() + 1 && isPathSeparator(path[known.size()]) &&
        sameName(wide(path.substr(0, known.size())), wide(known)))
        return known.size() + 1;
    const std::size_t last = path.find_last_of("/\\");
    if (last == std::string::npos || last + 1 >= path.size()) return std::string::npos;
    return last + 1;
}

// The name the handle was opened by, from its volume's root
// ("\\ProgramData\\tarn"; empty text for the root itself), without a
// separator at its end. False when the system cannot tell.
bool openedName(HANDLE handle, std::wstring& name)
{
    std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)) / sizeof(DWORD) + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
        const FILE_NAME_INFO* information = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
        if (::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(), bytes)) {
            if (information->FileNameLength > bytes - offsetof(FILE_NAME_INFO, FileName)) return false;
            name.assign(information->FileName, information->FileNameLength / sizeof(wchar_t));
            while (!name.empty() && name.back() == L'\\') name.pop_back();
            return true;
        }
        if (::GetLastError() != ERROR_MORE_DATA) return false;
        // The length needed is told; a system that does not tell it gets twice the room.
        const std::size_t needed = sizeof(FILE_NAME_INFO) + information->FileNameLength;
        buffer.resize(std::max(buffer.size() * 2, needed / sizeof(DWORD) + 1));
    }
    return false;
}

// The machine's data folder's name as opened (openedName), asked once per
// process: the known folder does not move while a process runs, and only
// administrators may rename or replace it. False while it cannot be had.
bool knownFolderName(std::wstring& name)
{
    static std::atomic<const std::wstring*> known{nullptr};
    if (const std::wstring* kept = known.load(std::memory_order_acquire)) {
        name = *kept;
        return true;
    }
    ScopedHandle handle(::CreateFileW(wide(machineDataFolder()).c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid() || !openedName(handle.get(), name)) return false;
    // Never freed: the store's exit-time clean-up may still ask for it.
    const std::wstring* kept = new (std::nothrow) std::wstring(name);
    const std::wstring* expected = nullptr;
    if (kept && !known.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) delete kept;
    return true;
}

// The file's number on its volume (the file system's FileInternalInformation,
// asked through ntdll: the Win32 calls that tell it also ask for the volume's
// information, which costs more than a whole read under Wine). False where
// it cannot be had; the caller then looks the other way.
bool fileNumber(HANDLE handle, LONGLONG& number)
{
    struct StatusBlock {
        union {
            LONG status;
            void* pointer;
        };
        ULONG_PTR information;
    };
    typedef LONG(WINAPI * Query)(HANDLE, StatusBlock*, void*, ULONG, int);
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!query) return false;
    StatusBlock block{};
    LARGE_INTEGER index{};
    const int kFileInternalInformation = 6;
    if (query(handle, &block, &index, sizeof(index), kFileInternalInformation) < 0) return false;
    number = index.QuadPart;
    return true;
}

// A chain of folders checked and held (HeldFolders::hold), kept for the
// process so that later operations on the same folder check nothing again:
// the handles are open without FILE_SHARE_DELETE, so no folder of the chain
// can be renamed, removed or swapped for a junction while they are kept.
struct CheckedChain {
    std::wstring folder;                // the full path checked, without a separator at its end
    std::vector<ScopedHandle> handles;  // each folder of the chain, held against renaming
    std::wstring name;                  // the last folder's name as opened (openedName)
    bool named = false;                 // false when the system could not tell it

    // The file last found to be the entry it was opened by (HeldFolders::
    // namesEntry), in the last folder: its part and its identity (the
    // file's number and its creation time, which a reused number does not
    // keep). A later open that gives that same file under that same part
    // needs no second look at its name: whatever the name now is, the
    // handle is to the file found there before.
    struct Found {
        std::wstring part;
        LONGLONG number = 0;
        LONGLONG created = 0;
    };
    mutable std::mutex foundLock;
    mutable Found found;
    mutable bool hasFound = false;
};

// The one chain kept: that of the folder of the latest operation, which is
// the store's folder. Another folder's operation checks its own chain and
// takes the place; releaseCheckedFolders lets the kept one go. Never freed:
// the exit-time clean-up may still operate on the store.
struct KeptChain {
    std::mutex lock;
    std::shared_ptr<const CheckedChain> chain;
};

KeptChain& keptChain()
{
    static KeptChain* kept = new KeptChain();
    return *kept;
}

// The folders on the way to a store's folder, each opened and checked on
// its handle, and held open while the operation that needs them runs, so
// that nothing can change between the check and the use: a folder that is
// open without FILE_SHARE_DELETE cannot be renamed or removed, and so
// cannot be swapped for a junction while the operation's paths pass
// through it. The handles ask for no right the folder's users lack
// (traverse), and share reading and writing, so that other processes'
// operations hold the same folders at the same time. A chain that hold()
// checked and held whole is kept for the process (KeptChain) and taken
// again by the next hold() of the same folder without a call to the system.
class HeldFolders {
public:
    // Opens the folder above the first checked part (links followed: it is
    // not checked itself); its name is what the next one is compared with.
    // The machine's data folder is not opened each time: its name is asked
    // once per process (knownFolderName).
    Error start(const std::string& folder)
    {
        if (sameName(wide(folder), wide(withoutSeparator(fullPath(machineDataFolder())))) && knownFolderName(mName)) {
            mNamed = true;
            return OK;
        }
        ScopedHandle handle;
        const Error opened = open(folder, false, handle);
        if (opened != OK) return opened;
        mNamed = openedName(handle.get(), mName);
        mHandles.push_back(std::move(handle));
        return OK;
    }

    // Opens the folder at path, which names a part inside the last one
    // held, as the entry itself (FILE_FLAG_OPEN_REPARSE_POINT), and checks
    // it on that handle: IS_LINK when it is a reparse point (a junction, a
    // mount point, a symbolic link), or when it is not the entry the path
    // names, its name as opened being other than the last folder's and its
    // own part (a system that opens a link's target even when asked for the
    // link itself, as Wine does, tells the target's); NOT_FOUND when it is
    // missing or no folder.
    Error descend(const std::string& path)
    {
        ScopedHandle handle;
        const Error opened = open(path, true, handle);
        if (opened != OK) return opened;
        FILE_ATTRIBUTE_TAG_INFO information{};
        if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &information, sizeof(information)))
            return lastError();
        if (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return IS_LINK;
        if (!(information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return NOT_FOUND;
        std::wstring name;
        const bool named = openedName(handle.get(), name);
        // Where the system tells no name, the attributes alone decide.
        if (named && mNamed && !sameName(name, mName + L"\\" + lastPart(path))) return IS_LINK;
        mName = name;
        mNamed = named;
        mHandles.push_back(std::move(handle));
        return OK;
    }

    // Whether the file open at `handle` is the entry `path` names in the last
    // folder held: its name as opened is that folder's and its own part. A
    // system that opens a link's target even when asked for the link itself
    // (Wine) tells the target's name. True where no name can be told, or no
    // folder is held. `known`: the handle's basic information, when the
    // caller has it already.
    bool namesEntry(HANDLE handle, const std::string& path, const FILE_BASIC_INFO* known = nullptr) const
    {
        if (!mNamed) return true;
        // The name as opened costs the system a look-up of its own (under
        // Wine more than the rest of a read): a kept chain remembers the
        // file it last found to be the entry.
        LONGLONG number = 0, created = 0;
        const bool identified = mKept && identify(handle, number, created, known);
        if (identified) {
            std::lock_guard<std::mutex> guard(mKept->foundLock);
            const CheckedChain::Found& found = mKept->found;
            if (mKept->hasFound && found.number == number && found.created == created &&
                sameName(found.part, lastPart(path)))
                return true;
        }
        std::wstring name;
        if (!openedName(handle, name)) return true;
        if (!sameName(name, mName + L"\\" + lastPart(path))) return false;
        if (identified) rememberEntry(path, number, created);
        return true;
    }

    // The identity of the file open at `handle` (its number and creation
    // time; `known`: the handle's basic information, when the caller has it
    // already); false when it cannot be had.
    static bool identify(HANDLE handle, LONGLONG& number, LONGLONG& created, const FILE_BASIC_INFO* known = nullptr)
    {
        FILE_BASIC_INFO basic{};
        if (known) basic = *known;
        if (!fileNumber(handle, number) ||
            (!known && !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))))
            return false;
        created = basic.CreationTime.QuadPart;
        return true;
    }

    // Remembers the file of that identity as the entry at `path` in the
    // kept chain's last folder: once namesEntry has looked at its name, or
    // for a file this process has just renamed to that name itself.
    void rememberEntry(const std::string& path, LONGLONG number, LONGLONG created) const
    {
        if (!mKept) return;
        CheckedChain::Found identity;
        identity.part = lastPart(path);
        identity.number = number;
        identity.created = created;
        std::lock_guard<std::mutex> guard(mKept->foundLock);
        mKept->found = identity;
        mKept->hasFound = true;
    }

    // Holds the checked folders of the path down to `folder` (see
    // checkedPartsBegin): the kept chain when it is that folder's, else
    // each folder checked and held anew, and then kept.
    Error hold(const std::string& folder)
    {
        if (folder.empty()) return NOT_FOUND;
        const std::string path = withoutSeparator(fullPath(folder));
        const std::wstring key = wide(path);
        KeptChain& kept = keptChain();
        {
            std::lock_guard<std::mutex> guard(kept.lock);
            if (kept.chain && sameName(kept.chain->folder, key)) {
                mKept = kept.chain;
                mName = mKept->name;
                mNamed = mKept->named;
                return OK;
            }
        }
        const std::size_t begin = checkedPartsBegin(path);
        if (begin == std::string::npos) return OK;
        Error held = start(withoutSeparator(path.substr(0, begin)));
        for (std::size_t at = begin; held == OK && at < path.size();) {
            std::size_t end = at;
            while (end < path.size() && !isPathSeparator(path[end])) ++end;
            if (end > at) held = descend(path.substr(0, end));
            at = end + 1;
        }
        if (held != OK || !mAllHeld) return held;
        // Kept only when every folder of it is held against renaming.
        std::shared_ptr<CheckedChain> chain = std::make_shared<CheckedChain>();
        chain->folder = key;
        chain->handles.swap(mHandles);
        chain->name = mName;
        chain->named = mNamed;
        mKept = chain;
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.chain = mKept;
        return OK;
    }

    // Holds the folders down to the one that holds the entry at path; none
    // for a name without a folder (a device, or a file in the working directory).
    Error holdFolderOf(const std::string& path)
    {
        if (path.empty()) return NOT_FOUND;
        const std::string folder = parentFolder(path);
        return folder.empty() ? OK : hold(folder);
    }

    // Whether an operation that failed with `code` in the folders held
    // should run again on a chain checked anew: the system says that a
    // folder on the way is not there, which the kept chain's handles should
    // have prevented (a program outside the system's sharing rules removed
    // it, or its volume went). The kept chain is dropped, this holder is
    // empty, and the caller holds and runs once more; true once at most.
    bool checkAgain(DWORD code)
    {
        if (code != ERROR_PATH_NOT_FOUND || !mKept || mCheckedAgain) return false;
        mCheckedAgain = true;
        KeptChain& kept = keptChain();
        {
            std::lock_guard<std::mutex> guard(kept.lock);
            if (kept.chain == mKept) kept.chain.reset();
        }
        release();
        return true;
    }

    void release()
    {
        mHandles.clear();
        mKept.reset();
        mName.clear();
        mNamed = false;
        mAllHeld = true;
    }

private:
    Error open(const std::string& path, bool asEntry, ScopedHandle& handle)
    {
        const std::wstring name = wide(path);
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (asEntry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        DWORD access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        for (int retry = 0;; ++retry) {
            handle = ScopedHandle(::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, flags, nullptr));
            if (handle.valid()) return OK;
            const DWORD code = ::GetLastError();
            // A folder that refuses the traverse right (its files may still
            // be reached with the privilege to bypass traverse checks) is
            // checked all the same, if not held against renaming: a handle
            // with no right to the folder's data takes no part in sharing.
            // Its chain is checked again at every operation.
            if (code == ERROR_ACCESS_DENIED && access != (FILE_READ_ATTRIBUTES | SYNCHRONIZE)) {
                access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
                mAllHeld = false;
                continue;
            }
            // Another process holds the folder open to rename or delete it, for a moment.
            if (code != ERROR_SHARING_VIOLATION || retry >= kRetries) return fromWindowsError(code);
            ::Sleep(kRetryStepMs * static_cast<DWORD>(retry + 1));
        }
    }

    // The path's last part, in UTF-16.
    static std::wstring lastPart(const std::string& path)
    {
        const std::size_t last = path.find_last_of("/\\");
        return wide(last == std::string::npos ? path : path.substr(last + 1));
    }

    std::vector<ScopedHandle> mHandles;
    std::shared_ptr<const CheckedChain> mKept;   // the chain held, when it is kept
    std::wstring mName;    // the last folder's name as opened (openedName)
    bool mNamed = false;   // false when the system could not tell it
    bool mAllHeld = true;  // false when a folder could be opened only without the traverse right
    bool mCheckedAgain = false;   // checkAgain said so once already
};

// Removes the folders, made by this call, last first; what cannot be removed
// stays (a standard account may not delete the folders it made).
void removeMadeFolders(const std::vector<std::string>& made)
{
    for (std::vector<std::string>::const_reverse_iterator folder = made.rbegin(); folder != made.rend(); ++folder)
        if (::RemoveDirectoryW(wide(*folder).c_str())) detail::recordOperation(ENTRY_REMOVED, *folder);
}

} // namespace

void releaseCheckedFolders()
{
    std::shared_ptr<const CheckedChain> released;
    {
        KeptChain& kept = keptChain();
        std::lock_guard<std::mutex> guard(kept.lock);
        released.swap(kept.chain);
    }
    // The handles close here, outside the lock; an operation still running
    // on the chain closes them when it ends.
}

Error repairFolderMode(const std::string& /*folder*/, int /*mode*/)
{
    // Folders have access lists here, given as they are made; no mode to mend.
    return OK;
}

Error makeFolderChain(const std::string& given, int /*mode*/)
{
    if (given.empty()) return NOT_FOUND;
    // "." and ".." parts resolved first, so that the last part is the store folder.
    const std::string path = withoutSeparator(fullPath(given));
    // The root stays as it is: "C:\", "\\server\share\" or "\\?\C:\".
    std::size_t at = 0;
    if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
        at = 2;
        const bool verbatim = path.size() >= 4 && path[2] == '?' && isPathSeparator(path[3]);
        if (verbatim) at = 4;
        int parts = verbatim ? 1 : 2;   // a drive after "\\?\", server and share after "\\"
        while (parts > 0 && at < path.size()) {
            while (at < path.size() && !isPathSeparator(path[at])) ++at;
            if (at < path.size()) ++at;
            --parts;
        }
    } else if (path.size() >= 2 && path[1] == ':') {
        at = path.size() >= 3 && isPathSeparator(path[2]) ? 3 : 2;
    }
    const StoreAccess* access = storeAccess();
    if (!access) return IO_ERROR;
    const std::size_t checkedFrom = checkedPartsBegin(path);
    // Each checked folder is held from its check on, so that the next one is
    // made in, or found in, the folder that was checked.
    HeldFolders held;
    bool holding = false;
    std::vector<std::string> made;
    auto fail = [&held, &made](Error error) {
        held.release();
        removeMadeFolders(made);
        return error;
    };
    for (;;) {
        std::size_t next = at;
        while (next < path.size() && !isPathSeparator(path[next])) ++next;
        const std::string prefix = path.substr(0, next);
        const bool skip = next == at;   // a doubled separator, or the end
        if (!skip && !isFolder(prefix)) {
            Error injected;
            if (detail::takeFault(FAULT_FOLDER_ACCESS, injected)) return fail(injected);
            if (makeFolderWithAccess(prefix, *access, next >= path.size())) {
                detail::recordOperation(FOLDER_MADE, prefix);
                made.push_back(prefix);
                flushFolder(prefix);
                flushFolder(parentFolder(prefix));
            } else {
                const DWORD code = ::GetLastError();
                // Another process may have made it in the meantime; it may not
                // have flushed its entry yet, and this caller is about to rely on it.
                if (code != ERROR_ALREADY_EXISTS || !isFolder(prefix))
                    return fail(code == ERROR_ALREADY_EXISTS ? ALREADY_EXISTS : fromWindowsError(code));
                flushFolder(parentFolder(prefix));
            }
        }
        if (!skip && checkedFrom != std::string::npos && at >= checkedFrom) {
            Error checked = OK;
            if (!holding) checked = held.start(withoutSeparator(path.substr(0, checkedFrom)));
            holding = true;
            if (checked == OK) checked = held.descend(prefix);
            if (checked != OK) return fail(checked);
        }
        if (next >= path.size()) break;
        at = next + 1;
    }
    // A folder made anew where a kept chain had one (taken away by a program
    // outside the system's sharing rules): that chain holds the old folders.
    if (!made.empty()) releaseCheckedFolders();
    return isFolder(path) ? OK : NOT_FOUND;
}

namespace {

// The owner the calling process gives what it makes (its token's default
// owner: the administrators for an administrator, else the account), copied
// into `sid`; false when it cannot be had.
bool defaultOwner(std::vector<BYTE>& sid)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token) &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    const ScopedHandle closing(token);
    // An administrator takes the ownership of another account's folder by
    // this privilege, whatever that folder's list grants; without it (a
    // standard account) nothing changes here.
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &privileges.Privileges[0].Luid))
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) return false;
    const PSID owner = reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    sid.resize(::GetLengthSid(owner));
    return ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), owner) != 0;
}

// Whether the folder open at `handle` has that owner and exactly that
// protected access list.
bool hasAccess(HANDLE handle, PSID owner, PACL wanted)
{
    PSID current = nullptr;
    PACL list = nullptr;
    LocalMemory descriptor;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &current,
                          nullptr, &list, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.address())) !=
        ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(descriptor.as<void>(), &control, &revision))
        return false;
    return current && ::EqualSid(current, owner) && (control & SE_DACL_PROTECTED) && list && wanted &&
           list->AclSize == wanted->AclSize && std::memcmp(list, wanted, wanted->AclSize) == 0;
}

// Opens the folder as the entry itself with the rights asked; IS_LINK for a
// reparse point.
Error openFolderEntry(const std::string& folder, DWORD rights, ScopedHandle& handle)
{
    const std::wstring name = wide(folder);
    handle = ScopedHandle(::CreateFileW(name.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return lastError();
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle.get(), &information)) return lastError();
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return IS_LINK;
    return OK;
}

} // namespace

Error giveFolderChainStoreAccess(const std::string& given, std::vector<std::string>& changed,
                                 std::vector<std::string>& refused)
{
    if (given.empty()) return NOT_FOUND;
    const std::string path = withoutSeparator(fullPath(given));
    const std::size_t checkedFrom = checkedPartsBegin(path);
    if (checkedFrom == std::string::npos) return OK;
    const StoreAccess* access = storeAccess();
    std::vector<BYTE> owner;
    if (!access || !defaultOwner(owner)) return IO_ERROR;
    // The chain checked and held first, as every operation holds it: a
    // reparse point anywhere in it (which Wine opens as its target, by the
    // same flag) is refused before any folder is changed, and none can be
    // swapped in while the lists are given.
    std::string existing = path;
    while (!isFolder(existing) && existing.size() > checkedFrom) existing = withoutSeparator(parentFolder(existing));
    HeldFolders held;
    if (existing.size() >= checkedFrom) {
        const Error linked = held.hold(existing);
        if (linked != OK) return linked;
    }
    for (std::size_t at = checkedFrom; at <= path.size();) {
        std::size_t next = at;
        while (next < path.size() && !isPathSeparator(path[next])) ++next;
        const std::string folder = path.substr(0, next);
        const bool last = next >= path.size();
        at = next + 1;
        if (!isFolder(folder)) {
            if (last) break;
            continue;
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL wanted = nullptr;
        if (!::GetSecurityDescriptorDacl(last ? access->storeFolder : access->upperFolder, &present, &wanted,
                                         &defaulted) ||
            !present)
            return IO_ERROR;
        ScopedHandle handle;
        Error opened = openFolderEntry(folder, READ_CONTROL, handle);
        if (opened != OK) return opened;
        if (!hasAccess(handle.get(), owner.data(), wanted)) {
            // The owner first (by the privilege, or the list's grant), then
            // the list, which the new owner may give.
            Error given = openFolderEntry(folder, READ_CONTROL | WRITE_OWNER, handle);
            if (given == OK &&
                ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner.data(), nullptr,
                                  nullptr, nullptr) != ERROR_SUCCESS)
                given = ACCESS_DENIED;
            if (given == OK) given = openFolderEntry(folder, READ_CONTROL | WRITE_DAC, handle);
            if (given == OK &&
                ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  wanted, nullptr) != ERROR_SUCCESS)
                given = ACCESS_DENIED;
            if (given == IS_LINK) return IS_LINK;
            if (given == OK) changed.push_back(withSeparator(folder));
            else refused.push_back(withSeparator(folder));
        }
        if (last) break;
    }
    return OK;
}

Error removeFile(const std::string& path)
{
    if (path.empty()) return NOT_FOUND;
    HeldFolders held;
    const std::wstring name = wide(path);
    for (;;) {
        const Error linked = held.holdFolderOf(path);
        if (linked != OK) return linked;
        const DWORD code = retried([&] { return ::DeleteFileW(name.c_str()) != 0; });
        if (held.checkAgain(code)) continue;
        if (code == ERROR_SUCCESS) detail::recordOperation(ENTRY_REMOVED, path);
        return fromWindowsError(code);
    }
}

Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content)
{
    FileFacts facts;
    return readWholeFile(path, maxBytes, content, facts);
}

namespace {

// What openFileEntry tells of the file it opened, from the handle.
struct EntryFacts {
    std::uint64_t size = 0;
    long long modifiedSeconds = 0;
};

// Opens the regular file at the path as the entry itself, with its folders
// held (held.holdFolderOf), and reads its facts from that handle. IS_LINK
// for a reparse point (FILE_FLAG_OPEN_REPARSE_POINT opens one as what it
// is) and for a handle whose name as opened is not the path's, as where a
// system opens a link's target even when asked for the link (Wine);
// IO_ERROR for anything but a file on a disk. The facts come from
// GetFileInformationByHandleEx, which answers from the open file; the
// older GetFileInformationByHandle also asks for the volume's information,
// a call of its own that costs more than the rest of a read under Wine.
Error openFileEntry(const std::string& path, DWORD rights, DWORD flags, HeldFolders& held, ScopedHandle& file,
                    EntryFacts& facts)
{
    if (path.empty()) return NOT_FOUND;
    const std::wstring name = wide(path);
    for (;;) {
        const Error linked = held.holdFolderOf(path);
        if (linked != OK) return linked;
        const auto openFile = [&] {
            file = ScopedHandle(::CreateFileW(name.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
            return file.valid();
        };
        if (openFile()) break;
        const DWORD first = ::GetLastError();
        if (held.checkAgain(first)) continue;
        // What is at the name is asked only when it cannot be opened as a file.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (getAttributes(path, data) &&
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
            if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return IS_LINK;
            // A folder, or a link to one that the system shows as the folder
            // (Wine): told apart by the name its handle was opened by. A path
            // that ends in a separator names the folder itself.
            if (isPathSeparator(path.back())) return IO_ERROR;
            ScopedHandle folder(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
            return folder.valid() && !held.namesEntry(folder.get(), path) ? IS_LINK : IO_ERROR;
        }
        if (!isPassing(first)) return fromWindowsError(first);
        const DWORD opened = retried(openFile);
        if (opened != ERROR_SUCCESS) return fromWindowsError(opened);
        break;
    }
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)) ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)))
        return lastError();
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !held.namesEntry(file.get(), path, &basic))
        return IS_LINK;
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        standard.Directory)
        return IO_ERROR;
    facts.size = standard.EndOfFile.QuadPart < 0 ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    facts.modifiedSeconds = secondsSince1970(static_cast<unsigned long long>(basic.LastWriteTime.QuadPart));
    return OK;
}

} // namespace

Error readWholeFile(const std::string& path, std::size_t maxBytes, std::string& content, FileFacts& facts)
{
    HeldFolders held;
    ScopedHandle file;
    EntryFacts entry;
    const Error opened = openFileEntry(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, held, file, entry);
    if (opened != OK) return opened;
    Error injected;
    if (detail::takeFault(FAULT_READ, injected)) return injected;
    FileFacts found;
    found.size = entry.size;
    found.modifiedSeconds = entry.modifiedSeconds;
    if (entry.size > maxBytes) {
        facts = found;
        return TOO_LARGE;
    }

    // Room for one byte more than the size told: a read that comes back
    // short is the end of the file (a disk file's synchronous read stops
    // short only there), so a file of the size told is read in one call.
    // One that has grown since is read on, within the bound.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(entry.size) + (entry.size < maxBytes ? 1 : 0));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= maxBytes) {
                char probe;
                DWORD more = 0;
                if (!::ReadFile(file.get(), &probe, 1, &more, nullptr)) return lastError();
                if (more > 0) return TOO_LARGE;
                break;
            }
            bytes.resize(std::min(maxBytes, bytes.size() + 4096));
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file.get(), &bytes[filled], chunk, &got, nullptr)) return lastError();
        filled += got;
        if (got < chunk) break;
    }
    bytes.resize(filled);
    content.swap(bytes);
    found.size = filled;
    facts = found;
    return OK;
}

bool fileSize(const std::string& path, std::uint64_t& size)
{
    HeldFolders held;
    ScopedHandle file;
    EntryFacts facts;
    if (openFileEntry(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, held, file, facts) != OK) return false;
    size = facts.size;
    return true;
}

bool everyoneHasAccess(const std::string& path)
{
    if (path.empty()) return false;
    WorldSid world;
    if (!world.sid()) return false;
    PACL list = nullptr;
    LocalMemory descriptor;
    if (::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &list, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.address())) !=
        ERROR_SUCCESS)
        return false;
    const DWORD rights = worldRights(list, world.sid());
    return (rights & kEveryoneFileRights) == kEveryoneFileRights;
}

int filePermissions(const std::string& /*path*/) { return -1; }

Error createTempFile(const std::string& folder, const std::string& prefix, TempFile& file)
{
    Error injected;
    if (detail::takeFault(FAULT_CREATE, injected)) return injected;
    HeldFolders held;
    Error linked = held.hold(folder);
    if (linked != OK) return linked;
    const StoreAccess* access = storeAccess();
    if (!access) return IO_ERROR;
    // The file gets the store file's grant as it is made, in the same call:
    // no later step can leave the store file without it.
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = const_cast<SECURITY_DESCRIPTOR*>(&access->fileDescriptor);
    security.bInheritHandle = FALSE;
    const std::string base = withSeparator(folder) + prefix;
    const int kAttempts = 64;
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string suffix;
        if (!detail::takeQueuedSuffix(suffix)) suffix = uniqueSuffix();
        const std::string path = base + suffix;
        const std::wstring name = wide(path);
        HANDLE handle = INVALID_HANDLE_VALUE;
        // CREATE_NEW: nothing already at the name, file or link, is ever
        // opened. No shared deletion: while the writer holds the file,
        // nobody (a sweep of left files included) can delete or rename it.
        code = retried([&] {
            // The right to read its attributes too: its identity is asked
            // before it is renamed to the store file's name (commitTempFile).
            handle = ::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, &security,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            return handle != INVALID_HANDLE_VALUE;
        });
        if (held.checkAgain(code)) {
            linked = held.hold(folder);
            if (linked != OK) return linked;
            code = ERROR_FILE_EXISTS;
            continue;
        }
        if (code == ERROR_SUCCESS) {
            file.handle = toHandle(handle);
            file.path = path;
            // Made with the grant to every account, which the trace's modes write as 0666.
            detail::recordMode(FILE_CREATED, path, 0666);
            return OK;
        }
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return fromWindowsError(code);
}

Error writeAll(TempFile& file, const void* data, std::size_t length)
{
    Error injected;
    if (detail::takeFault(FAULT_WRITE, injected)) return injected;
    if (file.handle == NO_HANDLE) return IO_ERROR;
    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < length) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - written, 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(fromHandle(file.handle), bytes + written, chunk, &done, nullptr)) return lastError();
        if (done == 0) return IO_ERROR;
        written += done;
    }
    detail::recordWrite(file.path, data, length);
    return OK;
}

Error syncFile(TempFile& file)
{
    Error injected;
    if (detail::takeFault(FAULT_SYNC, injected)) return injected;
    if (file.handle == NO_HANDLE) return IO_ERROR;
    if (!::FlushFileBuffers(fromHandle(file.handle))) return lastError();
    detail::recordOperation(FILE_SYNCED, file.path);
    return OK;
}

Error grantEveryoneAccess(TempFile& file)
{
    // createTempFile gave the file its grant as it made it.
    return file.handle == NO_HANDLE ? IO_ERROR : OK;
}

void closeFile(TempFile& file)
{
    if (file.handle != NO_HANDLE) ::CloseHandle(fromHandle(file.handle));
    file.handle = NO_HANDLE;
}

namespace {

// replaceFile with the target's folders held by `held`.
Error replaceHeld(const std::string& source, const std::string& target, HeldFolders& held)
{
    Error injected;
    if (detail::takeFault(FAULT_RENAME, injected)) return injected;
    if (source.empty() || target.empty()) return NOT_FOUND;
    const std::wstring from = wide(source);
    const std::wstring to = wide(target);
    for (;;) {
        const Error linked = held.holdFolderOf(target);
        if (linked != OK) return linked;
        const DWORD code = retried([&] {
            return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        });
        if (held.checkAgain(code)) continue;
        if (code == ERROR_SUCCESS) detail::recordOperation(ENTRY_RENAMED_THROUGH, source, target);
        return fromWindowsError(code);
    }
}

} // namespace

Error replaceFile(const std::string& source, const std::string& target)
{
    HeldFolders held;
    return replaceHeld(source, target, held);
}

Error commitTempFile(TempFile& file, const std::string& target)
{
    // The file's identity while it is still open: once renamed, it is the
    // entry at the target's name, which the next read need not look at again.
    LONGLONG number = 0, created = 0;
    const bool identified = file.handle != NO_HANDLE && HeldFolders::identify(fromHandle(file.handle), number, created);
    closeFile(file);
    HeldFolders held;
    const Error replaced = replaceHeld(file.path, target, held);
    if (replaced == OK && identified) held.rememberEntry(target, number, created);
    return replaced;
}

bool removeTempFileIfLeft(const std::string& path, long long writerProcessId)
{
    if (path.empty() || isProcessAlive(writerProcessId)) return false;
    HeldFolders held;
    if (held.holdFolderOf(path) != OK) return false;
    // Once: a sharing violation is a writer's handle, not a passing scanner.
    if (!::DeleteFileW(wide(path).c_str())) return false;
    detail::recordOperation(ENTRY_REMOVED, path);
    return true;
}

Error syncFolder(const std::string& folder)
{
    Error injected;
    if (detail::takeFault(FAULT_SYNC_FOLDER, injected)) return injected;
    return folder.empty() ? NOT_FOUND : OK;
}

Error listFolder(const std::string& folder, std::vector<std::string>& names)
{
    if (folder.empty()) return NOT_FOUND;
    HeldFolders held;
    WIN32_FIND_DATAW entry;
    HANDLE search = INVALID_HANDLE_VALUE;
    for (;;) {
        const Error linked = held.hold(folder);
        if (linked != OK) return linked;
        search = ::FindFirstFileExW(wide(withSeparator(folder) + "*").c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) break;
        const DWORD code = ::GetLastError();
        if (!held.checkAgain(code)) return fromWindowsError(code);
    }
    std::vector<std::string> found;
    DWORD code = ERROR_SUCCESS;
    for (;;) {
        const std::string name = narrow(entry.cFileName);
        if (name != "." && name != "..") found.push_back(name);
        if (!::FindNextFileW(search, &entry)) {
            code = ::GetLastError();
            break;
        }
    }
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return fromWindowsError(code);
    names.swap(found);
    return OK;
}

bool fileModifiedTime(const std::string& path, long long& seconds)
{
    HeldFolders held;
    ScopedHandle file;
    EntryFacts facts;
    if (openFileEntry(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, held, file, facts) != OK) return false;
    seconds = facts.modifiedSeconds;
    return true;
}

FileIdentity fileIdentity(const std::string& path)
{
    FileIdentity identity;
    if (path.empty()) return identity;
    ScopedHandle opened(::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    if (!opened.valid() || !::GetFileInformationByHandle(opened.get(), &information)) return identity;
    identity.present = true;
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    identity.modifiedSeconds = secondsSince1970(information.ftLastWriteTime);
    return identity;
}

Error allowEveryoneToRead(TempFile& file) { return file.handle == NO_HANDLE ? IO_ERROR : OK; }

// openNamedMutex and the rest of the named mutex: named_mutex_windows.cpp.

// ---- environment --------------------------------------------------------------

std::string environment(const char* name)
{
    if (!name || !*name) return std::string();
    const std::wstring key = wide(name);
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = ::GetEnvironmentVariableW(key.c_str(), &value[0], static_cast<DWORD>(value.size()));
        if (length == 0) return std::string();
        if (length < value.size()) {
            value.resize(length);
            return narrow(value.c_str());
        }
        value.resize(length);
    }
    return std::string();
}

bool setEnvironment(const char* name, const std::string& value)
{
    if (!name || !*name) return false;
    // The runtime's copy (getenv) and the process's environment both change.
    return ::_wputenv_s(wide(name).c_str(), wide(value).c_str()) == 0;
}

// ---- the library's own lifetime ----------------------------------------------------

void atFork(void (*)(), void (*)(), void (*)(), bool) {}
void atForkBetween(void (*)(), void (*)(), void (*)()) {}

void keepLibraryLoaded()
{
    static const bool pinned = [] {
        HMODULE module = nullptr;
        return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                    reinterpret_cast<LPCWSTR>(&thisModule), &module) != 0;
    }();
    (void)pinned;
}

bool otherThreadsEndedForExit()
{
    // During process shutdown the loader reports it; the DLL's exit-time
    // clean-up runs then, after ExitProcess has ended every other thread.
    typedef BOOLEAN(WINAPI * ShutdownQuery)();
    static const ShutdownQuery query = reinterpret_cast<ShutdownQuery>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query != nullptr && query() != FALSE;
}

void releaseFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

} // namespace os
} // namespace tarn

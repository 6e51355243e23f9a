// The named mutex on Windows: the kernel mutex "Global\\<name>", with an
// access list that lets every account wait on it and release it, or the
// logon session's "<name>" when the global one cannot be had. A store
// folder other than the default one adds the digest of the folder's
// identity to the name, so that every spelling of one folder meets one
// mutex (os.h has the whole contract).
#include "windows_support.h"

#include <sddl.h>

#include "os.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tarn {
namespace os {

using namespace windows;

namespace {

// A folder's path as Windows compares it: ASCII letters in lower case, one
// kind of separator, one at the end.
std::string comparableFolder(const std::string& folder)
{
    std::string out = withSeparator(folder);
    for (char& c : out) {
        if (c == '/') c = '\\';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The folder's identity as Windows resolves it: the final path of the opened
// folder (links, junctions, "." and "..", "\\?\" and short names resolved, each
// part as the file system stores it) on its volume's device, in upper case.
// Every spelling of one folder gives the same text.
Error folderIdentity(const std::string& folder, std::wstring& identity)
{
    ScopedHandle opened(::CreateFileW(wide(folder).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.valid()) return lastError();
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(opened.get(), &information)) return lastError();
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return ALREADY_EXISTS;
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0;; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(opened.get(), &path[0], static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
        if (length == 0) return lastError();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (attempt == 3) return IO_ERROR;
        path.resize(length);   // the size needed, terminator included
    }
    // The file system compares names without case; some keep a name's case
    // as it was asked for rather than as it was made.
    const int units = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(),
                                      static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr, 0);
    if (units <= 0) return IO_ERROR;
    identity.assign(static_cast<std::size_t>(units), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()), &identity[0],
                    units, nullptr, nullptr, 0);
    return OK;
}

// FNV-1a, 64 bits, in hexadecimal: a digest to tell folders apart, not a secret.
std::string digestText(const std::wstring& text)
{
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (wchar_t unit : text) {
        for (int byte = 0; byte < 2; ++byte) {
            digest ^= (static_cast<std::uint64_t>(unit) >> (8 * byte)) & 0xFF;
            digest *= 0x100000001b3ULL;
        }
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(digest >> shift) & 0xF];
    return out;
}

// What follows the mutex's name for the store in lockFolder: nothing for the
// default store's folder, however it is spelled, else "-" and the digest of
// the folder's identity. A missing folder is made first (with the store
// folder's access list), as the POSIX layer makes it for its lock file, so
// that the mutex is named by the folder the store will use: opening the
// mutex before the first save makes it gives the same name as opening it
// after. False when the folder cannot be made or opened.
bool mutexNameSuffix(const std::string& lockFolder, std::string& suffix)
{
    std::wstring identity;
    Error found = folderIdentity(lockFolder, identity);
    if (found == NOT_FOUND && makeFolderChain(lockFolder, 0) == OK) found = folderIdentity(lockFolder, identity);
    if (found != OK) return false;
    std::wstring defaultIdentity;
    const bool isDefault = folderIdentity(defaultStoreFolder(), defaultIdentity) == OK && defaultIdentity == identity;
    suffix = isDefault ? std::string() : "-" + digestText(identity);
    return true;
}

// The suffixes worked out, by the folder's full path: a relative folder is
// resolved against the working directory of each open first (in the
// process, without asking the file system), so that a process that changes
// its working directory opens the mutex of the folder its accesses now
// reach. Opening a mutex then asks the OS nothing more. A folder's identity
// stays while the process runs unless a folder on its path is replaced,
// which the folders' access lists leave to administrators. Never freed: the
// exit-time clean-up may still take the mutex.
struct MutexNames {
    std::mutex lock;
    std::map<std::string, std::string> suffixes;
};

MutexNames& mutexNames()
{
    static MutexNames* names = new MutexNames();
    return *names;
}

// The kernel name of the mutex for a store in lockFolder (see os.h); empty
// when the folder cannot be had.
std::string kernelMutexName(const std::string& lockFolder, const std::string& name)
{
    if (lockFolder.empty()) return name;
    const std::string folder = withSeparator(fullPath(lockFolder));
    if (comparableFolder(folder) == comparableFolder(defaultStoreFolder())) return name;
    MutexNames& names = mutexNames();
    {
        std::lock_guard<std::mutex> guard(names.lock);
        std::map<std::string, std::string>::const_iterator known = names.suffixes.find(folder);
        if (known != names.suffixes.end()) return name + known->second;
    }
    // Worked out without the lock: two threads that both do give one answer.
    std::string suffix;
    if (!mutexNameSuffix(folder, suffix)) return std::string();
    std::lock_guard<std::mutex> guard(names.lock);
    names.suffixes.emplace(folder, suffix);
    return name + suffix;
}

// Every account may wait on the mutex and release it; the system and the
// administrators have all rights. Without such a list a mutex made by one
// account would be closed to the others. Built once; never freed. Null
// while it cannot be built (the mutex then gets the default list).
void* mutexDescriptor()
{
    static std::atomic<void*> built{nullptr};
    if (void* descriptor = built.load(std::memory_order_acquire)) return descriptor;
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x00100001;;;WD)", SDDL_REVISION_1, &made, nullptr))
        return nullptr;
    void* expected = nullptr;
    if (!built.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        ::LocalFree(made);
        return expected;
    }
    return made;
}

// The handles that openNamedMutex gave under the session's own name, until
// they are closed: few or none, so a set under a lock, asked only when the
// count says there is one.
struct SessionMutexes {
    std::mutex lock;
    std::set<HANDLE> handles;
    std::atomic<int> count{0};
};

SessionMutexes& sessionMutexes()
{
    static SessionMutexes* mutexes = new SessionMutexes();   // never freed: exit-time clean-up may close one
    return *mutexes;
}

} // namespace

Handle openNamedMutex(const std::string& lockFolder, const std::string& name)
{
    if (name.empty()) return NO_HANDLE;
    const std::string kernelName = kernelMutexName(lockFolder, name);
    if (kernelName.empty()) return NO_HANDLE;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.bInheritHandle = FALSE;
    attributes.lpSecurityDescriptor = mutexDescriptor();
    const DWORD access = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    // The global name reaches the processes of every logon session (fast user
    // switching, remote desktop, services); the session's own name is better
    // than no lock at all, and isMachineWideMutex tells the caller which it has.
    HANDLE mutex = ::CreateMutexExW(&attributes, wide("Global\\" + kernelName).c_str(), 0, access);
    if (mutex) return toHandle(mutex);
    mutex = ::CreateMutexExW(&attributes, wide(kernelName).c_str(), 0, access);
    if (!mutex) return NO_HANDLE;
    SessionMutexes& session = sessionMutexes();
    std::lock_guard<std::mutex> guard(session.lock);
    session.handles.insert(mutex);
    ++session.count;
    return toHandle(mutex);
}

bool isMachineWideMutex(Handle mutex)
{
    if (mutex == NO_HANDLE) return false;
    SessionMutexes& session = sessionMutexes();
    if (session.count.load() == 0) return true;
    std::lock_guard<std::mutex> guard(session.lock);
    return session.handles.count(fromHandle(mutex)) == 0;
}

bool namedMutexOpenedHere(Handle mutex) { return mutex != NO_HANDLE; }

bool lockFileHolder(const std::string& /*path*/, unsigned long& /*pid*/, std::string& /*account*/) { return false; }

bool lockNamedMutex(Handle mutex, int timeoutMs)
{
    if (mutex == NO_HANDLE) return false;
    const DWORD wait = ::WaitForSingleObject(fromHandle(mutex), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

void unlockNamedMutex(Handle mutex)
{
    if (mutex != NO_HANDLE) ::ReleaseMutex(fromHandle(mutex));
}

void closeNamedMutex(Handle mutex)
{
    if (mutex == NO_HANDLE) return;
    SessionMutexes& session = sessionMutexes();
    if (session.count.load() > 0) {
        // Forgotten before it is closed: the system may give its value to the next handle.
        std::lock_guard<std::mutex> guard(session.lock);
        if (session.handles.erase(fromHandle(mutex)) > 0) --session.count;
    }
    ::CloseHandle(fromHandle(mutex));
}

} // namespace os
} // namespace tarn

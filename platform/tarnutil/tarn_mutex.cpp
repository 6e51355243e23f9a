// TarnMutex on the OS layer's lock files: "<lockFolder()><name>.lock", locked
// exclusively. Every object opens the file itself, so two objects exclude each
// other even within one process, and the OS drops the lock of a process that
// dies.
#include "tarn_mutex.h"

#include "file_location.h"
#include "../os/os.h"

namespace {

// Longer names would not leave room for the suffix in a file name.
const int kMaxNameLength = 200;

// The folder mode when the mutex creates the store folder: the store's own.
const int kFolderMode = 0770;

bool validName(const TStr& name)
{
    const std::string& text = name.str();
    if (text.empty() || text.size() > static_cast<std::size_t>(kMaxNameLength) || text[0] == '.') return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

} // namespace

TarnMutex::TarnMutex() : mHandle(-1), mHeld(false) {}

TarnMutex::~TarnMutex()
{
    release();
    tarn::os::closeLockFile(mHandle);
}

bool TarnMutex::open(const TStr& name)
{
    if (!validName(name)) return false;
    const std::string folder = lockFolder().str();
    if (!tarn::os::isFolder(folder) && tarn::os::makeFolderChain(folder, kFolderMode) != tarn::os::OK) return false;
    int handle = tarn::os::openLockFile(folder + name.str() + ".lock");
    if (handle < 0) return false;
    // Opening again gives up the mutex held under the previous name.
    release();
    tarn::os::closeLockFile(mHandle);
    mHandle = handle;
    return true;
}

bool TarnMutex::tryLock() { return lock(0); }

bool TarnMutex::lock(int timeoutMs)
{
    if (mHandle < 0) return false;
    if (mHeld) return true;
    mHeld = tarn::os::lockFile(mHandle, timeoutMs < 0 ? -1 : timeoutMs);
    return mHeld;
}

void TarnMutex::release()
{
    if (!mHeld) return;
    tarn::os::unlockFile(mHandle);
    mHeld = false;
}

bool TarnMutex::isHeld() const { return mHeld; }

TStr TarnMutex::lockFolder() { return TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()); }

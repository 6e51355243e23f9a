// TarnMutex on the OS layer's named mutex: a lock file in lockFolder() on
// POSIX, a kernel mutex on Windows. Every object opens the mutex itself, and
// the OS gives up the lock of a process that dies.
#include "tarn_mutex.h"

#include "file_location.h"
#include "../os/os.h"

namespace {

// Longer names would not leave room for the suffix in a file name.
const int kMaxNameLength = 200;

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

TarnMutex::TarnMutex() : mHandle(tarn::os::NO_HANDLE), mHeld(false) {}

TarnMutex::~TarnMutex()
{
    release();
    tarn::os::closeNamedMutex(mHandle);
}

bool TarnMutex::open(const TStr& name)
{
    if (!validName(name)) return false;
    tarn::os::Handle handle = tarn::os::openNamedMutex(lockFolder().str(), name.str());
    if (handle == tarn::os::NO_HANDLE) return false;
    // Opening again gives up the mutex held under the previous name.
    release();
    tarn::os::closeNamedMutex(mHandle);
    mHandle = handle;
    return true;
}

bool TarnMutex::tryLock() { return lock(0); }

bool TarnMutex::lock(int timeoutMs)
{
    if (mHandle == tarn::os::NO_HANDLE) return false;
    // A holder made by fork is the parent's: in the child it holds nothing.
    if (mHeld && !tarn::os::namedMutexOpenedHere(mHandle)) mHeld = false;
    if (mHeld) return true;
    mHeld = tarn::os::lockNamedMutex(mHandle, timeoutMs < 0 ? -1 : timeoutMs);
    return mHeld;
}

void TarnMutex::release()
{
    if (!mHeld) return;
    tarn::os::unlockNamedMutex(mHandle);
    mHeld = false;
}

bool TarnMutex::isHeld() const { return mHeld && tarn::os::namedMutexOpenedHere(mHandle); }

bool TarnMutex::isMachineWide() const { return tarn::os::isMachineWideMutex(mHandle); }

TStr TarnMutex::lockFolder() { return TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()); }

// CascadeLock: the scoped holder of the machine-wide mutex that serialises the
// engine's table operations across processes.
#pragma once

#include <tarnutil/tstr.h>

class TarnMutex;

namespace tarn {
namespace engine {

// The one mutex name the engine uses.
extern const char* const CASCADE_MUTEX_NAME;  // "CascadeMutex"

class CascadeLock {
public:
    // Opens the named mutex and waits for it without limit. When the mutex
    // cannot be opened no lock is taken and the caller proceeds without it.
    explicit CascadeLock(const TStr& name);
    // Releases the mutex if held.
    ~CascadeLock();

    // True while the mutex is held by this object.
    bool held() const;

private:
    CascadeLock(const CascadeLock&) = delete;
    CascadeLock& operator=(const CascadeLock&) = delete;

    TStr mName;
    TarnMutex* mMutex;
};

} // namespace engine
} // namespace tarn

#include "cascade_lock.h"

#include <tarnutil/tarn_mutex.h>

namespace tarn {
namespace engine {

const char* const CASCADE_MUTEX_NAME = "CascadeMutex";

CascadeLock::CascadeLock(const TStr& name) : mName(name), mMutex(new TarnMutex())
{
    // The result of the wait is not needed: a lock that could not be had
    // shows as not held, and the destructor then only deletes the mutex.
    if (mMutex->open(mName)) mMutex->lock(-1);
}

CascadeLock::~CascadeLock()
{
    if (mMutex->isHeld()) mMutex->release();
    delete mMutex;
}

bool CascadeLock::held() const { return mMutex->isHeld(); }

} // namespace engine
} // namespace tarn

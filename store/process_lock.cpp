#include "process_lock.h"

namespace tarn {

std::recursive_mutex& processLock()
{
    // Never destroyed: the clean-up timer may still run while statics are torn down at exit.
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

} // namespace tarn

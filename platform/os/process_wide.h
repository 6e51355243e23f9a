// ProcessWide<T>: the one object of type T of the process, with a `mutex`
// member that guards it. Made at the first use and never destroyed, since it
// may be used while the process exits; a child made by fork while another
// thread held the mutex gets it unlocked (os::atFork). Internal to the
// utility library.
#pragma once

#include "os.h"

namespace tarn {
namespace os {

template <class T>
class ProcessWide {
public:
    static T& get()
    {
        static T* made = [] {
            T* object = new T();
            atFork(lock, unlock, unlock);
            return object;
        }();
        return *made;
    }

private:
    static void lock() { get().mutex.lock(); }
    static void unlock() { get().mutex.unlock(); }
};

} // namespace os
} // namespace tarn

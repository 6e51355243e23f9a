// TarnMutex: a named mutex for the whole machine.
//
// A held mutex excludes every other holder of the same name: other threads of
// this process as well as other processes. It is released when the holder
// releases it, destroys the object, or dies; a mutex whose holder died is
// taken by the next locker. Lock and release it in one thread: on Windows
// the mutex belongs to the thread that locked it, and that thread's second
// object of the same name does not wait for its first (on POSIX it does).
// A held mutex belongs to the process that took it: in a child made by fork
// the object holds nothing (isHeld() is false, release() releases nothing
// of the parent's, lock() fails), and the child keeps no lock alive.
#pragma once

#include "tarnutil_export.h"
#include "tstr.h"

#include <cstdint>

class TARNUTIL_API TarnMutex {
public:
    TarnMutex();
    // Releases the mutex if held and closes it.
    virtual ~TarnMutex();

    // Opens (creating when needed) the mutex of that name. The name must be
    // non-empty, at most 200 bytes, and hold only ASCII letters, digits, '-',
    // '_' and '.', not starting with '.'. On POSIX the lock folder is created
    // (mode 0770) when missing; on Windows the mutex is "Global\<name>", open
    // to every account. True on success; on failure a mutex opened before
    // stays open. Opening again gives up the lock held under the earlier name.
    virtual bool open(const TStr& name);
    // Attempts the lock once without waiting; true when now held.
    virtual bool tryLock();
    // Waits up to timeoutMs milliseconds (-1: without limit) for the lock.
    // True when now held. Locking a mutex this object already holds returns true.
    virtual bool lock(int timeoutMs);
    // Releases the lock if held.
    virtual void release();
    // True while this object holds the lock.
    virtual bool isHeld() const;
    // True when the open mutex excludes the processes of every logon session
    // of the machine, as "CascadeMutex" is meant to: always on POSIX. On
    // Windows false when "Global\<name>" exists but cannot be opened (an
    // object of another kind holds the name, or its access list refuses this
    // account) and the session's own mutex of the name was opened instead:
    // held, it excludes only the processes of this logon session. False
    // while no mutex is open.
    bool isMachineWide() const;

    // The folder that holds the mutexes' lock files (POSIX): the cascade store folder.
    static TStr lockFolder();

private:
    TarnMutex(const TarnMutex&);
    TarnMutex& operator=(const TarnMutex&);

    std::intptr_t mHandle;
    bool mHeld;
};

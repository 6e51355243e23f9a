// Exit-time clean-up of the utility library.
#pragma once

#include "tarnutil_export.h"

// An object that wants to be told once at process exit.
class TARNUTIL_API CTarnUtilCleanup {
public:
    virtual ~CTarnUtilCleanup();
    virtual void cleanup(void* arg) = 0;
};

class TARNUTIL_API CTarnUtilObjectManager {
public:
    // Registers object for clean-up: at normal process exit (return from main
    // or exit()), object->cleanup(arg) runs exactly once, the last registered
    // first. A null object is ignored. Safe from several threads.
    static void at_exit(CTarnUtilCleanup* object, void* arg);
};

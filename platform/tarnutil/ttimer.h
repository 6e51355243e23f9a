// TTimer: periodic callbacks on the utility library's timer thread.
//
// Periods are in timer units of one second. (The test builds can shorten the
// unit through timer_seam.h; the shipped library cannot.)
#pragma once

#include "tarnutil_export.h"

class TARNUTIL_API TTimer {
public:
    typedef int (*Callback)(void* arg);

    static const int DEFAULT_CLOCK_PERIOD;   // 15

    // Registers callback(arg) to run every `period` units (first run one
    // period from now) on the timer thread, until remove(id). With repeat false
    // it runs once. Returns the timer's id, non-zero; 0 when the period is not
    // positive, the callback is null, or the timer cannot be registered (no
    // memory, no thread). The callback's result is ignored. An exception that
    // the callback throws ends that run only: it is caught on the timer
    // thread, the other timers go on, and a repeating timer runs again at its
    // next period, as after a run that returned.
    static int add(int period, Callback callback, void* arg, bool repeat);

    // Registers a repeating timer as add(period, callback, arg, true) does,
    // except that its first run comes at a random point between one and two
    // periods from now, drawn anew at every registration. Timers of one
    // period that many processes register at about the same moment (a
    // machine starting its programs) thus run spread over the period instead
    // of all at once.
    static int addSpread(int period, Callback callback, void* arg);

    // Unregisters the timer. Returns when no callback of that timer is running
    // any more, except when called from inside that timer's own callback, where
    // it returns at once (the running callback finishes normally and is not
    // called again). False when the id is not registered.
    static bool remove(int id);
};

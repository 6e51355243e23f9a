// TTimer: periodic callbacks on the utility library's timer thread.
//
// Periods are in timer units. A unit is one second, unless the environment
// variable TARN_TIMER_UNIT_MS gives another length in milliseconds (read when
// a timer is added; tests use it to shorten the clean-up period).
#pragma once

#include "tarnutil_export.h"

class TARNUTIL_API TTimer {
public:
    typedef int (*Callback)(void* arg);

    static const int DEFAULT_CLOCK_PERIOD;   // 15

    // Registers callback(arg) to run every `period` units (first run one
    // period from now) on the timer thread, until remove(id). With repeat false
    // it runs once. Returns the timer's id, non-zero; 0 when the period is not
    // positive or the callback is null. The callback's result is ignored.
    static int add(int period, Callback callback, void* arg, bool repeat);

    // Unregisters the timer. Returns when no callback of that timer is running
    // any more, except when called from inside that timer's own callback, where
    // it returns at once (the running callback finishes normally and is not
    // called again). False when the id is not registered.
    static bool remove(int id);
};

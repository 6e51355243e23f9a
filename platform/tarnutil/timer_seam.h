// The timer service's test seam: a shorter timer unit, so that tests of
// periodic work (the engine's clean-up every 120 units) run in milliseconds.
// Compiled in only by the build option TARN_TEST_SEAMS (the test builds); the
// shipped library's unit is always one second, and this header refuses to be
// included without it.
#pragma once

#if !defined(TARN_TEST_SEAMS)
#error "timer_seam.h is a test seam: it exists only in a build configured with TARN_TEST_SEAMS=ON"
#endif

#include "tarnutil_export.h"

namespace tarn {
namespace seam {

// Makes a timer unit `milliseconds` long for the timers added from now on,
// in every thread; timers already registered keep their periods. Anything
// but a positive value restores one second.
TARNUTIL_API void setTimerUnitMs(int milliseconds);
// The length of a timer unit in milliseconds (1000 unless set).
TARNUTIL_API int timerUnitMs();

// With false, TTimer::addSpread registers as TTimer::add does (the first run
// one period later), so that a benchmark can set aligned timers beside
// spread ones; true (the default) restores the spread.
#define TARN_HAS_TIMER_SPREAD_SEAM 1
TARNUTIL_API void setTimersSpread(bool spread);

// The points at which a thread adding a C handle's timer
// (tarncascade_util_add_timer) has just released a mutex: the handle's
// check (the registry of live handles), and the timer's registration (the
// handle's own lock).
enum TimerAddPoint { TIMER_ADD_HANDLE_CHECKED, TIMER_ADD_REGISTERED };
// Makes the adding thread call pause(point) at each of those points, so
// that a test can hold it there while another thread destroys the handle;
// null (the default) calls nothing.
#define TARN_HAS_TIMER_ADD_PAUSE_SEAM 1
TARNUTIL_API void setTimerAddPause(void (*pause)(TimerAddPoint point));
// Calls the pause set by setTimerAddPause, if any.
TARNUTIL_API void timerAddPause(TimerAddPoint point);

} // namespace seam
} // namespace tarn

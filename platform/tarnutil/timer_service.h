// Between the timer and the exit-time clean-up, inside the utility library.
#pragma once

namespace tarn {

// Stops the timer thread from starting callbacks and waits for a callback in
// progress to return (unless called from that callback). Run at process exit
// before the registered clean-ups, so that no callback sees an object that a
// clean-up has deleted. Does nothing when no timer was ever used.
void quiesceTimersForExit();

} // namespace tarn

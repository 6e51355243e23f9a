// The commands of the admin tool, each run from its entry in the table of
// commands (arguments.cpp). Each takes the parsed invocation, writes its
// result to `out` (and notes to `err`) and returns the exit status. The
// store location has been set for the process before a command runs, but
// for a command that makes its own store.
#pragma once

#include "arguments.h"

#include <ostream>
#include <string>

namespace tool {

struct Context {
    const Invocation& invocation;
    std::ostream& out;
    std::ostream& err;
    std::string programPath;   // this program, for starting it again
};

// Inspection: nothing is changed.
int runShow(const Context& context);
int runVerify(const Context& context);
int runDump(const Context& context);
// Per feature key, live, and for monitoring.
int runUsage(const Context& context);
int runWatch(const Context& context);
int runMetrics(const Context& context);

// The engine's operations for the calling account.
int runCheckout(const Context& context);
int runCheckin(const Context& context);
int runBorrow(const Context& context);
int runReturn(const Context& context);
int runCleanup(const Context& context);
int runIsCheckedOut(const Context& context);
int runCandidates(const Context& context);
int runHold(const Context& context);

// The store folder, made as the library makes it.
int runPrepareStore(const Context& context);

// The scripted tour.
int runDemo(const Context& context);

} // namespace tool

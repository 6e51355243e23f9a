// What the admin tool needs of its own process: its store folder, account
// and id, the path of its own program, and the helper processes it starts
// and ends.
#pragma once

#include <tarnutil/tstr.h>

#include <os/os.h>

#include <map>
#include <string>
#include <vector>

namespace tool {

// Names `folder`, made absolute and ending in a separator, as the store
// folder of this process (TarnUtil::setTarnFileLocation). The processes the
// tool starts get it as --store. False when the folder is empty text.
bool useStoreFolder(const std::string& folder);

// The account name of the calling thread as the engine records it (empty
// text when it cannot be had, as for the engine).
TStr accountName();

// This process's id as decimal text.
std::string processIdText();

// Whether the process with that decimal id still runs; false for text that is not an id.
bool processRuns(const std::string& id);

// One look at the processes: while an object of this class lives, processRuns
// in the thread that made it asks the OS once per id and answers again from
// what it was told, so that one look at the store sees each process in one
// state and asks once, however many keys of however many accounts it holds
// (asking is a system call: a read of /proc on Linux). Looks do not nest: an
// inner one keeps the outer one's answers.
class ProcessLook {
public:
    ProcessLook();
    ~ProcessLook();
    ProcessLook(const ProcessLook&) = delete;
    ProcessLook& operator=(const ProcessLook&) = delete;

private:
    std::map<std::string, bool> mAnswers;
    bool mOwner = false;
};

// The full path of the running program, for starting it again; argv0 is the
// fallback.
std::string programPath(const char* argv0);

// The command a person types to end the process at once, or to interrupt
// it as Ctrl-C would, on this system; for the texts the tool prints.
std::string endCommandText(const std::string& pid, bool interrupt);

} // namespace tool

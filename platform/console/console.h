// The console library: what the admin tool and the tests take from the
// operating system beyond what the shipped libraries need (child processes,
// program arguments and standard streams, interrupts, the terminal's modes
// and size, the folder watch and the wait on it, keys and wakes). Linked
// statically into the tool, the tests and the benchmarks, never into a
// library that ships to hosts. console_posix.cpp implements it on Linux and
// console_windows.cpp on Windows, beside the OS layer (platform/os/), whose
// handles and error codes it uses.
#pragma once

#include "../os/os.h"

#include <string>
#include <vector>

namespace tarn {
namespace os {

// ---- the folder watch -----------------------------------------------------------

// A watch on one folder's entries, for a program that shows a file as it
// changes: inotify on POSIX, a change notification
// (FindFirstChangeNotificationW) on Windows.
struct FolderWatch {
    Handle handle = NO_HANDLE;   // NO_HANDLE: nothing is watched
    std::string entry;           // the one entry whose changes count; empty: every entry's
};
// Starts watching `folder` for files made, written, renamed into or out of
// it, and deleted there, and (POSIX) for the folder itself going. With an
// `entry` name, POSIX counts only the changes of that entry (and the
// folder's going), so that other files of the folder (a lock file opened at
// every store access, a save's temporary file) wake nobody; Windows counts
// every change of the folder's names, sizes and times (its change
// notification names no file; the store folder changes there only at a
// save, as its lock is a kernel mutex). On failure (no such folder, no
// watch to be had) `watch` is left as it was; the caller then looks again
// on its own, by polling.
Error watchFolder(const std::string& folder, const std::string& entry, FolderWatch& watch);
// Ends the watch (its handle NO_HANDLE); nothing happens for an empty one.
void closeFolderWatch(FolderWatch& watch);

// ---- child processes -----------------------------------------------------------

struct Process {
    Handle handle = NO_HANDLE;   // Windows: the process handle; POSIX: unused
    unsigned long id = 0;        // 0 when none was started
};

// The full path of the running program; empty text when it cannot be had.
std::string executablePath();
// The program's arguments after its name, as UTF-8 text (Windows: from the
// UTF-16 command line, not the code page's argv).
std::vector<std::string> programArguments(int argc, char** argv);
// The null device's path: "/dev/null", or "NUL" on Windows.
extern const char* const NULL_DEVICE;

// Where a started process's standard streams go: each one is inherited when
// its path is empty, else it is the file at that path (input opened for
// reading; output and error created or truncated; NULL_DEVICE discards).
struct ProcessStreams {
    std::string input;
    std::string output;
    std::string error;
};

// Starts the program with the arguments, each one argument of the new
// process exactly as given (no shell is involved), inheriting the
// environment; its standard streams as `streams` says. On failure `process`
// is left as it was.
Error startProcess(const std::string& program, const std::vector<std::string>& arguments,
                                Process& process, const ProcessStreams& streams = ProcessStreams());
// Waits up to timeoutMs (-1: without limit) for the process to end. Its exit
// code (POSIX: 128 + the signal when a signal ended it); -1 when it has not
// ended in time or cannot be waited for. Once it has ended, the process is
// reaped and `process` is emptied.
int waitProcess(Process& process, int timeoutMs);
// Asks the process to end, as an interrupt from its user would (POSIX:
// SIGTERM; Windows: Ctrl-Break to its console process group, which every
// process startProcess makes has of its own).
void interruptProcess(const Process& process);
// Ends the process at once (POSIX: SIGKILL; Windows: TerminateProcess with exit code 1).
void terminateProcess(const Process& process);

// Whether a person at this system's terminal types the commands of a POSIX
// shell (kill, printf, dd): true on POSIX; false on Windows, whose console
// has taskkill and Ctrl-Break instead. For the commands a program shows.
bool hasPosixShell();

// Makes the standard output and error streams write bytes as they are
// (Windows: no "\n" to "\r\n" translation), so that a program's output is
// the same on every system. POSIX: nothing to do.
void useBinaryStandardStreams();

// Calls handler (from any thread) when the user interrupts the program:
// POSIX: SIGINT, SIGTERM or SIGHUP; Windows: Ctrl-C, Ctrl-Break or the
// console being closed. After a console close, Windows ends the process once
// the handler returns, so the handler does its work before returning. Null
// restores the default behaviour.
void onInterrupt(void (*handler)());

// The terminal, for a program that redraws its screen and reads keys.
//
// Whether standard output, and standard input, is a terminal (Windows: a console).
bool standardOutputIsTerminal();
bool standardInputIsTerminal();
// What enterKeyMode found, for restoreTerminal.
struct TerminalState {
    bool changed = false;   // whether enterKeyMode changed anything
    std::string settings;   // the settings as found, in the OS's own form
};
// Makes the terminal of standard input give each key as typed, unechoed, and
// Ctrl-C as the key 0x03 instead of an interrupt; on Windows a console at
// standard output also acts on the terminal escape sequences
// (ENABLE_VIRTUAL_TERMINAL_PROCESSING), whether or not standard input is one.
// `found` keeps what was there, for restoreTerminal. False, with the input
// side unchanged, when standard input is no terminal or its settings cannot
// be changed.
bool enterKeyMode(TerminalState& found);
// Puts back what enterKeyMode found; nothing happens when it changed nothing.
void restoreTerminal(TerminalState& found);

enum WaitOutcome {
    WAIT_TIMED_OUT = 0,
    WAIT_FOLDER_CHANGED,   // the watched folder's entries changed, or the folder went
    WAIT_KEY,              // a key was read from standard input (0: input has ended)
    WAIT_WOKEN,            // wakeWait was called
    WAIT_RESIZED           // the terminal changed its size (after watchTerminalSize(true))
};
// The size of the terminal at standard output, in character cells: false
// when standard output is no terminal or tells no size.
bool terminalSize(int& rows, int& columns);
// Makes waitForChangeOrKey end with WAIT_RESIZED when the terminal changes
// its size (POSIX: SIGWINCH, caught while `on`; Windows: the console's
// buffer-size event among the input events, which a wait sees when it reads
// keys). False puts back the default.
void watchTerminalSize(bool on);
// Waits up to timeoutMs for the first of: a change in the watched folder
// (when `watch` holds one), a key typed on standard input (when `keys`; it
// is read into `key`), a resize of the terminal (see watchTerminalSize), or
// a call of wakeWait. The notifications of a change
// are consumed; when the folder itself goes (removed or moved), the watch is
// closed too. A wait cut short by a signal gives WAIT_TIMED_OUT unless
// wakeWait was called.
WaitOutcome waitForChangeOrKey(FolderWatch& watch, bool keys, int timeoutMs, char& key);
// Ends the waitForChangeOrKey that runs in this process now, or else the
// next one, at once. Safe in an interrupt handler (onInterrupt) and from any thread.
void wakeWait();

} // namespace os
} // namespace tarn

// The console library on POSIX systems (Linux): child processes by
// posix_spawn, the interrupt signals, the terminal through termios, the
// folder watch by inotify, and the wait on all of them by poll.
#include "console.h"

#include "../os/posix_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace tarn {
namespace os {

using namespace posix;

// ---- the folder watch -----------------------------------------------------------

Error watchFolder(const std::string& folder, const std::string& entry, FolderWatch& watch)
{
    if (folder.empty()) return NOT_FOUND;
    const int handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (handle < 0) return fromErrno(errno);
    // A save writes a temporary file and renames it over the store file: the
    // rename is IN_MOVED_TO; a writer that writes in place ends with
    // IN_CLOSE_WRITE. IN_ONLYDIR refuses a file standing at the folder's name.
    const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(handle, folder.c_str(), events) < 0) {
        const int code = errno;
        closeHandle(handle);
        return fromErrno(code);
    }
    watch.handle = handle;
    watch.entry = entry;
    return OK;
}

void closeFolderWatch(FolderWatch& watch)
{
    if (watch.handle == NO_HANDLE) return;
    closeHandle(static_cast<int>(watch.handle));
    watch.handle = NO_HANDLE;
}

// ---- child processes ----------------------------------------------------------------

std::string executablePath()
{
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", &path[0], path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::string();
    path.resize(static_cast<std::size_t>(length));
    return path;
}

std::vector<std::string> programArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc && argv; ++i) arguments.push_back(argv[i] ? argv[i] : "");
    return arguments;
}

const char* const NULL_DEVICE = "/dev/null";

Error startProcess(const std::string& program, const std::vector<std::string>& arguments, Process& process,
                   const ProcessStreams& streams)
{
    if (program.empty()) return NOT_FOUND;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return IO_ERROR;
    if (!streams.input.empty())
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.input.c_str(), O_RDONLY, 0);
    if (!streams.output.empty())
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.output.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!streams.error.empty())
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.error.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int code = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (code != 0) return fromErrno(code);
    process.handle = NO_HANDLE;
    process.id = static_cast<unsigned long>(pid);
    return OK;
}

int waitProcess(Process& process, int timeoutMs)
{
    if (process.id == 0) return -1;
    const pid_t pid = static_cast<pid_t>(process.id);
    int status = 0;
    pid_t got = 0;
    if (timeoutMs < 0) {
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int pauseMs = 1;
        for (;;) {
            got = ::waitpid(pid, &status, WNOHANG);
            if (got != 0 && !(got < 0 && errno == EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            if (pauseMs < 10) ++pauseMs;
        }
    }
    if (got != pid) return -1;
    process = Process();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void interruptProcess(const Process& process)
{
    if (process.id > 0 && process.id <= static_cast<unsigned long>(INT_MAX))
        ::kill(static_cast<pid_t>(process.id), SIGTERM);
}

void terminateProcess(const Process& process)
{
    if (process.id > 0 && process.id <= static_cast<unsigned long>(INT_MAX))
        ::kill(static_cast<pid_t>(process.id), SIGKILL);
}

bool hasPosixShell() { return true; }

void useBinaryStandardStreams() {}

namespace {

std::atomic<void (*)()> interruptHandler{nullptr};

void onInterruptSignal(int /*signal*/)
{
    void (*handler)() = interruptHandler.load();
    if (handler) handler();
}

} // namespace

void onInterrupt(void (*handler)())
{
    interruptHandler.store(handler);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler ? onInterruptSignal : SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool enterKeyMode(TerminalState& found)
{
    struct termios settings;
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &settings) != 0) return false;
    struct termios keys = settings;
    // Each key as typed, unechoed; Ctrl-C, Ctrl-Z and Ctrl-\ as keys, not
    // signals, so that the program ends on them itself and restores the
    // terminal. The output settings stay: "\n" still starts a new line.
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return false;
    found.settings.assign(reinterpret_cast<const char*>(&settings), sizeof settings);
    found.changed = true;
    return true;
}

void restoreTerminal(TerminalState& found)
{
    if (!found.changed || found.settings.size() != sizeof(struct termios)) return;
    struct termios settings;
    std::memcpy(&settings, found.settings.data(), sizeof settings);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    found.changed = false;
}

bool terminalSize(int& rows, int& columns)
{
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

namespace {

// The self-pipe that wakeWait writes to, made once; and whether a wake-up,
// or a resize of the terminal, is pending.
std::atomic<int> wakeReader{-1};
std::atomic<int> wakeWriter{-1};
std::atomic<bool> wakePending{false};
std::atomic<bool> resizePending{false};

// Async-signal-safe; a full pipe already holds a wake-up.
void writeWakeByte()
{
    const int writer = wakeWriter.load();
    if (writer >= 0) {
        const char byte = 1;
        ssize_t written = ::write(writer, &byte, 1);
        (void)written;
    }
}

void onResizeSignal(int /*signal*/)
{
    resizePending.store(true);
    writeWakeByte();
}

void makeWakePipe()
{
    static std::once_flag made;
    std::call_once(made, [] {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
        wakeReader.store(ends[0]);
        wakeWriter.store(ends[1]);
    });
}

// Reads and drops what is there to read on a non-blocking handle.
void drain(int handle)
{
    char bytes[256];
    while (::read(handle, bytes, sizeof bytes) > 0) {
    }
}

// Consumes the folder's notifications. True when one of them counts: one
// of `entry` (any entry, when it is empty) or the folder's own going, which
// also sets `gone`.
bool folderChanged(int handle, const std::string& entry, bool& gone)
{
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t length = ::read(handle, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= length;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW)) {
                // A queue that overflowed has lost notifications: count it as a change.
                if (!(event->mask & IN_Q_OVERFLOW)) gone = true;
                changed = true;
            } else if (entry.empty() || (event->len > 0 && entry == event->name)) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return changed;
}

} // namespace

void watchTerminalSize(bool on)
{
    makeWakePipe();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on ? onResizeSignal : SIG_DFL;
    ::sigaction(SIGWINCH, &action, nullptr);
    resizePending.store(false);
}

WaitOutcome waitForChangeOrKey(FolderWatch& watch, bool keys, int timeoutMs, char& key)
{
    makeWakePipe();
    const int reader = wakeReader.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (wakePending.exchange(false)) {
            if (reader >= 0) drain(reader);
            return WAIT_WOKEN;
        }
        if (resizePending.exchange(false)) return WAIT_RESIZED;
        struct pollfd handles[3];
        nfds_t count = 0;
        int wakeAt = -1, folderAt = -1, keysAt = -1;
        if (reader >= 0) {
            handles[count] = {reader, POLLIN, 0};
            wakeAt = static_cast<int>(count++);
        }
        if (watch.handle != NO_HANDLE) {
            handles[count] = {static_cast<int>(watch.handle), POLLIN, 0};
            folderAt = static_cast<int>(count++);
        }
        if (keys) {
            handles[count] = {STDIN_FILENO, POLLIN, 0};
            keysAt = static_cast<int>(count++);
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(handles, count, wait);
        if (wakePending.exchange(false)) {
            if (reader >= 0) drain(reader);
            return WAIT_WOKEN;
        }
        if (resizePending.exchange(false)) {
            if (reader >= 0) drain(reader);
            return WAIT_RESIZED;
        }
        // A signal that was no wake-up ends the wait too, as a timeout.
        if (ready <= 0) return WAIT_TIMED_OUT;
        if (wakeAt >= 0 && (handles[wakeAt].revents & POLLIN)) drain(reader);
        if (keysAt >= 0 && handles[keysAt].revents) {
            char typed = 0;
            const ssize_t got = ::read(STDIN_FILENO, &typed, 1);
            // End of input, or an error: 0, so that the caller stops reading keys.
            key = got == 1 ? typed : '\0';
            if (got == 1 || got == 0 || errno != EINTR) return WAIT_KEY;
        }
        if (folderAt >= 0 && handles[folderAt].revents) {
            bool gone = false;
            const bool changed = folderChanged(static_cast<int>(watch.handle), watch.entry, gone);
            if (gone) closeFolderWatch(watch);
            if (changed) return WAIT_FOLDER_CHANGED;
        }
    }
}

void wakeWait()
{
    wakePending.store(true);
    writeWakeByte();
}

} // namespace os
} // namespace tarn

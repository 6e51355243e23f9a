// The console library on Windows: child processes by CreateProcessW, each
// in a console process group of its own; console events for interrupts;
// the console's modes and size; the folder's change notification; and the
// wait on all of them.
#include "../os/windows_support.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

namespace tarn {
namespace os {

using namespace windows;

// ---- the folder watch -----------------------------------------------------------

Error watchFolder(const std::string& folder, const std::string& entry, FolderWatch& watch)
{
    if (folder.empty()) return NOT_FOUND;
    // A save's rename over the store file is a change of names; a writer
    // that writes in place changes the size and the time of the last write.
    HANDLE handle = ::FindFirstChangeNotificationW(
        wide(folder).c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
            FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    watch.handle = toHandle(handle);
    watch.entry = entry;
    return OK;
}

void closeFolderWatch(FolderWatch& watch)
{
    if (watch.handle == NO_HANDLE) return;
    ::FindCloseChangeNotification(fromHandle(watch.handle));
    watch.handle = NO_HANDLE;
}

// ---- child processes ----------------------------------------------------------------

std::string executablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::string();
        if (length < path.size()) {
            path.resize(length);
            return narrow(path.c_str());
        }
        path.resize(path.size() * 2);
    }
    return std::string();
}

namespace {

// One argument as the C runtime's command-line parser reads it back
// (CommandLineToArgvW's rules): quoted when it holds blanks or quotes or is
// empty, with backslashes doubled before a quote.
void appendArgument(std::wstring& line, const std::wstring& argument)
{
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace

std::vector<std::string> programArguments(int /*argc*/, char** /*argv*/)
{
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!words) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(words[i]));
    ::LocalFree(words);
    return arguments;
}

const char* const NULL_DEVICE = "NUL";

Error startProcess(const std::string& program, const std::vector<std::string>& arguments, Process& process,
                   const ProcessStreams& streams)
{
    if (program.empty()) return NOT_FOUND;
    const std::wstring application = wide(program);
    std::wstring line;
    appendArgument(line, application);
    for (const std::string& argument : arguments) appendArgument(line, wide(argument));

    // The child's standard streams are ours (a console, or the pipes of
    // whoever runs us) or the files named: the only handles it inherits. The
    // attribute list names them, so that no other inheritable handle of this
    // process (a host's, or one another thread has open) reaches the child.
    const HANDLE own[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
    const std::string* paths[3] = {&streams.input, &streams.output, &streams.error};
    ScopedHandle passed[3];
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    for (int stream = 0; stream < 3; ++stream) {
        if (paths[stream]->empty()) {
            // An inheritable copy: our own handle's flags stay as they are.
            HANDLE copy = nullptr;
            if (own[stream] && own[stream] != INVALID_HANDLE_VALUE &&
                ::DuplicateHandle(::GetCurrentProcess(), own[stream], ::GetCurrentProcess(), &copy, 0, TRUE,
                                  DUPLICATE_SAME_ACCESS))
                passed[stream] = ScopedHandle(copy);
            continue;
        }
        const bool input = stream == 0;
        passed[stream] = ScopedHandle(::CreateFileW(wide(*paths[stream]).c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                                                    kShareAll, &inheritable, input ? OPEN_EXISTING : CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!passed[stream].valid()) return lastError();
    }
    std::vector<HANDLE> handleList;
    for (const ScopedHandle& handle : passed) {
        // Windows 7's console handles are no kernel handles and may not be
        // listed; the child reaches the console without them.
        const bool consoleHandle = (reinterpret_cast<ULONG_PTR>(handle.get()) & 3) == 3;
        if (handle.valid() && !consoleHandle &&
            std::find(handleList.begin(), handleList.end(), handle.get()) == handleList.end())
            handleList.push_back(handle.get());
    }

    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<unsigned char> listMemory(listSize);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &listSize)) return lastError();
    struct AttributeListEnd {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListEnd() { ::DeleteProcThreadAttributeList(list); }
    } attributeListEnd{attributes};
    const bool inherits = !handleList.empty();
    if (inherits && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handleList.data(),
                                                 handleList.size() * sizeof(HANDLE), nullptr, nullptr))
        return lastError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = passed[0].valid() ? passed[0].get() : nullptr;
    startup.StartupInfo.hStdOutput = passed[1].valid() ? passed[1].get() : nullptr;
    startup.StartupInfo.hStdError = passed[2].valid() ? passed[2].get() : nullptr;
    startup.lpAttributeList = attributes;

    PROCESS_INFORMATION made{};
    // A process group of its own, so that interruptProcess reaches it alone.
    // A process that the system could not bring up (ERROR_INTERNAL_ERROR:
    // under Wine, now and then, one that died before any of its code ran)
    // is started again, twice at most.
    for (int attempt = 0;; ++attempt) {
        if (::CreateProcessW(application.c_str(), &line[0], nullptr, nullptr, inherits ? TRUE : FALSE,
                             CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &startup.StartupInfo, &made))
            break;
        if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) return lastError();
    }
    ::CloseHandle(made.hThread);
    process.handle = toHandle(made.hProcess);
    process.id = made.dwProcessId;
    return OK;
}

int waitProcess(Process& process, int timeoutMs)
{
    if (process.handle == NO_HANDLE) return -1;
    const HANDLE handle = fromHandle(process.handle);
    const DWORD wait = ::WaitForSingleObject(handle, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (wait != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(handle, &code) != 0;
    ::CloseHandle(handle);
    process = Process();
    return known && code <= static_cast<DWORD>(INT_MAX) ? static_cast<int>(code) : -1;
}

namespace {

// A process that watches for interrupts (onInterrupt) also waits on an event
// of this name: Ctrl-Break reaches only processes of a console, and a
// program started without one (by a service, or under a test runner) still
// gets the request. Local to the logon session; the default access list of
// the event lets the account's own processes signal it.
std::wstring interruptEventName(unsigned long processId)
{
    return L"Local\\tarncascade-interrupt-" + std::to_wstring(processId);
}

} // namespace

void interruptProcess(const Process& process)
{
    if (process.id == 0) return;
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(process.id));
    ScopedHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, interruptEventName(process.id).c_str()));
    if (event.valid()) ::SetEvent(event.get());
}

void terminateProcess(const Process& process)
{
    if (process.handle != NO_HANDLE) ::TerminateProcess(fromHandle(process.handle), 1);
}

bool hasPosixShell() { return false; }

void useBinaryStandardStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {

std::atomic<void (*)()> interruptHandler{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    void (*handler)() = interruptHandler.load();
    if (!handler) return FALSE;
    handler();
    // After a close, log-off or shut-down the system ends the process when
    // this returns: give the program the seconds the system allows to act.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(20000);
    return TRUE;
}

DWORD WINAPI watchInterruptEvent(void* event)
{
    for (;;) {
        if (::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) != WAIT_OBJECT_0) return 0;
        void (*handler)() = interruptHandler.load();
        if (handler) handler();
    }
}

} // namespace

void onInterrupt(void (*handler)())
{
    interruptHandler.store(handler);
    ::SetConsoleCtrlHandler(onConsoleEvent, handler ? TRUE : FALSE);
    if (!handler) return;
    // One event and one watching thread for the process, made at the first call.
    static const bool watching = [] {
        HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, interruptEventName(::GetCurrentProcessId()).c_str());
        if (!event) return false;
        HANDLE thread = ::CreateThread(nullptr, 0, watchInterruptEvent, event, 0, nullptr);
        if (!thread) {
            ::CloseHandle(event);
            return false;
        }
        ::CloseHandle(thread);
        return true;
    }();
    (void)watching;
}

namespace {

bool isConsole(DWORD which)
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// The event that wakeWait sets, made once (manual reset: a wake-up stays until a wait takes it).
HANDLE wakeEvent()
{
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// The two console modes enterKeyMode keeps, as found.
struct ConsoleModes {
    DWORD input;
    DWORD output;
    BOOL outputChanged;
    BOOL inputChanged;
};

} // namespace

bool standardOutputIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }

bool standardInputIsTerminal() { return isConsole(STD_INPUT_HANDLE); }

bool enterKeyMode(TerminalState& found)
{
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ConsoleModes modes = {0, 0, FALSE, FALSE};
    if (::GetConsoleMode(output, &modes.output))
        modes.outputChanged = ::SetConsoleMode(output, modes.output | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    // Each key as typed, unechoed, and Ctrl-C as a key instead of a control event.
    if (::GetConsoleMode(input, &modes.input))
        modes.inputChanged = ::SetConsoleMode(
            input, modes.input & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    found.settings.assign(reinterpret_cast<const char*>(&modes), sizeof modes);
    found.changed = modes.outputChanged || modes.inputChanged;
    return modes.inputChanged != FALSE;
}

void restoreTerminal(TerminalState& found)
{
    if (!found.changed || found.settings.size() != sizeof(ConsoleModes)) return;
    ConsoleModes modes;
    std::memcpy(&modes, found.settings.data(), sizeof modes);
    if (modes.inputChanged) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), modes.input);
    if (modes.outputChanged) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), modes.output);
    found.changed = false;
}

bool terminalSize(int& rows, int& columns)
{
    CONSOLE_SCREEN_BUFFER_INFO information;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &information)) return false;
    rows = information.srWindow.Bottom - information.srWindow.Top + 1;
    columns = information.srWindow.Right - information.srWindow.Left + 1;
    return rows > 0 && columns > 0;
}

namespace {

std::atomic<bool> reportResizes{false};

} // namespace

void watchTerminalSize(bool on)
{
    reportResizes.store(on);
    // The console reports its buffer-size changes among the input events only
    // in window input mode; restoreTerminal puts back the mode enterKeyMode found.
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (on && ::GetConsoleMode(input, &mode)) ::SetConsoleMode(input, mode | ENABLE_WINDOW_INPUT);
}

WaitOutcome waitForChangeOrKey(FolderWatch& watch, bool keys, int timeoutMs, char& key)
{
    HANDLE wake = wakeEvent();
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        HANDLE handles[3];
        DWORD count = 0;
        int wakeAt = -1, folderAt = -1, keysAt = -1;
        if (wake) {
            wakeAt = static_cast<int>(count);
            handles[count++] = wake;
        }
        if (watch.handle != NO_HANDLE) {
            folderAt = static_cast<int>(count);
            handles[count++] = fromHandle(watch.handle);
        }
        if (keys && input && input != INVALID_HANDLE_VALUE) {
            keysAt = static_cast<int>(count);
            handles[count++] = input;
        }
        const ULONGLONG current = ::GetTickCount64();
        const DWORD wait = timeoutMs < 0 ? INFINITE : current >= deadline ? 0 : static_cast<DWORD>(deadline - current);
        const DWORD ready = count ? ::WaitForMultipleObjects(count, handles, FALSE, wait) : (::Sleep(wait), WAIT_TIMEOUT);
        if (ready == WAIT_TIMEOUT || ready == WAIT_FAILED) return WAIT_TIMED_OUT;
        const int at = static_cast<int>(ready - WAIT_OBJECT_0);
        if (at == wakeAt) {
            ::ResetEvent(wake);
            return WAIT_WOKEN;
        }
        if (at == folderAt) {
            if (!::FindNextChangeNotification(fromHandle(watch.handle))) closeFolderWatch(watch);
            return WAIT_FOLDER_CHANGED;
        }
        if (at == keysAt) {
            // The console also reports the mouse, focus and size: read them
            // all, and answer for the first key pressed.
            DWORD pending = 0;
            while (::GetNumberOfConsoleInputEvents(input, &pending) && pending > 0) {
                INPUT_RECORD record;
                DWORD read = 0;
                if (!::ReadConsoleInputW(input, &record, 1, &read) || read == 0) break;
                if (record.EventType == WINDOW_BUFFER_SIZE_EVENT && reportResizes.load()) return WAIT_RESIZED;
                if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
                    record.Event.KeyEvent.uChar.UnicodeChar != 0) {
                    const wchar_t typed = record.Event.KeyEvent.uChar.UnicodeChar;
                    key = typed < 0x80 ? static_cast<char>(typed) : '?';
                    return WAIT_KEY;
                }
            }
            if (!::GetNumberOfConsoleInputEvents(input, &pending)) {
                key = '\0';
                return WAIT_KEY;
            }
        }
    }
}

void wakeWait()
{
    HANDLE wake = wakeEvent();
    if (wake) ::SetEvent(wake);
}

} // namespace os
} // namespace tarn

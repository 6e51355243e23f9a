// Real child processes for tests that need several processes.
//
// On every system a child runs a named role: a body registered with
// TARN_CHILD_ROLE, given text arguments, whose result is the child's exit
// status. POSIX forks and calls the body in the copy; Windows has no fork,
// so the test program is started again (CreateProcessW) with an argument
// that names the role, and the test main (test_main.cpp) runs the role
// instead of the tests. A role therefore receives everything through its
// arguments and the environment, never through the parent's memory; but for
// two settings that the command line carries, so that a child behaves alike
// on every system: the store folder the parent named (temp_store.h) and its
// timer unit (the test seam, tarnutil/timer_seam.h).
//
// POSIX also offers the fork form with a closure and an account to switch
// to, for the tests that only POSIX can run (other accounts, limits, signals).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarn {
namespace test {

typedef int (*ChildRole)(const std::vector<std::string>& arguments);

// Registers the role under the name (at static initialisation, through the
// macro below). True.
bool registerChildRole(const char* name, ChildRole role);

// Defines and registers a role: TARN_CHILD_ROLE(holdTheMutex) { ... return 0; }
// The body sees its text arguments as `arguments`.
#define TARN_CHILD_ROLE(roleName)                                                                   \
    static int roleName(const std::vector<std::string>& arguments);                                \
    static const bool roleName##Registered = ::tarn::test::registerChildRole(#roleName, roleName);  \
    static int roleName([[maybe_unused]] const std::vector<std::string>& arguments)

// For the test program's main: when the command line names a role, runs it
// (exit code in `exitCode`) and returns true; otherwise false.
bool runChildRoleIfNamed(int argc, char** argv, int& exitCode);

class ChildProcess {
public:
    // Starts a child that runs the role with the arguments. The child ends
    // with the role's result (an exception thrown by it: 99; an unknown role:
    // 95). The child is killed when the test ends (POSIX: when the thread that
    // started it ends, normally the test's main thread; Windows: when the
    // test process ends), so that a test that fails or hangs leaves no child
    // behind: start children from the thread that waits for them.
    static ChildProcess start(const char* role, const std::vector<std::string>& arguments = {});
    // Starts the test program anew to run the role, on every system (POSIX
    // too, without fork): the child inherits the environment and nothing of
    // this process's settings (no store folder named, the timer unit of a
    // fresh process), so that it shows what a program reads when it starts.
    static ChildProcess startAnew(const char* role, const std::vector<std::string>& arguments = {});

#if !defined(_WIN32)
    // Forks; the child runs body() and exits with its result (an exception
    // thrown by the body exits with 99). With a non-empty account the child
    // first switches to that account (group and user); it exits with 98 when
    // it cannot.
    static ChildProcess start(const std::function<int()>& body, const std::string& account = std::string());
#endif

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    long pid() const { return mPid; }
    // Waits for the child; its exit code, or 128 + the signal that ended it
    // (a child killed by kill() gives 137 on every system).
    int wait();
    // Ends the child at once (POSIX: the signal, by default SIGKILL; Windows:
    // TerminateProcess, whatever the number, with exit code 128 + 9).
    void kill(int signal = 9);
    // True while the child has not been waited for and still runs (no reaping).
    bool running() const;

private:
#if defined(_WIN32)
    // Starts the test program with the command line; throws when it cannot.
    void startProgram(const std::vector<std::string>& commandLine, const char* role);
#endif

    long mPid = -1;
    void* mHandle = nullptr;   // Windows: the process handle, open until wait()
};

// A child that has ended but has not been waited for: its id stays taken
// until reap() (POSIX: a zombie; Windows: a process whose handle is still open).
ChildProcess startZombie();
void reap(ChildProcess& child);

// The account name of the calling process, as the OS layer gives it.
std::string currentAccount();
// The name of the calling process's account as the system's own account
// service gives it, read here without the OS layer (POSIX: the user
// database's entry for the effective user id, or the id in decimal when it
// has none; Windows: GetUserNameW).
std::string userDatabaseName();

#if !defined(_WIN32)
// True when running as root.
bool isRoot();
// Makes sure a local account of that name exists (as root: creates it with
// useradd when missing). False when it is not there and cannot be made.
bool ensureAccount(const std::string& name);

// Switches the calling process to the numeric user and group id (as root;
// meant for a child). Supplementary groups are dropped. False when it cannot.
bool becomeUid(unsigned uid, unsigned gid);

// Sets the calling process's file-size limit (soft and hard) in bytes. False when it cannot.
bool setFileSizeLimit(unsigned long long bytes);
#endif

// For a child that waits to be killed: sleeps, and gives 97 if nobody killed
// it within limitMs, so that a broken test ends instead of hanging.
int sleepUntilKilled(int limitMs = 60000);

// Polls condition every few milliseconds until it holds (true) or timeoutMs
// has passed (false). For waiting on another thread or process without a fixed sleep.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);

namespace detail {
// Runs the registered role (95 when there is none of that name, 99 when it throws).
int runChildRole(const std::string& name, const std::vector<std::string>& arguments);
// The command line that makes the test program run the role; with
// `withSettings`, it hands the child this process's store folder and timer
// unit (the settings a forked child inherits).
std::vector<std::string> childRoleCommandLine(const char* role, const std::vector<std::string>& arguments,
                                              bool withSettings = true);
} // namespace detail

} // namespace test
} // namespace tarn

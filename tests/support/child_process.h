// Real child processes for tests that need several processes: the body runs
// in a forked copy of the test program and its result is the exit status.
#pragma once

#include <functional>
#include <string>

namespace tarn {
namespace test {

class ChildProcess {
public:
    // Forks; the child runs body() and exits with its result (an exception
    // thrown by the body exits with 99). With a non-empty account the child
    // first switches to that account (group and user); it exits with 98 when
    // it cannot. The child is killed when the thread that started it ends
    // (normally the test's main thread), so that a test that fails or hangs
    // leaves no child behind: start children from the thread that waits for them.
    static ChildProcess start(const std::function<int()>& body, const std::string& account = std::string());

    ChildProcess() = default;
    long pid() const { return mPid; }
    // Waits for the child; its exit code, or 128 + the signal that ended it.
    int wait();
    // Sends the signal (default SIGKILL).
    void kill(int signal = 9);
    // True while the child has not been waited for and still runs (no reaping).
    bool running() const;

private:
    long mPid = -1;
};

// A child that has ended but has not been waited for (a zombie); pid() stays valid until reap().
ChildProcess startZombie();
void reap(ChildProcess& child);

// True when running as root.
bool isRoot();
// Makes sure a local account of that name exists (as root: creates it with
// useradd when missing). False when it is not there and cannot be made.
bool ensureAccount(const std::string& name);
// The account name of the calling process, as the OS layer gives it.
std::string currentAccount();
// The user database's name for the calling process's effective user id, read
// here without the OS layer; the id in decimal when the database has none.
std::string userDatabaseName();

// Switches the calling process to the numeric user and group id (as root;
// meant for a child). Supplementary groups are dropped. False when it cannot.
bool becomeUid(unsigned uid, unsigned gid);

// Sets the calling process's file-size limit (soft and hard) in bytes. False when it cannot.
bool setFileSizeLimit(unsigned long long bytes);

// For a child that waits to be killed: sleeps, and gives 97 if nobody killed
// it within limitMs, so that a broken test ends instead of hanging.
int sleepUntilKilled(int limitMs = 60000);

// Polls condition every few milliseconds until it holds (true) or timeoutMs
// has passed (false). For waiting on another thread or process without a fixed sleep.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);

} // namespace test
} // namespace tarn

/*
 * Runs a function in a forked child, optionally under another account, and turns its end into one
 * exit code. The process id kept by start() serves wait(), kill() and running() until wait() reaps
 * the child and clears it.
 */
#include "support/child_process.h"

#include <os/os.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace test {

ChildProcess ChildProcess::start(const std::function<int()>& body, const std::string& account)
{
    ChildProcess child;
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        if (!account.empty()) {
            struct passwd* entry = getpwnam(account.c_str());
            // The group goes first: once setuid has given up root, setgid would be refused.
            if (!entry || setgid(entry->pw_gid) != 0 || setuid(entry->pw_uid) != 0) _exit(98);
        }
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        // Skips the exit handlers and buffered output inherited from the parent.
        _exit(code);
    }
    // A failed fork stores -1, which the other methods treat as no child.
    child.mPid = pid;
    return child;
}

int ChildProcess::wait()
{
    if (mPid <= 0) return -1;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(mPid), &status, 0);
    } while (got < 0 && errno == EINTR);
    mPid = -1;
    if (got < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void ChildProcess::kill(int signal)
{
    if (mPid > 0) ::kill(static_cast<pid_t>(mPid), signal);
}

bool ChildProcess::running() const
{
    if (mPid <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves the exit status for a later wait(); si_pid stays 0 while the child has not
    // exited.
    if (waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

ChildProcess startZombie()
{
    ChildProcess child = ChildProcess::start([] { return 0; });
    // Wait until it has exited, without reaping it.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
    return child;
}

void reap(ChildProcess& child) { child.wait(); }

bool isRoot() { return geteuid() == 0; }

bool ensureAccount(const std::string& name)
{
    if (getpwnam(name.c_str()) != nullptr) return true;
    if (!isRoot()) return false;
    std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    return getpwnam(name.c_str()) != nullptr;
}

std::string currentAccount()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    std::string out;
    for (size_t i = 0; buffer[i] != 0; ++i) out += static_cast<char>(buffer[i]);  // test accounts are ASCII
    return out;
}

} // namespace test
} // namespace tarn

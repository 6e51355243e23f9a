/*
 * Starts children with fork or, for startAnew, through the OS layer, and follows them by process
 * id alone. A positive id stands for a child still to be reaped; wait() sets it back to -1, and
 * the other calls then find nothing to act on. A named role is wrapped in a closure, so it shares
 * the fork path with plain bodies. The functions that switch the user or set a limit change the
 * calling process itself, so they belong in a child.
 */
#include "support/child_process.h"

#include <console/console.h>
#include <os/os.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// Children made by fork go on to start threads (the timer's, for one), which
// the thread sanitizer refuses by default.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace tarn {
namespace test {

ChildProcess ChildProcess::start(const char* role, const std::vector<std::string>& arguments)
{
    const std::string name = role;
    return start([name, arguments] { return detail::runChildRole(name, arguments); });
}

ChildProcess ChildProcess::startAnew(const char* role, const std::vector<std::string>& arguments)
{
    tarn::os::Process process;
    if (tarn::os::startProcess(tarn::os::executablePath(), detail::childRoleCommandLine(role, arguments, false),
                               process) != tarn::os::OK)
        throw std::runtime_error(std::string("cannot start the child role ") + role);
    ChildProcess child;
    child.mPid = static_cast<long>(process.id);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : mPid(other.mPid), mHandle(other.mHandle)
{
    other.mPid = -1;
    other.mHandle = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        mPid = other.mPid;
        mHandle = other.mHandle;
        other.mPid = -1;
        other.mHandle = nullptr;
    }
    return *this;
}

ChildProcess::~ChildProcess() {}

ChildProcess ChildProcess::start(const std::function<int()>& body, const std::string& account)
{
    ChildProcess child;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The signal covers a parent that ends from here on, the check below one that ended
        // earlier. In the other order an end between the two would go unnoticed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(96);   // the parent ended before the line above
        int code = 99;
        // Groups go first: once setuid() has given up root, the process may no longer change them.
        if (!account.empty()) {
            struct passwd* entry = getpwnam(account.c_str());
            // The groups of the account replace ours, so that no group access of the parent remains.
            if (!entry || initgroups(account.c_str(), entry->pw_gid) != 0 || setgid(entry->pw_gid) != 0 ||
                setuid(entry->pw_uid) != 0)
                _exit(98);
        }
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        // _exit() skips the exit handlers and output buffers copied from the parent, which would
        // otherwise run or print twice. A body that prints through a buffer has to flush it
        // itself.
        _exit(code);
    }
    // A failed fork stores -1 here, so wait() gives -1, kill() does nothing and running() is
    // false.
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
    // Forgotten once waited for, because the system may reuse the number; a second wait() returns
    // -1.
    mPid = -1;
    if (got < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void ChildProcess::kill(int signal)
{
    // With 0 or a negative number ::kill() would signal a process group or every process it may
    // reach.
    if (mPid > 0) ::kill(static_cast<pid_t>(mPid), signal);
}

bool ChildProcess::running() const
{
    if (mPid <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an ended child for wait() to reap. With WNOHANG the call also succeeds for a
    // child that still runs, and si_pid then stays 0.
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

std::string userDatabaseName()
{
    const uid_t uid = geteuid();
    const struct passwd* entry = getpwuid(uid);
    if (entry && entry->pw_name && entry->pw_name[0]) return entry->pw_name;
    return std::to_string(static_cast<unsigned long long>(uid));
}

bool becomeUid(unsigned uid, unsigned gid)
{
    // The user changes last, as the first two steps need root. The chain stops at the first
    // failure, with the earlier steps already in effect.
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(gid)) == 0 && setuid(static_cast<uid_t>(uid)) == 0;
}

bool setFileSizeLimit(unsigned long long bytes)
{
    struct rlimit limit {};
    // Lowering the hard limit too means that a process without privilege cannot raise it again.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    limit.rlim_max = static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace test
} // namespace tarn

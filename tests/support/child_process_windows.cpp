// Child processes on Windows: the test program started again with
// CreateProcessW (through the OS layer), naming the role to run. Every child
// belongs to one job object of the test process that ends its processes
// when the test process ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "support/child_process.h"

#include <console/console.h>
#include <os/os.h>

#include <stdexcept>

namespace tarn {
namespace test {

namespace {

// The exit code a killed child ends with, the same as a POSIX child that SIGKILL ended.
const UINT kKilledExitCode = 128 + 9;

HANDLE childJob()
{
    static HANDLE job = [] {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        if (made) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        }
        return made;
    }();
    return job;
}

} // namespace

ChildProcess ChildProcess::start(const char* role, const std::vector<std::string>& arguments)
{
    ChildProcess child;
    child.startProgram(detail::childRoleCommandLine(role, arguments), role);
    return child;
}

ChildProcess ChildProcess::startAnew(const char* role, const std::vector<std::string>& arguments)
{
    ChildProcess child;
    child.startProgram(detail::childRoleCommandLine(role, arguments, false), role);
    return child;
}

void ChildProcess::startProgram(const std::vector<std::string>& commandLine, const char* role)
{
    tarn::os::Process process;
    if (tarn::os::startProcess(tarn::os::executablePath(), commandLine, process) != tarn::os::OK)
        throw std::runtime_error(std::string("cannot start the child role ") + role);
    HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
    if (childJob()) ::AssignProcessToJobObject(childJob(), handle);
    mPid = static_cast<long>(process.id);
    mHandle = handle;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : mPid(other.mPid), mHandle(other.mHandle)
{
    other.mPid = -1;
    other.mHandle = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        if (mHandle) ::CloseHandle(static_cast<HANDLE>(mHandle));
        mPid = other.mPid;
        mHandle = other.mHandle;
        other.mPid = -1;
        other.mHandle = nullptr;
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (mHandle) ::CloseHandle(static_cast<HANDLE>(mHandle));
}

int ChildProcess::wait()
{
    if (!mHandle) return -1;
    HANDLE handle = static_cast<HANDLE>(mHandle);
    int result = -1;
    if (::WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(handle, &code)) result = static_cast<int>(code);
    }
    ::CloseHandle(handle);
    mHandle = nullptr;
    mPid = -1;
    return result;
}

void ChildProcess::kill(int /*signal*/)
{
    if (mHandle) ::TerminateProcess(static_cast<HANDLE>(mHandle), kKilledExitCode);
}

bool ChildProcess::running() const
{
    return mHandle && ::WaitForSingleObject(static_cast<HANDLE>(mHandle), 0) == WAIT_TIMEOUT;
}

TARN_CHILD_ROLE(endAtOnce) { return 0; }

ChildProcess startZombie()
{
    ChildProcess child = ChildProcess::start("endAtOnce");
    // Ended, but its handle stays open, so the id stays taken.
    waitUntil([&] { return !child.running(); });
    return child;
}

void reap(ChildProcess& child) { child.wait(); }

std::string userDatabaseName()
{
    wchar_t buffer[257] = {};
    DWORD size = 257;
    if (!::GetUserNameW(buffer, &size)) return std::string();
    std::string out;
    for (DWORD i = 0; buffer[i] != 0; ++i) out += static_cast<char>(buffer[i]);   // test accounts are ASCII
    return out;
}

} // namespace test
} // namespace tarn

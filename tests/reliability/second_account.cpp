/*
 * Runs a callback in a forked child under a temporary account and lets the test query it
 * synchronously. Two pipes join the processes, one for requests and one for answers, and each
 * message is framed by its length, so a request must be followed by reading its answer. Closing
 * the request pipe is what tells the child to stop, and the destructor relies on this before it
 * waits for the child and removes the account.
 */
#include "second_account.h"

#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace test {

namespace {

bool writeAll(int handle, const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t done = ::write(handle, bytes, length);
        if (done < 0 && errno == EINTR) continue;
        // A pipe may take only part of the data, so the loop goes on from where the last write
        // stopped; only an interrupted call is retried.
        if (done <= 0) return false;
        bytes += done;
        length -= static_cast<std::size_t>(done);
    }
    return true;
}

bool readAll(int handle, void* data, std::size_t length)
{
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t got = ::read(handle, bytes, length);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the other end was closed, which counts as failure even when some bytes have
        // already arrived.
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// A message: its length in 8 bytes, then its bytes.
bool send(int handle, const std::string& message)
{
    const std::uint64_t length = message.size();
    return writeAll(handle, &length, sizeof length) && writeAll(handle, message.data(), message.size());
}

bool receive(int handle, std::string& message)
{
    std::uint64_t length = 0;
    // The length is checked before memory is reserved for it: above 2^30 bytes (1 GiB) the message
    // is refused.
    if (!readAll(handle, &length, sizeof length) || length > (std::uint64_t(1) << 30)) return false;
    message.assign(static_cast<std::size_t>(length), '\0');
    return length == 0 || readAll(handle, &message[0], message.size());
}

// useradd and userdel lock the account files; another test program may hold them for a moment.
bool runRetrying(const std::string& command)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::system(command.c_str()) == 0) return true;
        // The pause grows from 50 ms to 1000 ms, so a command that keeps failing costs about 10.5
        // s (50 * 210 ms) plus its own run time.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
    }
    return false;
}

} // namespace

std::unique_ptr<SecondAccount> SecondAccount::start(const Service& serve, std::string& reason)
{
    if (::geteuid() != 0) {
        reason = "not root: only root can make a second account and switch to it";
        return nullptr;
    }
    std::unique_ptr<SecondAccount> account(new SecondAccount());
    // One account per test program, as CTest runs several of them at once.
    account->mName = "tarncrash" + std::to_string(static_cast<long>(::getpid()));
    const std::string group = std::to_string(static_cast<unsigned long>(::getegid()));
    if (::getpwnam(account->mName.c_str()) == nullptr &&
        !runRetrying("useradd --system --no-create-home --no-user-group --gid " + group +
                     " --shell /usr/sbin/nologin " + account->mName + " >/dev/null 2>&1")) {
        reason = "useradd could not make the account " + account->mName;
        return nullptr;
    }
    int requests[2], answers[2];
    if (::pipe(requests) != 0) {
        reason = "no pipe";
        return nullptr;
    }
    if (::pipe(answers) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        reason = "no pipe";
        return nullptr;
    }
    ChildProcess child = ChildProcess::start(
        [&]() {
            ::close(requests[1]);
            ::close(answers[0]);
            std::string request;
            // Ends when the parent closes its end of the request pipe. The child closed its own
            // copy of that end above; otherwise it would never see the end of the input.
            while (receive(requests[0], request))
                if (!send(answers[1], serve(request))) return 1;
            return 0;
        },
        account->mName);
    ::close(requests[0]);
    ::close(answers[1]);
    account->mRequests = requests[1];
    account->mAnswers = answers[0];
    // Waited for by the destructor (a ChildProcess leaves its child alone when it goes).
    account->mChild = child.pid();
    return account;
}

SecondAccount::~SecondAccount()
{
    // Must come before waitpid: the child leaves its loop only once this pipe is closed, so
    // waiting first would block forever.
    if (mRequests >= 0) ::close(mRequests);
    if (mAnswers >= 0) ::close(mAnswers);
    if (mChild > 0) {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(mChild), &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!mName.empty()) runRetrying("userdel " + mName + " >/dev/null 2>&1");
}

std::string SecondAccount::ask(const std::string& request)
{
    std::string answer;
    if (!send(mRequests, request) || !receive(mAnswers, answer))
        throw std::runtime_error("the process of the account " + mName + " is gone");
    return answer;
}

} // namespace test
} // namespace tarn

// A second, non-root account of the test process's group, and a process of
// it that does what the test asks (POSIX, as root). The account is made
// for the test with useradd, in the primary group of the calling process
// (the group the folders it makes belong to), and removed again with userdel.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarn {
namespace test {

class SecondAccount {
public:
    typedef std::function<std::string(const std::string& request)> Service;

    // Makes the account and forks a child that switches to it and answers
    // each request with `serve`. Null, with the reason, when this process is
    // not root or the account cannot be made.
    static std::unique_ptr<SecondAccount> start(const Service& serve, std::string& reason);
    // Ends the child and removes the account.
    ~SecondAccount();
    SecondAccount(const SecondAccount&) = delete;
    SecondAccount& operator=(const SecondAccount&) = delete;

    // The child's answer to the request; throws std::runtime_error when the child is gone.
    std::string ask(const std::string& request);
    const std::string& name() const { return mName; }

private:
    SecondAccount() = default;
    std::string mName;
    int mRequests = -1;
    int mAnswers = -1;
    long mChild = -1;
};

} // namespace test
} // namespace tarn

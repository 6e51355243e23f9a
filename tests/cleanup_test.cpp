// Exit-time clean-up and the singleton it deletes. Every case runs in a child
// process (a role) that leaves by exit(), and reports through a file in its
// own folder. The objects registered outlive the clean-ups: on Windows they
// run when the process shuts down, after the program's own static objects
// are gone.
#include <tarnutil/cleanup.h>
#include <tarnutil/singleton.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using tarn::test::ChildProcess;

namespace {

// The report file of the running child; never destroyed, as the clean-ups use it.
std::string& reportPath()
{
    static std::string* path = new std::string();
    return *path;
}

void note(const std::string& text)
{
    std::ofstream out(reportPath(), std::ios::app);
    out << text;
}

[[noreturn]] void leaveByExit() { std::exit(0); }

// What a child registers, kept reachable to the end: the registry lets go of
// an object once it has run it, and the objects outlive the clean-ups, so
// without this list the leak checker would report them. Never destroyed;
// filled on one thread only.
template <typename T>
T* kept(T* object)
{
    static std::vector<const void*>* all = new std::vector<const void*>();
    all->push_back(object);
    return object;
}

class Recorder : public CTarnUtilCleanup {
public:
    explicit Recorder(std::string name) : mName(std::move(name)) {}
    void cleanup(void* arg) override { note(mName + (arg ? *static_cast<std::string*>(arg) : std::string()) + ";"); }

private:
    std::string mName;
};

// Registers another clean-up while the clean-ups run.
class Chainer : public CTarnUtilCleanup {
public:
    void cleanup(void*) override
    {
        note("chainer;");
        CTarnUtilObjectManager::at_exit(kept(new Recorder("late")), nullptr);
    }
};

class Thrower : public CTarnUtilCleanup {
public:
    void cleanup(void*) override
    {
        note("thrower;");
        throw 1;
    }
};

class CleanupTest : public tarn::test::TempStoreTest {
protected:
    // Runs the role in a child, which registers its clean-ups and leaves by
    // exit(0); gives what the clean-ups wrote.
    std::string reportOfChild(const char* role)
    {
        const std::string report = storeFolder() + "report";
        ChildProcess child = ChildProcess::start(role, {report});
        EXPECT_EQ(child.wait(), 0);
        return readFile(report);
    }
};

TARN_CHILD_ROLE(registerThreeAndAnArgument)
{
    reportPath() = arguments.at(0);
    CTarnUtilObjectManager::at_exit(kept(new Recorder("a")), nullptr);
    CTarnUtilObjectManager::at_exit(kept(new Recorder("b")), kept(new std::string("+arg")));
    CTarnUtilObjectManager::at_exit(nullptr, nullptr);   // ignored
    CTarnUtilObjectManager::at_exit(kept(new Recorder("c")), nullptr);
    leaveByExit();
}

TEST_F(CleanupTest, RunsOnceEachLastRegisteredFirst)
{
    EXPECT_EQ(reportOfChild("registerThreeAndAnArgument"), "c;b+arg;a;");
}

TARN_CHILD_ROLE(registerAChainer)
{
    reportPath() = arguments.at(0);
    CTarnUtilObjectManager::at_exit(kept(new Recorder("first")), nullptr);
    CTarnUtilObjectManager::at_exit(kept(new Chainer()), nullptr);
    leaveByExit();
}

TEST_F(CleanupTest, CleanupRegisteredDuringExitRunsToo)
{
    EXPECT_EQ(reportOfChild("registerAChainer"), "chainer;late;first;");
}

TARN_CHILD_ROLE(registerAThrower)
{
    reportPath() = arguments.at(0);
    CTarnUtilObjectManager::at_exit(kept(new Recorder("after")), nullptr);
    CTarnUtilObjectManager::at_exit(kept(new Thrower()), nullptr);
    leaveByExit();
}

TEST_F(CleanupTest, ThrowingCleanupDoesNotStopTheOthers)
{
    EXPECT_EQ(reportOfChild("registerAThrower"), "thrower;after;");
}

TARN_CHILD_ROLE(registerFromFourThreads)
{
    reportPath() = arguments.at(0);
    std::vector<Recorder*> recorders;
    for (int i = 0; i < 200; ++i) recorders.push_back(kept(new Recorder("x")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &recorders] {
            for (int i = t; i < 200; i += 4) CTarnUtilObjectManager::at_exit(recorders[i], nullptr);
        });
    for (std::thread& thread : threads) thread.join();
    leaveByExit();
}

TEST_F(CleanupTest, RegistrationsFromManyThreadsAllRunOnce)
{
    const std::string report = reportOfChild("registerFromFourThreads");
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "x;";
    EXPECT_EQ(report, expected);
}

// ---- the singleton ---------------------------------------------------------------

struct Tracked {
    Tracked() { note("made;"); }
    ~Tracked() { note("deleted;"); }
    int value = 0;
};

TARN_CHILD_ROLE(useTheSingletonFromFourThreads)
{
    reportPath() = arguments.at(0);
    CTarnUtilSingleton<Tracked>::instance().value = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            if (CTarnUtilSingleton<Tracked>::instance().value != 5) note("other;");
        });
    for (std::thread& thread : threads) thread.join();
    leaveByExit();
}

TEST_F(CleanupTest, SingletonIsMadeOnceAndDeletedAtExit)
{
    EXPECT_EQ(reportOfChild("useTheSingletonFromFourThreads"), "made;deleted;");
}

} // namespace

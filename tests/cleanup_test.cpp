// Exit-time clean-up and the singleton it deletes. Every case runs in a child
// process that leaves by exit(), and reports through a file in its own folder.
#include <tarnutil/cleanup.h>
#include <tarnutil/singleton.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using tarn::test::ChildProcess;

namespace {

std::string gReport;   // the report file of the running child

void note(const std::string& text)
{
    std::ofstream out(gReport, std::ios::app);
    out << text;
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
        static Recorder late("late");
        note("chainer;");
        CTarnUtilObjectManager::at_exit(&late, nullptr);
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
    // Runs setup in a child that then returns from a function calling exit(0);
    // gives what the clean-ups wrote.
    std::string reportOfChild(const std::function<void()>& setup)
    {
        const std::string report = storeFolder() + "report";
        ChildProcess child = ChildProcess::start([report, setup] {
            gReport = report;
            setup();
            leaveByExit();
            return 1;
        });
        EXPECT_EQ(child.wait(), 0);
        return readFile(report);
    }

    static void leaveByExit() { std::exit(0); }
};

TEST_F(CleanupTest, RunsOnceEachLastRegisteredFirst)
{
    std::string report = reportOfChild([] {
        static Recorder a("a"), b("b"), c("c");
        static std::string argument = "+arg";
        CTarnUtilObjectManager::at_exit(&a, nullptr);
        CTarnUtilObjectManager::at_exit(&b, &argument);
        CTarnUtilObjectManager::at_exit(nullptr, nullptr);   // ignored
        CTarnUtilObjectManager::at_exit(&c, nullptr);
    });
    EXPECT_EQ(report, "c;b+arg;a;");
}

TEST_F(CleanupTest, CleanupRegisteredDuringExitRunsToo)
{
    std::string report = reportOfChild([] {
        static Recorder first("first");
        static Chainer chainer;
        CTarnUtilObjectManager::at_exit(&first, nullptr);
        CTarnUtilObjectManager::at_exit(&chainer, nullptr);
    });
    EXPECT_EQ(report, "chainer;late;first;");
}

TEST_F(CleanupTest, ThrowingCleanupDoesNotStopTheOthers)
{
    std::string report = reportOfChild([] {
        static Recorder after("after");
        static Thrower thrower;
        CTarnUtilObjectManager::at_exit(&after, nullptr);
        CTarnUtilObjectManager::at_exit(&thrower, nullptr);
    });
    EXPECT_EQ(report, "thrower;after;");
}

TEST_F(CleanupTest, RegistrationsFromManyThreadsAllRunOnce)
{
    std::string report = reportOfChild([] {
        static std::vector<Recorder*> recorders;
        for (int i = 0; i < 200; ++i) recorders.push_back(new Recorder("x"));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = t; i < 200; i += 4) CTarnUtilObjectManager::at_exit(recorders[i], nullptr);
            });
        for (std::thread& thread : threads) thread.join();
    });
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

TEST_F(CleanupTest, SingletonIsMadeOnceAndDeletedAtExit)
{
    std::string report = reportOfChild([] {
        CTarnUtilSingleton<Tracked>::instance().value = 5;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                if (CTarnUtilSingleton<Tracked>::instance().value != 5) note("other;");
            });
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(report, "made;deleted;");
}

} // namespace

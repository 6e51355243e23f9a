// Test fixture: every test gets a fresh store folder of its own, named
// through the utility library's call (TarnUtil::setTarnFileLocation),
// removed afterwards. Tests move the store through nameStoreFolder or the
// fixture, never through the environment, which the library reads once.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace test {

// A fresh, empty folder below the system's temporary folder; removed with everything in it on destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    // The folder, ending in a separator.
    const std::string& path() const { return mPath; }

private:
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string mPath;
};

// Names `folder` as the store folder of this process through the library's
// call (empty text withdraws the name: the environment variable or the
// default again) and returns the folder named through this function before
// (empty text when none). Children the tests start get the same folder:
// forked ones inherit it, and on Windows it is on the child's command line
// (child_process.h).
std::string nameStoreFolder(const std::string& folder);
// The folder last named through nameStoreFolder; empty text when none.
std::string namedStoreFolder();

// Sets the environment variable (empty text: removes it) for the life of the
// object and restores it after: for the programs a test starts, which read it
// when they start. The library in the test process read it once already;
// tests move its store through nameStoreFolder.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* mName;
    std::string mPrevious;   // empty when it was not set
};

// Points the store location at a fresh folder for the length of one test.
class TempStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The store folder, ending in a separator.
    std::string storeFolder() const;
    // Moves the store of this process to `folder` for the rest of the test
    // (the test's own folder is still removed at its end).
    static void moveStoreTo(const std::string& folder) { nameStoreFolder(folder); }
    // The store file's full path.
    std::string storeFile() const;

    // Whole-file helpers for tests that damage or inspect the store.
    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& bytes);
    static bool fileExists(const std::string& path);

private:
    TempFolder* mFolder = nullptr;
    std::string mPrevious;   // the folder named before the test; empty when none
};

} // namespace test
} // namespace tarn

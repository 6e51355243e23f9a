// Test fixture: every test gets a fresh store folder of its own, named by
// TARN_CASCADE_FILE_LOCATION, removed afterwards.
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

// Points the store location at a fresh folder for the length of one test.
class TempStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The store folder, ending in a separator.
    std::string storeFolder() const;
    // The store file's full path.
    std::string storeFile() const;

    // Whole-file helpers for tests that damage or inspect the store.
    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& bytes);
    static bool fileExists(const std::string& path);

private:
    TempFolder* mFolder = nullptr;
    std::string mPrevious;   // empty when the variable was not set
};

} // namespace test
} // namespace tarn

/*
 * Gives tests a store folder that exists only as long as they need it, and puts back what they
 * changed. The fixture creates a folder, names it as the store and remembers the earlier name,
 * then undoes this in reverse order. The name lives in the library and in a copy here, because a
 * child's command line needs to read it back.
 */
#include "support/temp_store.h"

#include <os/os.h>
#include <tarnutil/file_location.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace tarn {
namespace test {

TempFolder::TempFolder()
{
    // The counter keeps names apart between threads of this process, the random number between
    // processes. If the name is taken all the same, create_directory gives false and the next
    // attempt draws a new one.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "tarncascade-test-" << random() << "-" << counter++;
        fs::path candidate = fs::temp_directory_path() / name.str();
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            mPath = candidate.u8string() + tarn::os::pathSeparator();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder()
{
    // On Windows the process holds the folders of its latest operation's
    // folder, which may be this one.
    tarn::os::releaseCheckedFolders();
    std::error_code error;
    // Tests may leave read-only folders behind; give the owner access back first.
    const fs::path folder = fs::u8path(mPath);
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Access is given back before the iterator steps into the folder. Links are left out,
        // since fs::permissions would follow them and change a target outside this folder. The
        // error codes keep the destructor from throwing.
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(folder, error);
}

namespace {

std::mutex gNamedLock;
std::string gNamed;

} // namespace

std::string nameStoreFolder(const std::string& folder)
{
    // The lock spans both the library call and the copy, so that two threads cannot leave them
    // naming different folders.
    std::lock_guard<std::mutex> guard(gNamedLock);
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(folder));
    std::string previous = gNamed;
    gNamed = folder;
    return previous;
}

std::string namedStoreFolder()
{
    std::lock_guard<std::mutex> guard(gNamedLock);
    return gNamed;
}

// Only the pointer to the name is kept for the destructor, so its text must outlive the object; a
// string literal does.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value)
    : mName(name), mPrevious(tarn::os::environment(name))
{
    tarn::os::setEnvironment(name, value);
}

ScopedEnvironment::~ScopedEnvironment() { tarn::os::setEnvironment(mName, mPrevious); }

void TempStoreTest::SetUp()
{
    mFolder = new TempFolder();
    mPrevious = nameStoreFolder(mFolder->path());
}

void TempStoreTest::TearDown()
{
    // The earlier name returns first, so that the store never points at a folder already removed.
    nameStoreFolder(mPrevious);
    delete mFolder;
    mFolder = nullptr;
}

std::string TempStoreTest::storeFolder() const { return mFolder->path(); }
std::string TempStoreTest::storeFile() const { return mFolder->path() + "CascadeInfo.cas"; }

std::string TempStoreTest::readFile(const std::string& path)
{
    // Paths are UTF-8 text, as for the OS layer (on Windows not the code page's).
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TempStoreTest::writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool TempStoreTest::fileExists(const std::string& path)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing. A failed query counts as not existing.
    return fs::exists(fs::symlink_status(fs::u8path(path), error));
}

} // namespace test
} // namespace tarn

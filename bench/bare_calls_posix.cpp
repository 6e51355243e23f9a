/*
 * Runs the file, folder and lock steps of a store read and change as direct POSIX calls, so that
 * their bare cost can be timed. The functions share no state, and each closes the descriptors it
 * opens. A failed call that goes through require ends the program with the system's error text.
 */
#include "bare_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarn {
namespace bench {
namespace bare {

namespace {

void require(bool done, const char* what)
{
    if (done) return;
    std::perror(what);
    std::abort();
}

} // namespace

void readWhole(const std::string& path, std::string& bytes)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(file >= 0, "open");
    struct stat status;
    require(::fstat(file, &status) == 0, "fstat");
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    // read may return fewer bytes than asked, so the loop goes on from filled; a return of 0, as
    // when the file shrank after fstat, aborts.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file, &bytes[filled], bytes.size() - filled);
        require(got > 0, "read");
        filled += static_cast<std::size_t>(got);
    }
    ::close(file);
}

void writeReplace(const std::string& temp, const std::string& target, const std::string& bytes, bool grant)
{
    const int file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    require(file >= 0, "open");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(file, bytes.data() + written, bytes.size() - written);
        require(done > 0, "write");
        written += static_cast<std::size_t>(done);
    }
    // Synced before the rename, so that the target name does not come to stand for content not yet
    // on disk.
    require(::fsync(file) == 0, "fsync");
    // The umask cuts the mode given to open, but not the one fchmod sets.
    if (grant) require(::fchmod(file, 0666) == 0, "fchmod");
    ::close(file);
    require(::rename(temp.c_str(), target.c_str()) == 0, "rename");
    // Keeps the slash: "/s/a.xml" gives "/s/".
    const std::string folder = target.substr(0, target.find_last_of('/') + 1);
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(directory >= 0, "open folder");
    require(::fsync(directory) == 0, "fsync folder");
    ::close(directory);
}

std::size_t listFolder(const std::string& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    require(listing != nullptr, "opendir");
    // The count includes "." and ".." where readdir returns them.
    std::size_t count = 0;
    while (::readdir(listing) != nullptr) ++count;
    ::closedir(listing);
    return count;
}

bool askKnownFolder() { return false; }

void mutexCycle(const std::string& folder, const std::string& name)
{
    const std::string path = folder + name + ".lock";
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    require(file >= 0, "open lock file");
    require(::flock(file, LOCK_EX) == 0, "flock");
    require(::flock(file, LOCK_UN) == 0, "flock");
    ::close(file);
}

} // namespace bare
} // namespace bench
} // namespace tarn

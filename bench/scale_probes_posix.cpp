/*
 * Measures by asking Linux directly: inotify for file events, /proc/self for memory, strace for
 * system calls, plain file calls for the update floor. The probes do not depend on one another.
 * Those that can go without an answer return -1 or count nothing, while the floor and the fork
 * abort, since a half-done run would give a false figure.
 */
#include "scale_probes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace bench {
namespace probe {

namespace {

void require(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "scale probe: %s failed: %s\n", what, std::strerror(errno));
    std::abort();
}

// The colon must follow the name at once, so a longer field name with the same beginning does not
// match. strtol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
long statusField(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return -1;
}

} // namespace

FileAccesses::FileAccesses(const std::string& folder, const std::string& name)
    : mHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mName(name)
{
    // Closes are watched too, though not counted: the kernel merges an event
    // into the one before it when the two are alike.
    const uint32_t events = IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_MOVED_TO;
    // The folder is watched, not the file: a rename onto the name brings a new inode, which a
    // watch on the old file would not follow. On failure the handle becomes -1 and take reports
    // zeros.
    if (mHandle >= 0 && ::inotify_add_watch(mHandle, folder.c_str(), events) < 0) {
        ::close(mHandle);
        mHandle = -1;
    }
}

FileAccesses::~FileAccesses()
{
    if (mHandle >= 0) ::close(mHandle);
}

void FileAccesses::take(int& reads, int& writes)
{
    reads = writes = 0;
    if (mHandle < 0) return;
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        // The descriptor is non-blocking, so an empty queue ends the loop instead of waiting.
        // Events read are gone from the queue, hence each call counts anew.
        const ssize_t got = ::read(mHandle, buffer, sizeof buffer);
        if (got <= 0) break;
        for (const char* at = buffer; at < buffer + got;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(at);
            // Events on the folder itself carry no name and have a len of 0.
            if (event->len > 0 && mName == event->name) {
                if (event->mask & IN_OPEN) ++reads;
                if (event->mask & IN_MOVED_TO) ++writes;
            }
            at += sizeof(struct inotify_event) + event->len;
        }
    }
}

long residentKiB() { return statusField("VmRSS"); }

long peakResidentKiB() { return statusField("VmHWM"); }

void resetPeak()
{
    // 5: reset the peak resident size to the present one.
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
}

void trimHeap() { ::malloc_trim(0); }

long systemCalls(const std::string& program, const std::vector<std::string>& arguments)
{
    char output[] = "/tmp/scale-strace-XXXXXX";
    const int file = ::mkstemp(output);
    if (file < 0) return -1;
    ::close(file);
    std::string command = "strace -f -c -o " + std::string(output) + " '" + program + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    long total = -1;
    if (status == 0) {
        std::ifstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            // "100.00    0.000123           1       123        4 total"
            if (line.find(" total") == std::string::npos) continue;
            // The errors column may be blank, but calls stands before it, so four fields suffice:
            // the sample line gives 123.
            std::istringstream fields(line);
            double percent, seconds;
            long perCall, calls;
            if (fields >> percent >> seconds >> perCall >> calls) total = calls;
        }
    }
    ::unlink(output);
    return total;
}

// The lock is held from before the read until the folder is synced, so callers with the same lock
// file take turns and do not write the fixed temporary name at once. The folder must end with a
// separator, as that name is simply appended.
void lockedReadWrite(const std::string& lockFile, const std::string& store, const std::string& folder,
                     const std::string& target)
{
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    require(lock >= 0, "open lock file");
    require(::flock(lock, LOCK_EX) == 0, "flock");

    const int in = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    require(in >= 0, "open store");
    struct stat info {};
    require(::fstat(in, &info) == 0, "fstat");
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(in, &bytes[filled], bytes.size() - filled);
        require(got > 0, "read");
        filled += static_cast<std::size_t>(got);
    }
    ::close(in);

    const std::string temp = folder + ".scale-floor.tmp";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(out >= 0, "open temporary file");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(out, bytes.data() + written, bytes.size() - written);
        require(put > 0, "write");
        written += static_cast<std::size_t>(put);
    }
    // Synced before the rename, so that after a crash the target's name does not stand for
    // unwritten data; the folder's sync then makes the rename itself last.
    require(::fsync(out) == 0, "fsync");
    ::close(out);
    require(::rename(temp.c_str(), target.c_str()) == 0, "rename");
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(directory >= 0, "open folder");
    require(::fsync(directory) == 0, "fsync folder");
    ::close(directory);

    require(::flock(lock, LOCK_UN) == 0, "flock");
    ::close(lock);
}

std::string selfPath()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    path[length] = 0;
    return path;
}

int inChild(int (*body)(void*), void* argument)
{
    // The fork copies unflushed output, which both processes would otherwise print.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    require(child >= 0, "fork");
    if (child == 0) {
        const int result = body(argument);
        // _exit flushes no streams, so the body's output would be lost without this.
        std::fflush(nullptr);
        ::_exit(result);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that aborts, signal 6, gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace probe
} // namespace bench
} // namespace tarn

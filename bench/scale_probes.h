// What the scale benchmark observes of the system, beside its timings: the
// store file's opens and replacements (inotify), the process's resident
// memory and its peak, a child's system calls (strace), and the bare floor
// of an operation under the lock. scale_probes_posix.cpp implements them
// (Linux only); like bare_calls_*.cpp it is one of the few files of bench/
// that include a system header.
#pragma once

#include <string>
#include <vector>

namespace tarn {
namespace bench {
namespace probe {

// Counts the opens of the file `name` in `folder` (a load reads it through
// one open) and the renames onto it (a save writes it through one rename).
class FileAccesses {
public:
    FileAccesses(const std::string& folder, const std::string& name);
    ~FileAccesses();
    FileAccesses(const FileAccesses&) = delete;
    FileAccesses& operator=(const FileAccesses&) = delete;
    bool watching() const { return mHandle >= 0; }
    // The opens and renames since the last call.
    void take(int& reads, int& writes);

private:
    int mHandle;
    std::string mName;
};

// The process's resident memory now, and its peak since the last resetPeak
// (or since it started), in KiB; -1 when the system does not tell.
long residentKiB();
long peakResidentKiB();
void resetPeak();
// Gives the C library's freed memory back to the system (glibc: malloc_trim).
void trimHeap();

// The system calls that the program `program` with `arguments` makes, every
// thread and child counted (strace -f -c); -1 when strace is not there or
// the run fails.
long systemCalls(const std::string& program, const std::vector<std::string>& arguments);

// The bare work of an update under the lock: takes the flock of the lock
// file `lockFile`, reads the file `store` whole, writes its bytes into a new
// temporary file in `folder`, syncs it, renames it onto `target` (not the
// store) and syncs the folder, then releases the lock. Aborts on failure.
void lockedReadWrite(const std::string& lockFile, const std::string& store, const std::string& folder,
                     const std::string& target);

// The path of the running program.
std::string selfPath();

// Runs `body` in a child made by fork and waits for it; the child's exit
// status (or 128 + its signal).
int inChild(int (*body)(void*), void* argument);

} // namespace probe
} // namespace bench
} // namespace tarn

// The crash-state simulator: from the file operations a run made (on POSIX
// the system calls of the test process, crash_recorder.h; on Windows the OS
// layer's own records) it builds every state a disk may hold after a power
// cut at any point of the run, under this model:
//
//   - Whatever was on the disk before the run is durable.
//   - A file's data and attributes (its mode) are durable once the file is
//     synced. A write not followed by a sync of its file may be lost, kept,
//     or kept in part: each block of BLOCK_SIZE bytes it touched holds the
//     old or the new bytes, and the file's length is its synced length, the
//     end of any write since, or a page boundary (PAGE_SIZE) that a write
//     since crossed (a block never written reads as zeros). A data-only sync
//     (fdatasync) makes the data durable and leaves the mode as it was.
//     A mode change not followed by a sync leaves the synced mode or any
//     mode set since. A made file or folder has its owner from the start.
//   - A name change (a file created, a folder made, an entry renamed or
//     removed) is durable once its folder is synced. Until then each one
//     may be lost or kept, independently of the unsynced name changes of
//     other folders and of the other kinds in its own folder; the renames of
//     one folder keep their order (a rename kept means every earlier rename
//     of that folder is kept), as ext4 and XFS journal them. A kept change
//     does to its folder what it did in the run: a creation adds its entry,
//     a removal takes away its entry when that still names the same file, a
//     rename gives its file the new name and takes the old one away, a link
//     gives its file a further name.
//   - A folder whose entry is lost is lost with everything in it.
//
// The states at a point are the combinations of these independent choices.
// Up to a bound they are enumerated exhaustively; beyond it the state that
// keeps everything, the one that loses everything and a number of states
// drawn at random are taken. States that give the same disk image are
// visited once.
#pragma once

#include <os/os.h>
#include <os/os_seam.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarn {
namespace test {
namespace crash {

// A path below the root of a run: its parts joined by '/', without a
// separator at either end; the root itself is the empty path.

// One recorded operation, with paths below the root.
struct Step {
    tarn::os::FileOperationKind kind = tarn::os::FILE_CREATED;
    std::string path;
    std::string target;
    std::string data;
    int mode = 0;
    int owner = -1;   // a creation's owner (a user id); -1 when not recorded
};

// What a run did: its operations in order, and how many of them were done
// each time a change was reported done to the caller.
struct Trace {
    std::vector<Step> steps;
    std::vector<std::size_t> promises;
};

// A file or folder of a disk image.
struct Item {
    bool folder = false;
    std::string content;
    int mode = 0;
    int owner = -1;   // a user id (POSIX); -1 when not recorded
    bool operator==(const Item& other) const
    {
        return folder == other.folder && content == other.content && mode == other.mode && owner == other.owner;
    }
    bool operator!=(const Item& other) const { return !(*this == other); }
};

// Everything below a root, by path. The root itself is not in it.
typedef std::map<std::string, Item> Image;

// Reads the tree below root (a folder, ending in a separator or not): every
// folder, and every file with its bytes, and each one's mode and owner
// (POSIX; 0 and -1 on Windows).
Image readImage(const std::string& root);
// Writes the image into root, an empty folder; on POSIX the modes are set
// (a folder's when recorded, not 0) and, as root, the owners recorded.
void writeImage(const Image& image, const std::string& root);
// The owner of what this process makes: its effective user id (POSIX); -1 on Windows.
int currentOwner();
// A short text of the image for failure messages: each path, with the
// length of a file, its mode and its owner.
std::string describe(const Image& image);

// A recorded run kept as text: the image before and the trace, one line each
// (see crash_states.cpp for the form). False, with the reason, when the text
// is not such a record.
std::string writeRecord(const Image& before, const Trace& trace);
bool readRecord(const std::string& text, Image& before, Trace& trace, std::string& error);

struct Bounds {
    std::uint64_t exhaustiveUpTo = 4096;   // a point's states are all taken when at most this many
    std::uint64_t samples = 256;           // else this many drawn at random, besides the two extremes
    std::uint32_t seed = 1;
};

// A version of one path over a run: what was there (nothing, when absent)
// from the moment `stepsDone` operations were done.
struct Version {
    bool present = false;
    Item item;
    std::size_t stepsDone = 0;
};

class CrashStates {
public:
    static const std::size_t BLOCK_SIZE = 512;
    static const std::size_t PAGE_SIZE = 4096;

    // Throws std::runtime_error for a trace that the model does not take (an
    // operation on a path that does not exist at that moment, a rename from
    // one folder into another).
    CrashStates(const Image& before, const Trace& trace);

    // Crash points: before the first operation, after each one.
    std::size_t pointCount() const { return mTrace.steps.size() + 1; }
    // The number of states the model allows after the first `point`
    // operations: the product of the number of ways of each independent
    // choice (saturated at the largest number); distinct images may be fewer.
    std::uint64_t stateCount(std::size_t point) const;
    // Calls visit with each distinct image of the states at the point: all of
    // them when stateCount is within bounds.exhaustiveUpTo, else the two
    // extremes and bounds.samples drawn at random. True when exhaustive.
    bool forEachState(std::size_t point, const Bounds& bounds, const std::function<void(const Image&)>& visit) const;
    // The image after the first `point` operations as the run saw it, nothing lost.
    Image runImage(std::size_t point) const;
    // The files, by their paths as the run saw them at the point, that a cut
    // there may leave with a length part-way through an unsynced write, at a
    // page boundary.
    std::vector<std::string> filesCutAtAPage(std::size_t point) const;

    // Every version the path had over the run, the first being the one before it.
    std::vector<Version> versions(const std::string& path) const;
    // Which of versions(path) a crash at the point may leave, given the
    // promises: the first and last index, from the version current when the
    // last change before the point was reported done to the one current at
    // the point.
    std::pair<std::size_t, std::size_t> allowedVersions(const std::string& path, std::size_t point) const;

private:
    Image mBefore;
    Trace mTrace;
};

// The parent of a path ("" for a part of the root) and its last part.
std::string parentOf(const std::string& path);
std::string lastPartOf(const std::string& path);

} // namespace crash
} // namespace test
} // namespace tarn

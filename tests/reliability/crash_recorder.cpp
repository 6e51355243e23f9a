/*
 * Turns what the process does below one folder into a trace of steps for the crash model, with the
 * points at which changes were reported done. The constructor reads the folder's image and then
 * starts the recording; promise() and finish() both drain what has gathered since through take(),
 * which makes each path relative to the root. On POSIX the system calls become the trace and the
 * OS layer's records are held aside until finish() matches them against it; on Windows those
 * records are the trace. Operations that do not fit fail the current test and are left out, so the
 * run goes on.
 */
#include "crash_recorder.h"

#if !defined(_WIN32)
#include "system_calls.h"
#endif

#include <os/os_seam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace tarn {
namespace test {
namespace crash {

namespace {

// The path in the trace's form: '/' between parts, none doubled, none at the end.
std::string normalised(std::string path)
{
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    std::string out;
    // A '/' is dropped when the output already ends in one, so "a//b/" becomes "a/b/" here and
    // "a/b" after the next loop, which leaves a lone "/" as it is.
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// True for the kinds that carry a second path: for these take() must find the target below the
// root too and make it relative.
bool isRename(tarn::os::FileOperationKind kind)
{
    return kind == tarn::os::ENTRY_RENAMED || kind == tarn::os::ENTRY_RENAMED_THROUGH || kind == tarn::os::ENTRY_LINKED;
}

#if !defined(_WIN32)
// The step a system call makes in the model; false for a call that changes
// nothing the model keeps (an open of an existing file). A call the model
// cannot take sets `refused`.
bool stepOf(const calls::Call& call, Step& step, std::string& refused)
{
    const std::string& name = call.name;
    step.path = call.path;
    // A link marked as created gives a name to a file made without one, so it counts as a
    // creation; this test has to come before the plain link below.
    if (name == "open" || name == "open64" || name == "openat" || name == "openat64" || name == "creat" ||
        (name == "link" && call.created)) {
        if (!call.created) return false;
        step.kind = tarn::os::FILE_CREATED;
        step.mode = call.mode;
        step.owner = call.owner;
    } else if (name == "link") {
        step.kind = tarn::os::ENTRY_LINKED;
        step.target = call.target;
    } else if (name == "write") {
        step.kind = tarn::os::FILE_WRITTEN;
        step.data = call.data;
    } else if (name == "fsync") {
        step.kind = call.folder ? tarn::os::FOLDER_SYNCED : tarn::os::FILE_SYNCED;
    } else if (name == "fdatasync") {
        step.kind = call.folder ? tarn::os::FOLDER_SYNCED : tarn::os::FILE_DATA_SYNCED;
    } else if (name == "fchmod" || name == "chmod" || name == "fchmodat") {
        step.kind = tarn::os::MODE_CHANGED;
        step.mode = call.mode;
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
        step.kind = tarn::os::ENTRY_RENAMED;
        step.target = call.target;
    } else if (name == "mkdir" || name == "mkdirat" || name == "other-mkdir") {
        step.kind = tarn::os::FOLDER_MADE;
        step.mode = call.mode;
        step.owner = call.owner;
    } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        step.kind = tarn::os::ENTRY_REMOVED;
    } else {
        // Returns true although no kind is set, so that the caller reports the call instead of
        // skipping it like a harmless open.
        refused = name + " of " + call.path + (call.target.empty() ? std::string() : " at " + call.target) +
                  ": a call the model does not take";
        return true;
    }
    return true;
}
#endif

const char* kindWord(tarn::os::FileOperationKind kind)
{
    // Indexed by the kind's value: the words must stay in the order of the enumeration, and a new
    // kind needs a word here.
    static const char* const words[] = {"created",       "written", "synced",      "mode",  "renamed", "renamed through",
                                        "removed",       "folder made", "folder synced", "data synced", "linked"};
    return words[kind];
}

} // namespace

// The image is read in the initialiser list, before any recording starts, so reading it leaves
// nothing in the trace.
Recorder::Recorder(const std::string& root) : mRoot(normalised(root)), mBefore(readImage(root))
{
#if !defined(_WIN32)
    mRoot = calls::absolutePath(mRoot);
    std::error_code ignored;
    // If resolving fails the result is empty, and below() passes over an empty root.
    mResolvedRoot = normalised(fs::weakly_canonical(fs::u8path(mRoot), ignored).u8string());
    calls::start();
#endif
    tarn::os::startRecording();
}

Recorder::~Recorder()
{
    // finish() clears the flag, so this stops the recording only when a test ends without reaching
    // finish(); what was gathered is then dropped.
    if (!mRecording) return;
#if !defined(_WIN32)
    calls::stop();
#endif
    tarn::os::stopRecording();
}

bool Recorder::below(const std::string& path, std::string& relative) const
{
    const std::string full = normalised(path);
    for (const std::string& root : {mRoot, mResolvedRoot}) {
        if (root.empty()) continue;
        if (full == root) {
            relative.clear();
            return true;
        }
        // The '/' is part of the comparison, so with the root "/tmp/run" the path
        // "/tmp/run/store/x" gives "store/x" while "/tmp/run2/x" is not below it.
        if (full.compare(0, root.size() + 1, root + "/") == 0) {
            relative = full.substr(root.size() + 1);
            return true;
        }
    }
    return false;
}

void Recorder::take()
{
    if (!mRecording) return;
    std::vector<Step> layer;
    for (const tarn::os::FileOperation& operation : tarn::os::takeRecordedOperations()) {
        Step step;
        step.kind = operation.kind;
        step.data = operation.data;
        step.mode = operation.mode;
        const bool inside = below(operation.path, step.path) && (!isRename(step.kind) || below(operation.target, step.target));
        if (!inside) {
            ADD_FAILURE() << "an operation outside the recorded folder " << mRoot << ": " << operation.path;
            continue;
        }
        layer.push_back(step);
    }
#if defined(_WIN32)
    mTrace.steps.insert(mTrace.steps.end(), layer.begin(), layer.end());
#else
    // Kept apart from the trace, as adding them would enter the same operation twice.
    mLayerSteps.insert(mLayerSteps.end(), layer.begin(), layer.end());
    for (const calls::Call& call : calls::take()) {
        Step step;
        std::string refused;
        if (!stepOf(call, step, refused)) continue;
        if (!refused.empty()) {
            ADD_FAILURE() << refused;
            continue;
        }
        // Overwrites the absolute paths stepOf() set with relative ones, the form the layer's
        // steps have, so that finish() can compare the two.
        const bool inside = below(call.path, step.path) && (!isRename(step.kind) || below(call.target, step.target));
        if (!inside) {
            // Outside the folder of the run a read-only open changes nothing, and nothing else is expected.
            ADD_FAILURE() << "a call outside the recorded folder " << mRoot << ": " << call.name << " " << call.path
                          << (call.target.empty() ? std::string() : " -> " + call.target);
            continue;
        }
        mTrace.steps.push_back(step);
    }
#endif
}

void Recorder::promise()
{
    take();
    // The promise is the number of steps so far, hence the take() first: after seven steps it is
    // 7, the point just after the seventh.
    mTrace.promises.push_back(mTrace.steps.size());
}

Trace Recorder::finish()
{
    take();
    if (mRecording) {
        // take() has just emptied the record, so anything returned here came in between and would
        // be missing from the trace.
        const std::vector<tarn::os::FileOperation> rest = tarn::os::stopRecording();
#if !defined(_WIN32)
        const std::vector<calls::Call> restCalls = calls::stop();
        if (!restCalls.empty()) ADD_FAILURE() << restCalls.size() << " system calls noted while the recording stopped";
#endif
        mRecording = false;
        if (!rest.empty()) ADD_FAILURE() << rest.size() << " operations recorded while the recording stopped";
    }
#if !defined(_WIN32)
    // The cross-check: each sync, rename, removal and folder the layer
    // records is a system call of the run, in the same order.
    std::size_t next = 0;
    for (const Step& recorded : mLayerSteps) {
        const bool checked = recorded.kind == tarn::os::FILE_SYNCED || recorded.kind == tarn::os::FOLDER_SYNCED ||
                             recorded.kind == tarn::os::ENTRY_RENAMED || recorded.kind == tarn::os::ENTRY_REMOVED ||
                             recorded.kind == tarn::os::FOLDER_MADE;
        if (!checked) continue;
        // The search starts after the last match, so other calls may lie between but one call
        // cannot answer for two records. With the trace create, write, sync, rename, a recorded
        // sync matches index 2, and the rename is then sought from 3.
        std::size_t at = next;
        while (at < mTrace.steps.size() && !(mTrace.steps[at].kind == recorded.kind &&
                                              mTrace.steps[at].path == recorded.path &&
                                              mTrace.steps[at].target == recorded.target))
            ++at;
        if (at == mTrace.steps.size()) {
            // On a miss `next` stays where it was, so one missing call does not make the records
            // after it fail as well.
            ADD_FAILURE() << "the OS layer records \"" << kindWord(recorded.kind) << " " << recorded.path
                          << "\", which no system call of the run made (after step " << next << ")";
            continue;
        }
        next = at + 1;
    }
#endif
    return mTrace;
}

} // namespace crash
} // namespace test
} // namespace tarn

// The recorder of a run for the crash-state simulator (crash_states.h).
//
// On POSIX the trace is taken at the system-call boundary of the test
// process (system_calls.h): the calls that succeeded, with the descriptors
// they were made on resolved to the files they name, so that what the OS
// layer skips or does to the wrong file is missing from the trace. The OS
// layer's own records (os_seam.h) are kept beside it as a cross-check: a
// sync, rename, removal or folder the layer records and no system call
// made fails the test. On Windows, where nothing is interposed, the layer's
// records are the trace.
#pragma once

#include "crash_states.h"

#include <string>
#include <vector>

namespace tarn {
namespace test {
namespace crash {

// Records the operations the process makes below root, from construction to
// finish(), and reads the image before. One recorder at a time.
class Recorder {
public:
    explicit Recorder(const std::string& root);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Notes that the change just made was reported done.
    void promise();
    // Stops recording; the trace. An operation outside the root, or one the
    // model does not take, makes the current test fail.
    Trace finish();
    const Image& before() const { return mBefore; }
    // The root as the trace's paths start: absolute, '/' between parts,
    // none at the end.
    const std::string& root() const { return mRoot; }

private:
    void take();
    bool below(const std::string& path, std::string& relative) const;
    std::string mRoot;
    std::string mResolvedRoot;   // with links resolved, as a descriptor names it
    Image mBefore;
    Trace mTrace;
    std::vector<Step> mLayerSteps;
    bool mRecording = true;
};

} // namespace crash
} // namespace test
} // namespace tarn

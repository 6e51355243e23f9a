/*
 * Runs a program with its standard output and error sent to two temporary files, which are read
 * back as strings. Files rather than pipes mean the program cannot stall on a full pipe, and its
 * output can be read while it still runs. A positive mPid marks a program not yet waited for;
 * signal(), wait() and the destructor all go by it.
 */
#include "support/tool_process.h"

#include <console/console.h>
#include <os/os.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace tarn {
namespace test {

namespace {

// A new, empty file in the temporary folder for one of the program's streams.
std::string makeCaptureFile(const char* kind)
{
    // Shared by all calls in this process, so two names differ even if the random part repeats.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "tarncascade-tool-" << kind << "-" << tarn::os::currentProcessId() << "-" << random() << "-"
             << counter++;
        const std::filesystem::path path = std::filesystem::temp_directory_path() / name.str();
        std::error_code error;
        // An error here counts as "not there"; opening the file below then decides, and a failure
        // moves on to the next name.
        if (std::filesystem::exists(path, error)) continue;
        std::ofstream create(path, std::ios::binary);
        if (create) return path.string();
    }
    throw std::runtime_error("cannot create a capture file");
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // An empty or unopenable file inserts nothing and only sets the stream's fail bit, so the
    // result is an empty string, not an error.
    content << in.rdbuf();
    return content.str();
}

} // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    BackgroundProgram running(program, arguments);
    // The result holds its own copies of the output, so it outlives the capture files that the
    // destructor removes on return.
    return running.wait();
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments)
    : mOutPath(makeCaptureFile("out")), mErrPath(makeCaptureFile("err"))
{
    tarn::os::ProcessStreams streams;
    streams.input = tarn::os::NULL_DEVICE;
    streams.output = mOutPath;
    streams.error = mErrPath;
    tarn::os::Process process;
    if (tarn::os::startProcess(program, arguments, process, streams) != tarn::os::OK)
        throw std::runtime_error("cannot start " + program);
    mHandle = process.handle;
    mPid = static_cast<long>(process.id);
}

BackgroundProgram::~BackgroundProgram()
{
    // The program is ended and waited for before its files are removed, as Windows may refuse to
    // delete a file still open.
    if (mPid > 0) {
        signal(9);
        wait();
    }
    std::error_code ignored;
    std::filesystem::remove(mOutPath, ignored);
    std::filesystem::remove(mErrPath, ignored);
}

void BackgroundProgram::signal(int number)
{
    if (mPid <= 0) return;
    tarn::os::Process process;
    process.handle = mHandle;
    process.id = static_cast<unsigned long>(mPid);
#if defined(_WIN32)
    // Windows has no signals: SIGKILL's number ends the program at once, any
    // other asks it to end as an interrupt from its user would.
    if (number == 9) tarn::os::terminateProcess(process);
    else tarn::os::interruptProcess(process);
#else
    ::kill(static_cast<pid_t>(mPid), number);
#endif
}

ProgramResult BackgroundProgram::wait()
{
    ProgramResult result;
    if (mPid > 0) {
        tarn::os::Process process;
        process.handle = mHandle;
        process.id = static_cast<unsigned long>(mPid);
        result.exitCode = tarn::os::waitProcess(process, -1);
        // Once waited for, the id may be given to another process, so signal() must no longer use
        // it. A second wait() reads the files again but leaves exitCode at -1.
        mPid = -1;
        mHandle = tarn::os::NO_HANDLE;
    }
    result.out = readAll(mOutPath);
    result.err = readAll(mErrPath);
    return result;
}

std::string BackgroundProgram::outputSoFar() const { return readAll(mOutPath); }

} // namespace test
} // namespace tarn

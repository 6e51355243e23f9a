// Running a program as a user would, for tests of the admin tool: with its
// arguments, the test's environment, and its output and exit status captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {
namespace test {

struct ProgramResult {
    int exitCode = -1;   // the exit status, or 128 + the signal that ended it
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

// Runs the program to its end; standard input is empty.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments);

// A program left running in the background; killed and waited for on
// destruction if the test has not waited for it.
class BackgroundProgram {
public:
    BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    long pid() const { return mPid; }
    // Sends the signal to the program. Windows has no signals: 9 (SIGKILL)
    // ends it at once, any other number interrupts it as its user would.
    void signal(int number);
    // Waits for the end; the result with everything it wrote.
    ProgramResult wait();
    // What it has written to standard output so far.
    std::string outputSoFar() const;

private:
    long mPid = -1;
    std::intptr_t mHandle = -1;   // the OS layer's handle of the process (Windows)
    std::string mOutPath;
    std::string mErrPath;
};

} // namespace test
} // namespace tarn

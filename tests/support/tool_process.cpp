#include "support/tool_process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace test {

namespace {

std::string makeCaptureFile(const char* kind)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarncascade-tool-").string() + kind + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a capture file");
    close(fd);
    return std::string(name.data());
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

long spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& outPath,
           const std::string& errPath)
{
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
        int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return static_cast<long>(pid);
}

int waitFor(long pid)
{
    int status = 0;
    pid_t got;
    do {
        got = waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments)
{
    BackgroundProgram running(program, arguments);
    return running.wait();
}

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments)
    : mOutPath(makeCaptureFile("out")), mErrPath(makeCaptureFile("err"))
{
    mPid = spawn(program, arguments, mOutPath, mErrPath);
}

BackgroundProgram::~BackgroundProgram()
{
    if (mPid > 0) {
        ::kill(static_cast<pid_t>(mPid), SIGKILL);
        waitFor(mPid);
    }
    std::error_code ignored;
    std::filesystem::remove(mOutPath, ignored);
    std::filesystem::remove(mErrPath, ignored);
}

void BackgroundProgram::signal(int number)
{
    if (mPid > 0) ::kill(static_cast<pid_t>(mPid), number);
}

ProgramResult BackgroundProgram::wait()
{
    ProgramResult result;
    if (mPid > 0) {
        result.exitCode = waitFor(mPid);
        mPid = -1;
    }
    result.out = readAll(mOutPath);
    result.err = readAll(mErrPath);
    return result;
}

std::string BackgroundProgram::outputSoFar() const { return readAll(mOutPath); }

} // namespace test
} // namespace tarn

#include "process_env.h"

#include <tarncascade/cascade_util.h>
#include <tarnutil/file_location.h>
#include <console/console.h>
#include <os/os.h>

#include <filesystem>
#include <system_error>

namespace tool {

bool useStoreFolder(const std::string& folder)
{
    if (folder.empty()) return false;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    std::string text = error ? folder : absolute.lexically_normal().string();
    // The empty-folder check above keeps back() valid here. A separator already given survives
    // lexically_normal(), so "/srv/a/../store/" becomes "/srv/store/" and gains no second one.
    if (!tarn::os::isPathSeparator(text.back())) text += tarn::os::pathSeparator();
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(text));
    return true;
}

TStr accountName()
{
    // The engine's own buffer size: a longer name is empty text there too.
    char16_t buffer[CTarnCascadeUtil::MAX_USERNAME_LENGTH] = {};
    unsigned long size = CTarnCascadeUtil::MAX_USERNAME_LENGTH;
    if (!tarn::os::accountName(buffer, &size)) return TStr();
    return TStr(buffer);
}

std::string processIdText() { return TStr::number(tarn::os::currentProcessId(), 10).str(); }

namespace {

// The answers of the look in progress in this thread; null when none is.
thread_local std::map<std::string, bool>* lookAnswers = nullptr;

} // namespace

bool processRuns(const std::string& id)
{
    if (lookAnswers) {
        const auto known = lookAnswers->find(id);
        if (known != lookAnswers->end()) return known->second;
    }
    bool ok = false;
    long long pid = TStr(id).toLong(&ok, 10);
    const bool runs = ok && tarn::os::isProcessAlive(pid);
    if (lookAnswers) (*lookAnswers)[id] = runs;
    return runs;
}

ProcessLook::ProcessLook()
{
    if (lookAnswers) return;
    lookAnswers = &mAnswers;
    mOwner = true;
}

ProcessLook::~ProcessLook()
{
    if (mOwner) lookAnswers = nullptr;
}

std::string programPath(const char* argv0)
{
    std::string self = tarn::os::executablePath();
    if (!self.empty()) return self;
    std::string given = argv0 ? argv0 : "tarncascade";
    bool hasFolder = false;
    for (char c : given) hasFolder = hasFolder || tarn::os::isPathSeparator(c);
    if (!hasFolder) return given;   // found through PATH again
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute.string();
}

std::string endCommandText(const std::string& pid, bool interrupt)
{
    if (!tarn::os::hasPosixShell())
        return interrupt ? "Ctrl-Break to process " + pid : "taskkill /F /PID " + pid;
    return (interrupt ? "kill -TERM " : "kill -KILL ") + pid;
}

} // namespace tool

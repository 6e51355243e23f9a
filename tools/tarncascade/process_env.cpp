#include "process_env.h"

#include <tarncascade/cascade_util.h>
#include <os/os.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tool {

bool setEnvironment(const char* name, const std::string& value)
{
#if defined(_WIN32)
    return _putenv_s(name, value.c_str()) == 0;
#else
    return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

bool useStoreFolder(const std::string& folder)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    std::string text = error ? folder : absolute.lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    return setEnvironment("TARN_CASCADE_FILE_LOCATION", text);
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

bool processRuns(const std::string& id)
{
    bool ok = false;
    long long pid = TStr(id).toLong(&ok, 10);
    return ok && tarn::os::isProcessAlive(pid);
}

std::string programPath(const char* argv0)
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !self.empty()) return self.string();
    std::string given = argv0 ? argv0 : "tarncascade";
    if (given.find('/') == std::string::npos) return given;   // found through PATH again
    std::filesystem::path absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute.string();
}

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

int runShell(const std::string& commandLine) { return std::system(commandLine.c_str()); }

} // namespace tool

/*
 * Keeps the table of roles and both ends of the command line that names one. childRoleCommandLine
 * writes the role, then the settings, then the arguments; runChildRoleIfNamed reads them in that
 * order and applies the settings before the role runs. A forked child skips the command line and
 * calls runChildRole directly. The option texts and their order must therefore stay the same on
 * both sides.
 */
#include "support/child_process.h"
#include "support/temp_store.h"

#include <console/console.h>
#include <os/os.h>
#include <tarnutil/timer_seam.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace tarn {
namespace test {

namespace {

const char* const kRoleOption = "--tarn-child-role=";
// What a child started anew (Windows) takes over from its parent, which a
// forked child inherits: the store folder the parent named and its timer unit.
const char* const kStoreOption = "--tarn-child-store=";
const char* const kTimerUnitOption = "--tarn-child-timer-unit=";

// A word shorter than the prefix compares as unequal, so it needs no length check.
bool startsWith(const std::string& word, const char* prefix) { return word.compare(0, std::strlen(prefix), prefix) == 0; }

// Built on first use: roles register during static initialisation, whose order across source files
// is not fixed, so a plain global might not exist yet.
std::map<std::string, ChildRole>& roles()
{
    static std::map<std::string, ChildRole> all;
    return all;
}

} // namespace

bool registerChildRole(const char* name, ChildRole role)
{
    // A second role of the same name replaces the first.
    roles()[name] = role;
    return true;
}

namespace detail {

std::vector<std::string> childRoleCommandLine(const char* role, const std::vector<std::string>& arguments,
                                              bool withSettings)
{
    std::vector<std::string> line;
    line.push_back(std::string(kRoleOption) + role);
    if (withSettings) {
        const std::string store = namedStoreFolder();
        if (!store.empty()) line.push_back(kStoreOption + store);
        line.push_back(kTimerUnitOption + std::to_string(tarn::seam::timerUnitMs()));
    }
    // The arguments come last because the reader takes the first word that is not a setting as
    // their start.
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

int runChildRole(const std::string& name, const std::vector<std::string>& arguments)
{
    std::map<std::string, ChildRole>::const_iterator role = roles().find(name);
    if (role == roles().end()) return 95;
    try {
        return role->second(arguments);
    } catch (...) {
        return 99;
    }
}

} // namespace detail

bool runChildRoleIfNamed(int argc, char** argv, int& exitCode)
{
    const std::vector<std::string> words = tarn::os::programArguments(argc, argv);
    if (words.empty() || !startsWith(words[0], kRoleOption)) return false;
    // Word 0 is the role. With the words role, timer unit, "x", "y" the loop stops at index 2 and
    // the role receives "x" and "y".
    std::size_t first = 1;
    for (; first < words.size(); ++first) {
        if (startsWith(words[first], kStoreOption)) {
            nameStoreFolder(words[first].substr(std::strlen(kStoreOption)));
        } else if (startsWith(words[first], kTimerUnitOption)) {
            tarn::seam::setTimerUnitMs(std::atoi(words[first].c_str() + std::strlen(kTimerUnitOption)));
        } else {
            break;
        }
    }
    exitCode = detail::runChildRole(words[0].substr(std::strlen(kRoleOption)),
                                    std::vector<std::string>(words.begin() + first, words.end()));
    return true;
}

std::string currentAccount()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    std::string out;
    for (size_t i = 0; buffer[i] != 0; ++i) out += static_cast<char>(buffer[i]);  // test accounts are ASCII
    return out;
}

int sleepUntilKilled(int limitMs)
{
    // The condition never holds, so this returns only when the time is up.
    waitUntil([] { return false; }, limitMs);
    return 97;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        // Checked after the condition, so even a timeout of 0 tests it once. The steady clock
        // keeps changes of the system time from moving the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace test
} // namespace tarn

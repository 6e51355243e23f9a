#include "file_location.h"

#include "../os/os.h"
#include "../os/process_wide.h"

#include <mutex>
#include <string>

namespace {

void endWithSeparator(std::string& folder)
{
    if (!folder.empty() && !tarn::os::isPathSeparator(folder.back())) folder += tarn::os::pathSeparator();
}

// Where the store folder comes from, besides the platform's default.
// Process-wide: store accesses may run from exit-time clean-up.
struct LocationSettings {
    std::mutex mutex;
    std::string named;             // by setTarnFileLocation; empty when none
    bool environmentRead = false;
    std::string fromEnvironment;   // TARN_CASCADE_FILE_LOCATION as first read
};

LocationSettings& settings() { return tarn::os::ProcessWide<LocationSettings>::get(); }

// The named folder, else the variable's value; empty when neither is there.
std::string configuredFolder()
{
    LocationSettings& current = settings();
    std::lock_guard<std::mutex> guard(current.mutex);
    if (!current.environmentRead) {
        current.fromEnvironment = tarn::os::environment("TARN_CASCADE_FILE_LOCATION");
        current.environmentRead = true;
    }
    return current.named.empty() ? current.fromEnvironment : current.named;
}

} // namespace

namespace TarnUtil {

TStr getTarnFileLocation(TarnFileType /*type*/, const TStr& subfolder)
{
    std::string folder = configuredFolder();
    if (folder.empty()) folder = tarn::os::defaultStoreFolder();
    endWithSeparator(folder);

    std::string below = subfolder.str();
    std::size_t start = 0;
    while (start < below.size() && tarn::os::isPathSeparator(below[start])) ++start;
    if (start < below.size()) {
        folder += below.substr(start);
        endWithSeparator(folder);
    }
    return TStr(folder);
}

void setTarnFileLocation(TarnFileType /*type*/, const TStr& folder)
{
    std::string named = folder.str();
    {
        LocationSettings& current = settings();
        std::lock_guard<std::mutex> guard(current.mutex);
        current.named.swap(named);
    }
    // The folders held for the store's former folder may be removed now.
    tarn::os::releaseCheckedFolders();
}

} // namespace TarnUtil

#include "file_location.h"

#include "../os/os.h"

namespace {

void endWithSeparator(std::string& folder)
{
    if (!folder.empty() && !tarn::os::isPathSeparator(folder.back())) folder += tarn::os::pathSeparator();
}



} // namespace

namespace TarnUtil {

TStr getTarnFileLocation(TarnFileType /*type*/, const TStr& subfolder)
{
    // Read at every call, so that a test (or a host) can point the store
    // elsewhere at any time.
    std::string folder = tarn::os::environment("TARN_CASCADE_FILE_LOCATION");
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

} // namespace TarnUtil

#include "file_location.h"

#include "../os/os.h"

namespace {

const char* const kDefaultCascadeFolder = "/var/lib/tarn/cascade/";

void endWithSeparator(std::string& folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
}

} // namespace

namespace TarnUtil {

TStr getTarnFileLocation(TarnFileType /*type*/, const TStr& subfolder)
{
    // Read at every call, so that a test (or a host) can point the store
    // elsewhere at any time.
    std::string folder = tarn::os::environment("TARN_CASCADE_FILE_LOCATION");
    if (folder.empty()) folder = kDefaultCascadeFolder;
    endWithSeparator(folder);

    std::string below = subfolder.str();
    std::size_t start = below.find_first_not_of('/');
    if (start != std::string::npos) {
        folder += below.substr(start);
        endWithSeparator(folder);
    }
    return TStr(folder);
}

} // namespace TarnUtil

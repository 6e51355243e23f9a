// Well-known folders of the licensing module.
#pragma once

#include "tarnutil_export.h"
#include "tstr.h"

enum TarnFileType {
    TARN_CASCADE_FILE_LOCATION = 8   // the folder of the shared cascade store
};

namespace TarnUtil {

// Returns the folder for `type`, always ending in "/" (the platform's separator).
// For TARN_CASCADE_FILE_LOCATION: the value of the environment variable
// TARN_CASCADE_FILE_LOCATION when it is set and not empty (read at every call),
// otherwise the compiled default /var/lib/tarn/cascade/. A non-empty `subfolder`
// is appended, also ending in "/". Other types give the same folder.
TARNUTIL_API TStr getTarnFileLocation(TarnFileType type, const TStr& subfolder);

} // namespace TarnUtil

// Well-known folders of the licensing module.
#pragma once

#include "tarnutil_export.h"
#include "tstr.h"

enum TarnFileType {
    TARN_CASCADE_FILE_LOCATION = 8   // the folder of the shared cascade store
};

namespace TarnUtil {

// Returns the folder for `type`, always ending in a separator (the one it
// ends in, else the platform's: "/", or "\" on Windows).
// For TARN_CASCADE_FILE_LOCATION: the value of the environment variable
// TARN_CASCADE_FILE_LOCATION when it is set and not empty (read at every call),
// otherwise tarn/cascade/ in the machine's folder for all users' data:
// /var/lib/tarn/cascade/, or on Windows C:\ProgramData\tarn\cascade\ (the
// ProgramData folder wherever the machine has it). A non-empty `subfolder` is
// appended, also ending in a separator. Other types give the same folder.
TARNUTIL_API TStr getTarnFileLocation(TarnFileType type, const TStr& subfolder);

} // namespace TarnUtil

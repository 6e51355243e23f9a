// Well-known folders of the licensing module.
#pragma once

#include "tarnutil_export.h"
#include "tstr.h"

enum TarnFileType {
    TARN_CASCADE_FILE_LOCATION = 8   // the folder of the shared cascade store
};

namespace TarnUtil {

// Returns the folder for `type`, always ending in a separator (the one it
// ends in, else the platform's: "/", or "\" on Windows). Other types than
// TARN_CASCADE_FILE_LOCATION give the same folder. For it, the first of:
//   1. the folder named for this process by setTarnFileLocation;
//   2. the environment variable TARN_CASCADE_FILE_LOCATION when it is set and
//      not empty: read once per process, at the first call of this function
//      (the first store access, or the first open of "CascadeMutex"), and
//      kept, so that a host thread's setenv cannot move the store under a
//      running operation;
//   3. tarn/cascade/ in the machine's folder for all users' data:
//      /var/lib/tarn/cascade/, or on Windows C:\ProgramData\tarn\cascade\ (the
//      ProgramData folder wherever the machine has it).
// A non-empty `subfolder` is appended, also ending in a separator.
// Safe to call from any thread.
TARNUTIL_API TStr getTarnFileLocation(TarnFileType type, const TStr& subfolder);

// Names `folder` as the folder for `type` (any type: there is one folder)
// for the rest of this process, in every thread, ahead of the environment
// variable; empty text withdraws the name, so that the variable or the
// default applies again. The text is kept as given (a missing separator is
// added when the folder is asked for); a relative path is taken from the
// working directory of each access. Meant to be called before the
// process's store work starts, as the admin tool does for --store: every
// store file access and every open of "CascadeMutex" after the call uses
// the new folder, so an engine update running across it could hold the old
// folder's mutex while its remaining store steps go to the new one. A child
// made by fork inherits the name; a program started anew does not (pass the
// folder on, as the admin tool passes --store to its helpers). On Windows
// the call also lets go of the folders the process held for its store's
// former folder, so that they can be removed (os::releaseCheckedFolders).
TARNUTIL_API void setTarnFileLocation(TarnFileType type, const TStr& folder);

} // namespace TarnUtil

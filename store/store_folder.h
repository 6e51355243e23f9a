// The store's folder made ahead of the first store file, for installers and
// administrators: the Windows installer has the admin tool make the
// machine's store folder through this function, so that the folder gets the
// access the store itself would give it, defined in one place.
#pragma once

#include <tarncascade/export.h>
#include <tarncascade/status.h>
#include <tarnutil/tstr.h>

// Creates the store folder that the store location names
// (TarnUtil::getTarnFileLocation: TARN_CASCADE_FILE_LOCATION, or the
// machine's default) and the missing folders above it, as the store makes
// them before it writes its first file: on Windows the store folder lets
// every account list it, add files and replace and delete the files in it
// (not remove the folder), files made in it get read, write and delete for
// every account, and the folders made above it get no grant; on POSIX each
// gets mode 770 before the umask. A folder that is there, and its access,
// are left as they are (but for the repair of a narrowed folder the store
// made, CascadeDocument::makeFolder), and nothing is written into it. `folder` is set to
// the store folder's path (ending in a separator); `made` tells whether this
// call created it. 0 when the folder exists afterwards; 2
// (CASCADE_FILE_UNAVAILABLE) when it cannot be made: something other than a
// folder stands in the chain, no permission, its access list cannot be given
// (Windows; nothing is left made), or it is a reparse point (Windows).
TARNCASCADE_API tarnCASCADESTATUS tarncascadeMakeStoreFolder(TStr& folder, bool& made);

/*
 * Makes the store's folder before any store file exists, leaving both the path and the making to
 * CascadeDocument.
 */
#include "store_folder.h"

#include "cascade_document.h"

#include <os/os.h>

#include <exception>

tarnCASCADESTATUS tarncascadeMakeStoreFolder(TStr& folder, bool& made)
{
    made = false;
    try {
        folder = CascadeDocument::storeFolder();
        // Asked before makeFolder, because afterwards the folder exists either way and made could
        // not be worked out.
        const bool there = tarn::os::isFolder(folder.str());
        const tarnCASCADESTATUS status = CascadeDocument::makeFolder(folder);
        made = status == CASCADE_SUCCESS && !there;
        return status;
    } catch (const std::exception&) {
        // Memory exhausted while the path was put together: nothing was made.
        return CASCADE_FILE_UNAVAILABLE;
    }
}

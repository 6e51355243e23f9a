// prepare-store: the store folder made ahead of the first store file, as the
// library makes it (the Windows installer runs it for the machine's folder).
#include "commands.h"
#include "output.h"

#include <tarncascade/status_names.h>

#include "store_folder.h"

namespace tool {

int runPrepareStore(const Context& context)
{
    TStr folder;
    bool made = false;
    const tarnCASCADESTATUS status = tarncascadeMakeStoreFolder(folder, made);
    context.out << tarncascadeStatusName(status) << "\n";
    const std::string shown = printable(folder.str());
    if (status != CASCADE_SUCCESS) {
        context.out << "  " << tarncascadeStatusMeaning(status) << "\n"
                    << "cannot make the store folder " << shown << "\n";
        return EXIT_FAILURE_STATUS;
    }
    if (made)
        context.out << "made the store folder " << shown << "\n";
    else
        context.out << "the store folder " << shown << " is there already, left as it was\n";
    return EXIT_OK;
}

} // namespace tool

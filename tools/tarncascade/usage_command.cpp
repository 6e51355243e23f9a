// usage: the store per feature key, read without changing anything.
#include "commands.h"
#include "local_time.h"
#include "store_view.h"
#include "usage_view.h"

namespace tool {

int runUsage(const Context& context)
{
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    // An absent store counts as readable, so its JSON ends with EXIT_OK just as its text listing
    // does.
    const bool readable = inspection.state == STORE_FILE_VALID || inspection.state == STORE_FILE_ABSENT;
    const StoreUsage usage = usageOf(inspection, now());

    if (context.invocation.json) {
        usageJson(inspection, usage).write(context.out);
        context.out << "\n";
        return readable ? EXIT_OK : EXIT_FAILURE_STATUS;
    }
    // Made after the JSON branch, so that no lock line follows the JSON object. Its destructor
    // writes the line on both returns below, also when printListingHead ends the listing early.
    const LockHolderNote note(context.out);
    int status = EXIT_OK;
    if (!printListingHead(context.out, inspection, status)) return status;
    const std::size_t accounts = inspection.users.size();
    context.out << "valid, " << accounts << (accounts == 1 ? " account\n" : " accounts\n");
    printUsageTable(context.out, usage);
    return EXIT_OK;
}

} // namespace tool

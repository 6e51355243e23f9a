// show, verify and dump: the store as it is, read without changing anything.
#include "commands.h"
#include "process_env.h"
#include "store_view.h"

#include <tarncascade/status_names.h>

namespace tool {

namespace {

// Only a count of exactly 1 takes the singular: 0 gives "0 users", 1 gives "1 user".
std::string plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

int runShow(const Context& context)
{
    const Invocation& invocation = context.invocation;
    // Each recorded process is asked about once, however many entries name it.
    const ProcessLook look;
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    const bool readable = inspection.state == STORE_FILE_VALID || inspection.state == STORE_FILE_ABSENT;

    if (invocation.json) {
        entriesJson(inspection, invocation.user).write(context.out);
        context.out << "\n";
        return readable ? EXIT_OK : EXIT_FAILURE_STATUS;
    }
    const LockHolderNote note(context.out);
    int status = EXIT_OK;
    if (!printListingHead(context.out, inspection, status)) return status;
    // The heading counts what the listing below it shows.
    if (invocation.user.empty()) {
        context.out << "valid, " << plural(inspection.users.size(), "account", "accounts") << "\n";
    } else {
        const bool found = tarncascadeFindInspectedUser(inspection, TStr(invocation.user)) != nullptr;
        context.out << "valid, " << (found ? 1 : 0) << " of " << plural(inspection.users.size(), "account", "accounts")
                    << " shown\n";
        if (!found) {
            context.out << "Nothing recorded for account " << printable(invocation.user) << "\n";
            return EXIT_OK;
        }
    }
    printEntryTables(context.out, inspection, invocation.user);
    return EXIT_OK;
}

int runVerify(const Context& context)
{
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);

    std::size_t checkouts = 0, borrows = 0;
    for (const StoreUserEntries& entries : inspection.users) {
        checkouts += entries.checkouts.size();
        borrows += entries.borrows.size();
    }

    if (context.invocation.json) {
        Json result = Json::object();
        result.set("store", Json::string(inspection.path.str()));
        result.set("state", Json::string(stateKey(inspection.state)));
        result.set("status", Json::string(tarncascadeStatusName(inspection.status)));
        result.set("detail", inspection.detail.isEmpty() ? Json::null() : Json::string(inspection.detail.str()));
        result.set("size", Json::number(static_cast<long long>(inspection.size)));
        if (inspection.state == STORE_FILE_VALID) {
            result.set("users", Json::number(static_cast<long long>(inspection.users.size())));
            result.set("checkouts", Json::number(static_cast<long long>(checkouts)));
            result.set("borrows", Json::number(static_cast<long long>(borrows)));
            Json notes = Json::array();
            for (const TStr& note : inspection.notes) notes.push(Json::string(note.str()));
            result.set("notes", notes);
        }
        result.write(context.out);
        context.out << "\n";
        return verifyExitStatus(inspection.state);
    }

    printState(context.out, inspection);
    if (inspection.state == STORE_FILE_VALID) {
        context.out << "  " << plural(static_cast<std::size_t>(inspection.size), "byte", "bytes") << "; "
                    << plural(inspection.users.size(), "account", "accounts") << ", "
                    << plural(checkouts, "checkout", "checkouts") << ", " << plural(borrows, "borrow", "borrows")
                    << "\n";
        for (const TStr& note : inspection.notes)
            context.out << wrapText("note: " + printable(note.str()), 79, "  ");
    } else {
        context.out << wrapText(stateConsequence(inspection.state), 79, "  ");
    }
    return verifyExitStatus(inspection.state);
}

int runDump(const Context& context)
{
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    if (inspection.state == STORE_FILE_VALID || inspection.state == STORE_FILE_NOT_A_DOCUMENT) {
        // The text as it was sealed, but that no control or invisible
        // character of a stored name reaches the screen: those are written
        // as character references, which read back as the same document.
        context.out << documentText(inspection.text.str());
        context.out.flush();
        if (inspection.state == STORE_FILE_VALID) return EXIT_OK;
    }
    printState(context.err, inspection);
    return EXIT_FAILURE_STATUS;
}

} // namespace tool

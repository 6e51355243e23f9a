// The engine's operations for the calling account, each printing the status
// by its name and then the result as the store holds it afterwards.
#include "commands.h"
#include "local_time.h"
#include "process_env.h"
#include "store_view.h"

#include <console/console.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/status_names.h>
#include <tarnutil/tarn_mutex.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace tool {

namespace {

// Builds the key under which the store records a checkout: operands "C" and "1" give "C:1", while
// a missing or empty version gives plain "C". It serves for lookups and messages; the engine
// receives feature and version separately. The first operand must exist.
TStr featureKey(const Invocation& invocation)
{
    TStr key(invocation.operands[0]);
    if (invocation.operands.size() > 1 && !invocation.operands[1].empty()) key += TStr(":") + invocation.operands[1];
    return key;
}

// A missing version becomes an empty string, so the callers need not check the operand count.
TStr versionOf(const Invocation& invocation)
{
    return invocation.operands.size() > 1 ? TStr(invocation.operands[1]) : TStr();
}

// Whether a store file in this state is one no store operation can use,
// although the library's queries take it for an empty store.
bool unusable(StoreFileState state)
{
    return state == STORE_FILE_MALFORMED || state == STORE_FILE_NOT_A_DOCUMENT || state == STORE_FILE_UNREADABLE ||
           state == STORE_FILE_LINK;
}

// The status line, and for a failure its meaning. Then, when the store file
// is unusable (whatever the status said), a line naming its state: a
// success there is the library counting the file as an empty store, which
// tells a script nothing of what the file holds. Returns EXIT_OK for a
// success on a usable store; otherwise the command's failure status, and
// the caller prints no result. `usableStore`, when given, is set to whether the
// store file is usable.
int reportOutcome(const Context& context, tarnCASCADESTATUS status, bool* usableStore = nullptr)
{
    std::ostream& out = context.out;
    out << tarncascadeStatusName(status) << "\n";
    if (status != CASCADE_SUCCESS) out << "  " << tarncascadeStatusMeaning(status) << "\n";

    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    const bool usable = !unusable(inspection.state);
    if (usableStore) *usableStore = usable;
    if (!usable) {
        out << "unusable store: " << printablePath(inspection.path.str()) << ": " << stateWords(inspection.state) << " ("
            << tarncascadeStatusName(inspection.status) << ")\n";
        if (!inspection.detail.isEmpty()) out << "  " << printable(inspection.detail.str()) << "\n";
        if (status == CASCADE_SUCCESS)
            out << wrapText("The library takes such a store for an empty one here; that says nothing of what "
                            "the file holds, so no result is shown.",
                            79, "  ");
    }
    if (!usable || status != CASCADE_SUCCESS) out << folderAccessAdvice(inspection);
    return status == CASCADE_SUCCESS && usable ? EXIT_OK : failureExitStatus(*context.invocation.command);
}

std::string userText(const TStr& user) { return user.isEmpty() ? "(no account name)" : printable(user.str()); }

// The calling account's entries as the store holds them now (empty when none or unreadable).
StoreUserEntries currentEntries(const TStr& user)
{
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    const StoreUserEntries* entries = tarncascadeFindInspectedUser(inspection, user);
    // Returns a copy, so the result does not depend on the local inspection, which ends with this
    // function.
    return entries ? *entries : StoreUserEntries();
}

// The pointer leads into `entries`, so the caller must keep that object alive and unchanged while
// using it. Null means that no record has this exact key.
const CheckoutRecord* findCheckout(const StoreUserEntries& entries, const TStr& key)
{
    for (const CheckoutRecord& record : entries.checkouts)
        if (record.feature == key) return &record;
    return nullptr;
}

// Borrows are looked up by the feature alone, whereas checkouts use the key with the version. The
// pointer's lifetime is bound to `entries` here too.
const BorrowRecord* findBorrow(const StoreUserEntries& entries, const TStr& feature)
{
    for (const BorrowRecord& record : entries.borrows)
        if (record.feature == feature) return &record;
    return nullptr;
}

// Reads the store again instead of relying on the operation's status, so it suits both checkout
// and checkin. After a check-in the record can still be there with other processes in it, or be
// gone, which gives the "holds no checkout" line.
void describeCheckout(std::ostream& out, const TStr& user, const TStr& key)
{
    StoreUserEntries entries = currentEntries(user);
    const CheckoutRecord* record = findCheckout(entries, key);
    if (!record) {
        out << userText(user) << " holds no checkout of " << printable(key.str()) << "\n";
        return;
    }
    out << userText(user) << " holds " << printable(key.str()) << ": count " << record->refCount << ", processes "
        << processesText(record->processIds.str()) << "\n";
}

} // namespace

int runCheckout(const Context& context)
{
    const TStr user = accountName();
    const TStr key = featureKey(context.invocation);
    tarnCASCADESTATUS status;
    {
        // The engine object lives for the one operation and is destroyed before reportOutcome
        // inspects the file. The other commands that run and finish at once use the same block.
        CTarnCascadeUtil cascade;
        status = cascade.UpdateCheckoutsTable(REQUEST_CHECKOUT, TStr(context.invocation.operands[0]),
                                              versionOf(context.invocation));
    }
    const int exitStatus = reportOutcome(context, status);
    if (exitStatus != EXIT_OK) return exitStatus;
    describeCheckout(context.out, user, key);
    // The checkout is recorded for a process, and this one is about to exit, so the user is told
    // why the entry just shown will not last.
    context.out << wrapText("Process " + processIdText() +
                                " (this command) ends now, so the next clean-up drops its checkout; "
                                "'tarncascade hold' keeps one.",
                            79, "");
    return exitStatus;
}

int runCheckin(const Context& context)
{
    const TStr user = accountName();
    const TStr key = featureKey(context.invocation);
    tarnCASCADESTATUS status;
    {
        CTarnCascadeUtil cascade;
        status = cascade.UpdateCheckoutsTable(REQUEST_CHECKIN, TStr(context.invocation.operands[0]),
                                              versionOf(context.invocation));
    }
    const int exitStatus = reportOutcome(context, status);
    // After a failure or on an unusable store no entry is described, since reportOutcome has
    // already said all that is known.
    if (exitStatus == EXIT_OK) describeCheckout(context.out, user, key);
    return exitStatus;
}

int runBorrow(const Context& context)
{
    const TStr user = accountName();
    const TStr feature(context.invocation.operands[0]);
    // The invocation is const, so the engine gets the address of a local copy. The copy keeps the
    // calendar convention of untilTime, with the full year and months 1 to 12.
    std::tm until = context.invocation.untilTime;
    tarnCASCADESTATUS status;
    {
        CTarnCascadeUtil cascade;
        status = cascade.UpdateBorrowedTable(REQUEST_BORROW, feature, &until);
    }
    const int exitStatus = reportOutcome(context, status);
    if (exitStatus != EXIT_OK) return exitStatus;
    StoreUserEntries entries = currentEntries(user);
    const BorrowRecord* record = findBorrow(entries, feature);
    // The record is looked up after the operation, in a fresh reading of the store, so a success
    // does not prove that it is still there. A missing record is reported but keeps the success
    // status.
    if (!record) {
        context.out << userText(user) << " has no borrow of " << printable(feature.str()) << "\n";
        return exitStatus;
    }
    context.out << userText(user) << " borrows " << printable(feature.str()) << " until "
                << expiryText(record->expiry.str()) << "\n";
    long long seconds = 0;
    // The order of the two conditions matters: `seconds` means something only if the stored expiry
    // could be converted. An expiry that cannot be converted gives no remark.
    if (expirySeconds(record->expiry.str(), seconds) && seconds < now())
        context.out << "That time has passed: the next clean-up drops the borrow.\n";
    return exitStatus;
}

int runReturn(const Context& context)
{
    const TStr user = accountName();
    const TStr feature(context.invocation.operands[0]);
    tarnCASCADESTATUS status;
    {
        CTarnCascadeUtil cascade;
        status = cascade.UpdateBorrowedTable(REQUEST_RETURN, feature, nullptr);
    }
    const int exitStatus = reportOutcome(context, status);
    // This line rests on the engine's success; unlike runBorrow, the command does not look the
    // record up again.
    if (exitStatus == EXIT_OK)
        context.out << userText(user) << " has no borrow of " << printable(feature.str()) << " now\n";
    return exitStatus;
}

int runCleanup(const Context& context)
{
    const TStr user = accountName();
    const StoreUserEntries before = currentEntries(user);
    tarnCASCADESTATUS borrowStatus, checkoutStatus;
    {
        CTarnCascadeUtil cascade;
        borrowStatus = cascade.UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, TStr(), nullptr);
        checkoutStatus = cascade.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, TStr(), TStr());
    }
    const tarnCASCADESTATUS overall = borrowStatus != CASCADE_SUCCESS ? borrowStatus : checkoutStatus;
    bool usable = true;
    const int exitStatus = reportOutcome(context, overall, &usable);
    if (borrowStatus != checkoutStatus) {
        context.out << "  borrows:   " << tarncascadeStatusName(borrowStatus) << "\n";
        context.out << "  checkouts: " << tarncascadeStatusName(checkoutStatus) << "\n";
    }
    if (!usable) return exitStatus;

    const StoreUserEntries after = currentEntries(user);
    // The clean-up drops only ended processes' ids; an id or a key that went
    // while its process runs went by another process's change meanwhile,
    // and is told as that.
    const ProcessLook look;
    int dropped = 0;
    for (const BorrowRecord& record : before.borrows) {
        if (findBorrow(after, record.feature)) continue;
        context.out << "dropped the borrow of " << printable(record.feature.str()) << " (until "
                    << expiryText(record.expiry.str()) << ")\n";
        ++dropped;
    }
    for (const CheckoutRecord& record : before.checkouts) {
        const CheckoutRecord* kept = findCheckout(after, record.feature);
        std::vector<std::string> ids = splitProcessIds(record.processIds.str());
        std::vector<std::string> left = kept ? splitProcessIds(kept->processIds.str()) : std::vector<std::string>();
        std::multiset<std::string> remaining(left.begin(), left.end());
        bool heldByARunningProcess = false;
        for (const std::string& id : ids) {
            std::multiset<std::string>::iterator found = remaining.find(id);
            if (found != remaining.end()) {
                remaining.erase(found);
                continue;
            }
            if (processRuns(id)) {
                heldByARunningProcess = true;
                context.out << "process " << printable(id) << " (running) no longer holds "
                            << printable(record.feature.str()) << ": another process changed it meanwhile\n";
                continue;
            }
            context.out << "dropped process " << printable(id) << " (ended) from " << printable(record.feature.str())
                        << "\n";
            ++dropped;
        }
        if (kept) continue;
        if (heldByARunningProcess)
            context.out << printable(record.feature.str()) << " went: another process changed it meanwhile\n";
        else
            context.out << "dropped " << printable(record.feature.str()) << ": no process holds it\n";
    }
    if (dropped == 0 && exitStatus == EXIT_OK)
        context.out << "nothing to drop for " << userText(user) << "\n";
    return exitStatus;
}

int runIsCheckedOut(const Context& context)
{
    bool checkedOut = false;
    tarnCASCADESTATUS status;
    {
        CTarnCascadeUtil cascade;
        status = cascade.IsCheckedOut(TStr(context.invocation.operands[0]), checkedOut, versionOf(context.invocation));
    }
    const int exitStatus = reportOutcome(context, status);
    // A failure returns before any answer is printed, so "no" never stands for a query that
    // failed. Scripts can tell the cases apart by the exit status: 0 for yes, 1 for no, 8 for a
    // failure.
    if (exitStatus != EXIT_OK) return exitStatus;
    context.out << (checkedOut ? "yes" : "no") << "\n";
    return checkedOut ? EXIT_OK : EXIT_NOT_CHECKED_OUT;
}

int runCandidates(const Context& context)
{
    const Invocation& invocation = context.invocation;
    TStr candidates;
    tarnCASCADESTATUS status;
    {
        CTarnCascadeUtil cascade;
        // Reads operands[1] without a size check, unlike versionOf, so the command line must have
        // supplied both feature and version. --held only selects the request type; the other
        // arguments are the same.
        status = cascade.GenerateCandidates(invocation.held ? REQUEST_HELD_CANDIDATES : REQUEST_CANDIDATES,
                                            TStr(invocation.operands[0]), TStr(invocation.operands[1]),
                                            TStr(invocation.group), candidates);
    }
    const int exitStatus = reportOutcome(context, status);
    if (exitStatus == EXIT_OK) context.out << printable(candidates.str()) << "\n";
    return exitStatus;
}

namespace {

// Atomic because the interrupt callback sets it while the loop in runHold reads it. The loop looks
// about every 50 ms, which bounds how long an interrupt waits before the check-in starts.
std::atomic<bool> gInterrupted{false};

// Does no more than set the flag; the check-in and the output happen in runHold's normal flow, not
// inside the callback.
void onInterrupt() { gInterrupted = true; }

} // namespace

int runHold(const Context& context)
{
    const TStr user = accountName();
    const TStr key = featureKey(context.invocation);
    const TStr feature(context.invocation.operands[0]);
    const TStr version = versionOf(context.invocation);

    // Installed before the checkout, so that an interruption during it still ends in a check-in.
    gInterrupted = false;
    // The flag is cleared before the callback is installed. In the opposite order, an interrupt
    // arriving between the two steps would be wiped out and the command would go on holding.
    tarn::os::onInterrupt(onInterrupt);

    // Unlike in the other commands, this object stays alive for the whole hold and carries out
    // both the checkout and the check-in.
    CTarnCascadeUtil cascade;
    tarnCASCADESTATUS status = cascade.UpdateCheckoutsTable(REQUEST_CHECKOUT, feature, version);
    int exitStatus = reportOutcome(context, status);
    if (exitStatus != EXIT_OK) {
        // Nothing is held on this path, so the callback is taken out before returning.
        tarn::os::onInterrupt(nullptr);
        return exitStatus;
    }
    // std::endl flushes, so that the line is visible while the process waits, also when the output
    // goes to a pipe or a file.
    context.out << userText(user) << " holds " << printable(key.str()) << " in process " << processIdText()
                << " until interrupted (Ctrl-C, or " << endCommandText(processIdText(), true) << ")" << std::endl;
    while (!gInterrupted) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The callback is still installed here, so a second interrupt during the check-in just sets
    // the flag again. The exit status from now on is that of the check-in.
    status = cascade.UpdateCheckoutsTable(REQUEST_CHECKIN, feature, version);
    exitStatus = reportOutcome(context, status);
    if (exitStatus == EXIT_OK) context.out << "checked in " << printable(key.str()) << std::endl;
    tarn::os::onInterrupt(nullptr);
    return exitStatus;
}

} // namespace tool

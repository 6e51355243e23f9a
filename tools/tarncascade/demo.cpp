// The scripted tour: a fresh temporary store, real helper processes (this
// program again, running 'hold'), and the library's answers at each step.
#include "commands.h"
#include "process_env.h"
#include "store_view.h"

#include <console/console.h>
#include <tarncascade/cascade_util.h>
#include <tarncascade/status_names.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tool {

namespace {

// The tour uses all three members: C:1 is checked out in step 2, B is borrowed in step 3 and A is
// the feature asked for. That gives step 4 held members to move ahead of the order printed in step
// 1.
const char* const GROUP = "A:1;B:1;C:1";

// The demo's temporary folder and helper processes; whatever is left of them
// goes when the demo ends, also on an early return.
class DemoResources {
public:
    ~DemoResources()
    {
        for (tarn::os::Process& process : mProcesses) stop(process, true);
        std::error_code error;
        // The folders this process holds for its store (Windows) are let go first.
        tarn::os::releaseCheckedFolders();
        if (!mFolder.empty()) fs::remove_all(mFolder, error);
    }

    bool makeFolder(const fs::path& base, std::string& folder)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate = base / ("tarncascade-demo-" + processIdText() + "-" + std::to_string(attempt));
            std::error_code error;
            // create_directory returns false for a folder that already exists, so mFolder names a
            // folder made by this very call and the destructor cannot remove someone else's. If
            // the name ending in -0 is taken, the next round tries -1, up to -99.
            if (fs::create_directory(candidate, error)) {
                mFolder = candidate;
                folder = candidate.string() + tarn::os::pathSeparator();
                return true;
            }
        }
        return false;
    }

    // Starts this program again with the arguments, its output discarded;
    // null when it cannot be started.
    tarn::os::Process* start(const std::string& program, const std::vector<std::string>& arguments)
    {
        tarn::os::Process process;
        tarn::os::ProcessStreams discarded;
        // Both streams go to the null device so that a helper's own status lines do not mix with
        // the tour's text.
        discarded.output = discarded.error = tarn::os::NULL_DEVICE;
        if (tarn::os::startProcess(program, arguments, process, discarded) != tarn::os::OK) return nullptr;
        mProcesses.push_back(process);
        // The pointer leads to the list's element, not to the local copy, so what stop changes
        // through it is also what the destructor sees.
        return &mProcesses.back();
    }

    // Interrupts the process (it checks in as it ends) or ends it at once, and
    // waits for its end; false when it does not end within a few seconds.
    static bool stop(tarn::os::Process& process, bool atOnce)
    {
        // An id of 0 counts as a process that has already ended, which makes a repeated stop
        // harmless for such an entry.
        if (process.id == 0) return true;
        if (atOnce) tarn::os::terminateProcess(process);
        else tarn::os::interruptProcess(process);
        // A wait result of -1 still counts as an end if the id has become 0 by then.
        return tarn::os::waitProcess(process, 10000) != -1 || process.id == 0;
    }

    // Polls the condition up to 500 times with 20 ms pauses, so it gives up after about 10
    // seconds. The check after the loop catches a change that came during the last pause. The
    // condition can run many times and must bear repetition.
    static bool waitUntil(const std::function<bool()>& condition)
    {
        for (int round = 0; round < 500; ++round) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

private:
    fs::path mFolder;
    // A list, so that the pointers start hands out stay valid.
    std::list<tarn::os::Process> mProcesses;
};

// Reads the store anew on each call. The helpers write to it from their own processes, so an
// inspection kept from an earlier step would not show their changes.
StoreInspection inspectNow()
{
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    return inspection;
}

// The process ids recorded for a key of the user, as the store holds them now.
std::vector<std::string> holders(const TStr& user, const TStr& key)
{
    StoreInspection inspection = inspectNow();
    const StoreUserEntries* entries = tarncascadeFindInspectedUser(inspection, user);
    if (!entries) return std::vector<std::string>();
    // The key is compared whole, version included: "C:1" does not match a record for "C". An
    // unknown user and a missing record both give an empty list, which lets waitUntil go on
    // polling.
    for (const CheckoutRecord& record : entries->checkouts)
        if (record.feature == key) return splitProcessIds(record.processIds.str());
    return std::vector<std::string>();
}

bool contains(const std::vector<std::string>& ids, const std::string& id)
{
    for (const std::string& one : ids)
        if (one == id) return true;
    return false;
}

void heading(std::ostream& out, int number, const std::string& title)
{
    out << "\n" << number << ". " << title << "\n";
}

void tables(std::ostream& out, EntryKinds kinds)
{
    StoreInspection inspection = inspectNow();
    printEntryTables(out, inspection, std::string(), "   ", kinds);
}

// A failure comes back as the status name in place of the list, so the tour prints it and goes on.
// The feature, version and group are fixed here and must agree with the command lines printed in
// steps 1 and 4.
std::string candidates(CTarnCascadeUtil& cascade, RequestType type)
{
    TStr result;
    tarnCASCADESTATUS status = cascade.GenerateCandidates(type, "A", "1", GROUP, result);
    if (status != CASCADE_SUCCESS) return tarncascadeStatusName(status);
    return result.isEmpty() ? "(none)" : printable(result.str());
}

void verifyLine(std::ostream& out)
{
    StoreInspection inspection = inspectNow();
    out << "   $ tarncascade verify\n   " << stateWords(inspection.state);
    if (inspection.state != STORE_FILE_VALID) out << " (" << tarncascadeStatusName(inspection.status) << ")";
    if (!inspection.detail.isEmpty()) out << "\n   " << printable(inspection.detail.str());
    if (inspection.state == STORE_FILE_VALID) {
        // The counts add up the entries of all users in the store, not just the calling account's.
        // Two users with 2 and 1 checkouts and no borrows give "3 checkouts, 0 borrows".
        std::size_t checkouts = 0, borrows = 0;
        for (const StoreUserEntries& entries : inspection.users) {
            checkouts += entries.checkouts.size();
            borrows += entries.borrows.size();
        }
        out << ": " << checkouts << (checkouts == 1 ? " checkout, " : " checkouts, ") << borrows
            << (borrows == 1 ? " borrow" : " borrows");
    }
    out << "\n";
}

// The offset and the bytes that step 7 writes over the store file: in a
// middle cipher block, clear of the header and of the padding block, where
// only the tag check can notice them.
const std::size_t DAMAGE_OFFSET = 100;
const char* const DAMAGE_BYTES = "xxxxxxxxxxxxxxxx";

// Writes DAMAGE_BYTES over the file at DAMAGE_OFFSET, as the command that
// step 7 shows does; false for a file too small to hold them clear of its
// last two blocks and its tag.
bool damageFile(const std::string& path)
{
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string damage = DAMAGE_BYTES;
    if (bytes.size() < DAMAGE_OFFSET + damage.size() + 64) return false;
    bytes.replace(DAMAGE_OFFSET, damage.size(), damage);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int runDemo(const Context& context)
{
    std::ostream& out = context.out;
    DemoResources resources;

    std::error_code error;
    fs::path base = context.invocation.store.empty() ? fs::temp_directory_path(error) : fs::path(context.invocation.store);
    std::string folder;
    if (error || !resources.makeFolder(base, folder)) {
        out << "cannot make a temporary folder in " << printablePath(base.string()) << "\n";
        return EXIT_FAILURE_STATUS;
    }
    if (!useStoreFolder(folder)) {
        out << "cannot point the store location at " << printablePath(folder) << "\n";
        return EXIT_FAILURE_STATUS;
    }
    const TStr user = accountName();

    out << "A walk through a fresh store, for the account " << printable(user.str()) << ".\n"
        << "Store folder: " << printablePath(folder) << " (removed at the end)\n"
        << "Each step names the command that does the same.\n";

    CTarnCascadeUtil cascade;

    heading(out, 1, "Nothing is recorded yet.");
    verifyLine(out);
    out << "   $ tarncascade candidates --group '" << GROUP << "' A 1\n"
        << "   " << candidates(cascade, REQUEST_CANDIDATES) << "    (nothing held: the group's own order from A:1 on)\n";

    heading(out, 2, "Two processes check out feature C, version 1.");
    std::vector<std::string> started;
    std::vector<tarn::os::Process*> holderProcesses;
    for (int i = 0; i < 2; ++i) {
        out << "   $ tarncascade hold C 1 &\n";
        tarn::os::Process* holder = resources.start(context.programPath, {"--store", folder, "hold", "C", "1"});
        if (!holder) {
            out << "   the helper process could not be started; stopping\n";
            return EXIT_FAILURE_STATUS;
        }
        holderProcesses.push_back(holder);
        std::string pid;
        bool up = DemoResources::waitUntil([&] {
            for (const std::string& id : holders(user, "C:1"))
                if (!contains(started, id)) pid = id;
            return !pid.empty();
        });
        if (!up) {
            out << "   the helper process did not record its checkout; stopping\n";
            return EXIT_FAILURE_STATUS;
        }
        started.push_back(pid);
        out << "   process " << printable(pid) << " holds C:1\n";
    }
    out << "   $ tarncascade show\n";
    tables(out, CHECKOUTS);

    heading(out, 3, "A borrow of feature B until 1 June 2030.");
    std::tm until = {};
    until.tm_year = 2030;
    until.tm_mon = 6;
    until.tm_mday = 1;
    until.tm_isdst = -1;
    out << "   $ tarncascade borrow B --until 2030-06-01\n   "
        << tarncascadeStatusName(cascade.UpdateBorrowedTable(REQUEST_BORROW, "B", &until)) << "\n";
    tables(out, BORROWS);

    heading(out, 4, "The candidates again: the members the account holds come first.");
    out << "   $ tarncascade candidates --group '" << GROUP << "' A 1\n   " << candidates(cascade, REQUEST_CANDIDATES)
        << "\n   $ tarncascade candidates --group '" << GROUP << "' --held A 1\n   "
        << candidates(cascade, REQUEST_HELD_CANDIDATES) << "\n";

    heading(out, 5, "Process " + started[1] + " ends without checking in (it is killed).");
    out << "   $ " << endCommandText(started[1], false) << "\n";
    if (!DemoResources::stop(*holderProcesses[1], true)) {
        out << "   process " << started[1] << " did not end; stopping\n";
        return EXIT_FAILURE_STATUS;
    }
    tables(out, CHECKOUTS);
    out << "   The clean-up (the library runs it every " << CTarnCascadeUtil::CLEANUP_TIMEOUT
        << " seconds) drops its id:\n   $ tarncascade cleanup\n   "
        << tarncascadeStatusName(cascade.UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", "")) << "\n";
    tables(out, CHECKOUTS);

    heading(out, 6, "Process " + started[0] + " is interrupted: it checks C:1 in as it ends.");
    out << "   $ " << endCommandText(started[0], true) << "\n";
    if (!DemoResources::stop(*holderProcesses[0], false)) {
        out << "   process " << started[0] << " did not end; stopping\n";
        return EXIT_FAILURE_STATUS;
    }
    tables(out, CHECKOUTS);

    heading(out, 7, "A damaged file: 16 bytes in the middle of the store file are overwritten.");
    const std::string storePath = inspectNow().path.str();
    if (tarn::os::hasPosixShell())
        out << "   $ printf " << DAMAGE_BYTES << " | dd of=" << printablePath(storePath) << " bs=1 seek="
            << DAMAGE_OFFSET << " conv=notrunc status=none\n";
    if (!damageFile(storePath)) {
        out << "   the store file could not be changed; stopping\n";
        return EXIT_FAILURE_STATUS;
    }
    verifyLine(out);
    out << "   verify leaves the file as it is. The library's next operation, a borrow\n"
        << "   of B, deletes it and starts an empty store:\n"
        << "   $ tarncascade borrow B --until 2030-06-01\n   "
        << tarncascadeStatusName(cascade.UpdateBorrowedTable(REQUEST_BORROW, "B", &until)) << "\n";
    verifyLine(out);

    out << "\nDone; the temporary store is removed.\n";
    return EXIT_OK;
}

} // namespace tool

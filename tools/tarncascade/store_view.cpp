#include "store_view.h"

#include "arguments.h"
#include "local_time.h"
#include "process_env.h"

#include <tarncascade/status_names.h>

#include <os/folder_access.h>
#include <os/store_folder_access.h>
#include <tarnutil/tarn_mutex.h>

#include <chrono>
#include <thread>

namespace tool {

const char* stateWords(StoreFileState state)
{
    switch (state) {
    case STORE_FILE_ABSENT: return "absent";
    case STORE_FILE_VALID: return "valid";
    case STORE_FILE_FAILS_INTEGRITY: return "fails the integrity check";
    case STORE_FILE_MALFORMED: return "malformed ciphertext";
    case STORE_FILE_NOT_A_DOCUMENT: return "not a document";
    case STORE_FILE_UNREADABLE: return "unreadable";
    case STORE_FILE_LINK: return "a link, not followed";
    }
    return "unknown";
}

const char* stateKey(StoreFileState state)
{
    switch (state) {
    case STORE_FILE_ABSENT: return "absent";
    case STORE_FILE_VALID: return "valid";
    case STORE_FILE_FAILS_INTEGRITY: return "fails-integrity";
    case STORE_FILE_MALFORMED: return "malformed";
    case STORE_FILE_NOT_A_DOCUMENT: return "not-a-document";
    case STORE_FILE_UNREADABLE: return "unreadable";
    case STORE_FILE_LINK: return "link";
    }
    return "unknown";
}

const char* stateConsequence(StoreFileState state)
{
    switch (state) {
    case STORE_FILE_ABSENT: return "Nothing is recorded yet; the first checkout or borrow creates the file.";
    case STORE_FILE_VALID: return "Every store operation works on it.";
    case STORE_FILE_FAILS_INTEGRITY:
        return "The library deletes such a file at its next operation and starts afresh; this command left it in place.";
    case STORE_FILE_MALFORMED:
        return "The library keeps the file and records nothing in it until it is removed: its changes report "
               "CASCADE_OPEN_ERROR, and its queries take the store for an empty one.";
    case STORE_FILE_NOT_A_DOCUMENT:
        return "The library keeps the file and reports CASCADE_PARSE_ERROR to every operation until it is removed; "
               "'tarncascade dump' shows its text.";
    case STORE_FILE_UNREADABLE:
        return "The library cannot use the file either: its changes fail, and its queries take the store for an "
               "empty one.";
    case STORE_FILE_LINK:
        return "The library makes no links: it neither follows nor deletes one at the store's name, so its changes "
               "fail and its queries take the store for an empty one until an administrator removes the link.";
    }
    return "";
}

void printState(std::ostream& out, const StoreInspection& inspection)
{
    out << printablePath(inspection.path.str()) << ": " << stateWords(inspection.state);
    if (inspection.state != STORE_FILE_VALID) out << " (" << tarncascadeStatusName(inspection.status) << ")";
    out << "\n";
    if (!inspection.detail.isEmpty()) out << "  " << printable(inspection.detail.str()) << "\n";
    if (inspection.state == STORE_FILE_UNREADABLE) out << folderAccessAdvice(inspection);
}

bool printListingHead(std::ostream& out, const StoreInspection& inspection, int& status)
{
    status = EXIT_OK;
    if (inspection.state != STORE_FILE_VALID && inspection.state != STORE_FILE_ABSENT) {
        printState(out, inspection);
        out << wrapText(stateConsequence(inspection.state), 79, "  ");
        status = EXIT_FAILURE_STATUS;
        return false;
    }
    out << "Store " << printablePath(inspection.path.str()) << ": ";
    if (inspection.state == STORE_FILE_ABSENT) {
        out << "absent, nothing recorded\n";
        return false;
    }
    return true;
}

std::string lockHolderLine()
{
    std::string folder = TarnMutex::lockFolder().str();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string path = folder + "CascadeMutex.lock";
    const long long since = now();
    unsigned long first = 0;
    std::string account;
    if (!tarn::os::lockFileHolder(path, first, account)) return std::string();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unsigned long holder = 0;
        if (!tarn::os::lockFileHolder(path, holder, account) || holder != first) return std::string();
    }
    std::string when;
    if (!localDateTime(since, when)) when = std::to_string(since) + " s since 1970";
    return "The store's lock \"CascadeMutex\" is held by process " + std::to_string(first) + " (account " +
           printable(account.empty() ? std::string("unknown") : account) + "), seen held since " + when + "\n";
}

int verifyExitStatus(StoreFileState state)
{
    switch (state) {
    case STORE_FILE_VALID: return EXIT_OK;
    case STORE_FILE_ABSENT: return EXIT_VERIFY_ABSENT;
    case STORE_FILE_FAILS_INTEGRITY: return EXIT_VERIFY_FAILS_INTEGRITY;
    case STORE_FILE_MALFORMED: return EXIT_VERIFY_MALFORMED;
    case STORE_FILE_NOT_A_DOCUMENT: return EXIT_VERIFY_NOT_A_DOCUMENT;
    case STORE_FILE_UNREADABLE:
    case STORE_FILE_LINK: return EXIT_VERIFY_UNREADABLE;
    }
    return EXIT_VERIFY_UNREADABLE;
}

std::string folderAccessAdvice(const StoreInspection& inspection)
{
    // Where folders are shared by access lists, the library's lists let every account in already.
    if (!tarn::os::sharesByModeAndGroup()) return std::string();
    const std::string path = inspection.path.str();
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return std::string();
    const std::string folder = path.substr(0, last + 1);
    std::string text;
    std::string barring;
    for (const std::string& above : tarn::os::foldersAbove(path)) {
        if (tarn::os::mayEnterFolder(above)) continue;
        barring = above;
        break;
    }
    tarn::os::FolderInfo info;
    if (barring.empty()) {
        if (tarn::os::mayWriteFolder(folder) || !tarn::os::folderInfo(folder, info)) return std::string();
        text = "  this account cannot write in the store folder " + printablePath(folder) + " (" +
               tarn::os::folderModeText(info.mode) + ", owner " + printable(info.ownerName) + ", group " +
               printable(info.groupName) + ")\n";
    } else if (!tarn::os::folderInfo(barring, info)) {
        info = tarn::os::FolderInfo();
    }
    // A group already shares the store when the folder that stops the
    // account gives a group of its own (not its owner's own group, as the
    // library's folders have) what the account lacks: the account is then to
    // join that group, and sharing the store with another would shut the
    // group's accounts out.
    const unsigned groupNeeds = barring.empty() ? 0030 : 0010;
    unsigned long ownersGroup = 0;
    const bool groupShared = info.mode != 0 && (info.mode & groupNeeds) == groupNeeds &&
                             tarn::os::primaryGroupOf(info.owner, ownersGroup) && ownersGroup != info.group &&
                             !tarn::os::accountInGroup(tarn::os::callingAccount(), info.group);
    if (groupShared) {
        const std::string group = printable(info.groupName);
        const std::string account = printable(tarn::os::accountNameOf(tarn::os::callingAccount()));
        return text + wrapText("The accounts of the group " + group + " share the store, and this account (" +
                                   account + ") is not in it. An administrator adds it to the group with",
                               79, "  ") +
               "    usermod -aG " + group + " " + account + "\n" +
               "  or adduser " + account + " " + group + "; it takes effect at the account's next login.\n";
    }
    return text + "  An administrator lets the accounts of a group use the store with\n" +
           "    tarncascade prepare-store --store " + printablePath(folder) + " --group GROUP\n" +
           "  or every account with --everyone instead of --group GROUP.\n";
}

// Each id is looked up as it stands, and only the shown copy goes through printable(). Text that
// isn't a number can't be looked up and so reads as "ended".
std::string processesText(const std::string& processIds)
{
    std::string text;
    for (const std::string& id : splitProcessIds(processIds)) {
        if (!text.empty()) text += ", ";
        text += printable(id) + (processRuns(id) ? " running" : " ended");
    }
    // A record without ids gives "-", so the table cell is not blank.
    return text.empty() ? "-" : text;
}

std::string expiryText(const std::string& expiry)
{
    long long seconds = 0;
    std::string when;
    // Both steps must succeed: a number that localDateTime cannot convert also falls through to
    // the "(not a time)" text.
    if (expirySeconds(expiry, seconds) && localDateTime(seconds, when)) return when;
    return printable(expiry) + " (not a time)";
}

namespace {

// An empty name selects every user; otherwise the match is exact, including upper and lower case.
bool selected(const StoreUserEntries& entries, const std::string& user)
{
    return user.empty() || entries.user.str() == user;
}

// An empty table shrinks to one line such as "Borrows: none"; otherwise the rows sit two spaces
// deeper than their title.
void printTitled(std::ostream& out, const char* title, const Table& table, const std::string& indent)
{
    if (table.empty()) {
        out << indent << title << ": none\n";
        return;
    }
    out << indent << title << "\n";
    table.print(out, indent + "  ");
}

} // namespace

void printEntryTables(std::ostream& out, const StoreInspection& inspection, const std::string& user,
                      const std::string& indent, EntryKinds kinds)
{
    Table checkouts({"USER", "FEATURE", "COUNT", "PROCESSES"});
    Table borrows({"USER", "FEATURE", "UNTIL", "PASSED"});
    // Read once, so that all borrows are judged against the same moment.
    const long long current = now();
    for (const StoreUserEntries& entries : inspection.users) {
        if (!selected(entries, user)) continue;
        for (const CheckoutRecord& record : entries.checkouts)
            checkouts.addRow({printable(entries.user.str()), printable(record.feature.str()),
                              std::to_string(record.refCount), processesText(record.processIds.str())});
        for (const BorrowRecord& record : entries.borrows) {
            long long seconds = 0;
            // PASSED needs only a parsed number, so it can say yes or no even where UNTIL shows
            // "(not a time)". An expiry equal to the current second has not passed: with 1000 as
            // expiry, 1000 gives "no" and 1001 gives "yes".
            const bool known = expirySeconds(record.expiry.str(), seconds);
            borrows.addRow({printable(entries.user.str()), printable(record.feature.str()),
                            expiryText(record.expiry.str()), known ? (seconds < current ? "yes" : "no") : "?"});
        }
    }
    // The kinds are bits: BORROWS (2) & CHECKOUTS (1) is 0 and skips this table, while
    // CHECKOUTS_AND_BORROWS (3) prints both. Both tables are filled in either case.
    if (kinds & CHECKOUTS) printTitled(out, "Checkouts", checkouts, indent);
    if (kinds & BORROWS) printTitled(out, "Borrows", borrows, indent);
}

namespace {

// A process id or an expiry as the store holds it: a JSON number when the
// text is wholly a decimal number, otherwise the text itself.
Json numberOrText(const std::string& text)
{
    long long value = 0;
    if (expirySeconds(text, value) && std::to_string(value) == text) return Json::number(value);
    return Json::string(text);
}

// Sets `key` to the text, and, for a text that is not valid UTF-8 (which a
// JSON string cannot hold as it is), `key`Bytes to its bytes in hexadecimal,
// so that every name can be told from every other.
void setName(Json& object, const std::string& key, const std::string& text)
{
    object.set(key, Json::string(text));
    if (isValidUtf8(text)) return;
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : text) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0f];
    }
    object.set(key + "Bytes", Json::string(hex));
}

} // namespace

Json entriesJson(const StoreInspection& inspection, const std::string& user)
{
    Json result = Json::object();
    result.set("store", Json::string(inspection.path.str()));
    result.set("state", Json::string(stateKey(inspection.state)));
    result.set("status", Json::string(tarncascadeStatusName(inspection.status)));
    if (!inspection.detail.isEmpty()) result.set("detail", Json::string(inspection.detail.str()));

    const long long current = now();
    Json users = Json::array();
    for (const StoreUserEntries& entries : inspection.users) {
        if (!selected(entries, user)) continue;
        Json checkouts = Json::array();
        for (const CheckoutRecord& record : entries.checkouts) {
            Json processes = Json::array();
            for (const std::string& id : splitProcessIds(record.processIds.str()))
                processes.push(Json::object().set("id", numberOrText(id)).set("running", Json::boolean(processRuns(id))));
            Json checkout = Json::object();
            setName(checkout, "feature", record.feature.str());
            checkouts.push(checkout.set("count", Json::number(record.refCount))
                               .set("processIds", Json::string(record.processIds.str()))
                               .set("processes", processes));
        }
        Json borrows = Json::array();
        for (const BorrowRecord& record : entries.borrows) {
            long long seconds = 0;
            std::string when;
            const bool known = expirySeconds(record.expiry.str(), seconds) && localDateTime(seconds, when, 'T');
            Json borrow = Json::object();
            setName(borrow, "feature", record.feature.str());
            borrows.push(borrow.set("expiry", numberOrText(record.expiry.str()))
                             .set("until", known ? Json::string(when) : Json::null())
                             .set("passed", known ? Json::boolean(seconds < current) : Json::null()));
        }
        Json shown = Json::object();
        setName(shown, "user", entries.user.str());
        users.push(shown.set("checkouts", checkouts).set("borrows", borrows));
    }
    result.set("users", users);
    return result;
}

} // namespace tool

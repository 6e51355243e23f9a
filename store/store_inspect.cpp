#include "store_inspect.h"

#include "cascade_document.h"
#include "document_names.h"
#include "markup_scan.h"

#include <tarncascade/status_names.h>
#include <os/folder_access.h>
#include <os/store_folder_access.h>
#include <os/os.h>

#include <exception>
#include <set>
#include <string>

namespace {

// Reads the users of a parsed document with the store's own listings.
void readUsers(CascadeDocument& document, StoreInspection& inspection)
{
    TiXmlElement* root = document.root();
    if (!root) {
        inspection.notes.push_back(
            "the document holds no element: every store operation reports CASCADE_NO_ROOT");
        return;
    }
    std::set<TStr> seen;
    int position = 0;
    for (TiXmlElement* userElement = root->FirstChildElement(); userElement;
         userElement = userElement->NextSiblingElement()) {
        ++position;
        TStr user = CascadeDocument::attributeOf(userElement, DocumentNames::USER_ID);
        if (user.isEmpty()) {
            inspection.notes.push_back(TStr("element %1 under the root has no ID: the store never finds it").arg(position));
            continue;
        }
        if (!seen.insert(user).second) {
            inspection.notes.push_back(TStr("user \"") + user + "\" appears again at element " + TStr::number(position) +
                                       ": the store uses only the first");
            continue;
        }
        StoreUserEntries entries;
        entries.user = user;
        if (listBorrowEntries(document, userElement, entries.borrows) == CASCADE_NO_BORROW_LIST)
            inspection.notes.push_back(TStr("user \"") + user + "\" has no borrow list: " +
                                       tarncascadeStatusName(CASCADE_NO_BORROW_LIST));
        if (listCheckoutEntries(document, userElement, entries.checkouts) == CASCADE_NO_CHECKOUT_LIST)
            inspection.notes.push_back(TStr("user \"") + user + "\" has no checkout list: " +
                                       tarncascadeStatusName(CASCADE_NO_CHECKOUT_LIST));
        inspection.users.push_back(entries);
    }
}

// The first folder on the way to the store file that the calling account
// may not pass through, named with its mode, owner and group; empty text
// when every folder lets it through, so that the denial is the file's own.
std::string folderBarring(const std::string& path)
{
    for (const std::string& folder : tarn::os::foldersAbove(path)) {
        if (tarn::os::mayEnterFolder(folder)) continue;
        tarn::os::FolderInfo info;
        if (!tarn::os::folderInfo(folder, info)) return std::string();
        return "this account cannot enter the folder " + folder + " (" + tarn::os::folderModeText(info.mode) +
               ", owner " + info.ownerName + ", group " + info.groupName + ")";
    }
    return std::string();
}

// The state and, for a file that is not valid, the words of a load's findings.
void describe(const CascadeDocument::LoadReport& report, const std::string& path, StoreInspection& inspection)
{
    switch (report.state) {
    case CascadeDocument::FILE_VALID:
        inspection.state = STORE_FILE_VALID;
        return;
    case CascadeDocument::FILE_ABSENT:
        inspection.state = STORE_FILE_ABSENT;
        inspection.size = 0;
        return;
    case CascadeDocument::FILE_UNREADABLE:
        if (report.readError == tarn::os::IS_LINK) {
            // Nothing of its target is asked, not even whether it exists.
            inspection.state = STORE_FILE_LINK;
            inspection.detail = "a link stands where the store file belongs; it is not followed";
            return;
        }
        inspection.state = STORE_FILE_UNREADABLE;
        if (tarn::os::isFolder(path)) {
            inspection.detail = "a folder stands where the store file belongs";
        } else if (report.readError == tarn::os::ACCESS_DENIED) {
            const std::string barred = folderBarring(path);
            inspection.detail = barred.empty() ? std::string("no permission to read it") : barred;
        } else {
            inspection.detail = "it cannot be read";
        }
        return;
    case CascadeDocument::FILE_TOO_LARGE:
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.detail = TStr("larger than the %1 bytes the store accepts")
                                .arg(static_cast<long long>(CascadeDocument::MAX_FILE_SIZE));
        return;
    case CascadeDocument::FILE_FAILS_INTEGRITY:
    case CascadeDocument::FILE_MALFORMED:
        inspection.state =
            report.state == CascadeDocument::FILE_FAILS_INTEGRITY ? STORE_FILE_FAILS_INTEGRITY : STORE_FILE_MALFORMED;
        inspection.detail = report.openError;
        return;
    case CascadeDocument::FILE_NOT_A_DOCUMENT:
        inspection.state = STORE_FILE_NOT_A_DOCUMENT;
        inspection.detail = report.text.empty()
                                ? TStr("the opened text is empty")
                                : TStr("the opened text is not well-formed XML within the store's bounds "
                                       "(nesting at most %1 levels)")
                                      .arg(tarn::markup::MAX_NESTING_DEPTH);
        return;
    }
}

void inspect(StoreInspection& inspection)
{
    const std::string path = CascadeDocument::storeFilePath().str();
    inspection.path = path;

    // The store's own load, which leaves a file that fails the integrity
    // check in place. Size and time come from the handle it read by, so that
    // they are the file's whose state is told, never a link's target.
    CascadeDocument document;
    CascadeDocument::LoadReport report;
    inspection.status = document.inspect(report);
    if (report.opened) {
        inspection.opened = true;
        inspection.size = report.bytesRead ? report.bytesRead : report.facts.size;
        inspection.modifiedSeconds = report.facts.modifiedSeconds;
    }
    inspection.text = report.text;
    describe(report, path, inspection);
    if (inspection.state == STORE_FILE_VALID) readUsers(document, inspection);
}

} // namespace

tarnCASCADESTATUS tarncascadeInspectStore(StoreInspection& inspection)
{
    // An object used for a second inspection would otherwise keep the users and notes of the
    // first.
    inspection = StoreInspection();
    try {
        inspect(inspection);
    } catch (const std::exception& error) {
        // Out of memory or a like failure of the runtime: report, keep nothing half-read.
        StoreInspection failed;
        // Only the path is carried over, and it is empty if the failure came before it was known.
        // Starting from a new object drops any users already listed.
        failed.path = inspection.path;
        failed.state = STORE_FILE_UNREADABLE;
        failed.status = CASCADE_FILE_UNAVAILABLE;
        failed.detail = TStr("it could not be inspected: ") + error.what();
        inspection = failed;
    }
    return inspection.status;
}

// Returns a pointer into the inspection's own list, so it holds only while that object lives and
// is not filled again. The comparison is exact, and readUsers adds an ID at most once, so the
// first match is the only one in an inspection made here.
const StoreUserEntries* tarncascadeFindInspectedUser(const StoreInspection& inspection, const TStr& user)
{
    for (const StoreUserEntries& entries : inspection.users)
        if (entries.user == user) return &entries;
    return nullptr;
}

const char* tarncascadeStatusName(tarnCASCADESTATUS status)
{
    switch (status) {
    case CASCADE_SUCCESS: return "CASCADE_SUCCESS";
    case CASCADE_FILE_UNAVAILABLE: return "CASCADE_FILE_UNAVAILABLE";
    case CASCADE_ELEMENT_MISSING: return "CASCADE_ELEMENT_MISSING";
    case CASCADE_PARSE_ERROR: return "CASCADE_PARSE_ERROR";
    case CASCADE_WRITE_ERROR: return "CASCADE_WRITE_ERROR";
    case CASCADE_OPEN_ERROR: return "CASCADE_OPEN_ERROR";
    case CASCADE_NO_ROOT: return "CASCADE_NO_ROOT";
    case CASCADE_USER_NOT_FOUND: return "CASCADE_USER_NOT_FOUND";
    case CASCADE_NO_BORROW_LIST: return "CASCADE_NO_BORROW_LIST";
    case CASCADE_BORROW_NOT_FOUND: return "CASCADE_BORROW_NOT_FOUND";
    case CASCADE_BORROW_NOT_REMOVED: return "CASCADE_BORROW_NOT_REMOVED";
    case CASCADE_NO_CHECKOUT_LIST: return "CASCADE_NO_CHECKOUT_LIST";
    case CASCADE_CHECKOUT_NOT_FOUND: return "CASCADE_CHECKOUT_NOT_FOUND";
    case CASCADE_CHECKOUT_NOT_REMOVED: return "CASCADE_CHECKOUT_NOT_REMOVED";
    case CASCADE_NOT_BORROWED: return "CASCADE_NOT_BORROWED";
    case CASCADE_LOCK_FAILED: return "CASCADE_LOCK_FAILED";
    }
    return "CASCADE_UNKNOWN_STATUS";
}

const char* tarncascadeStatusMeaning(tarnCASCADESTATUS status)
{
    switch (status) {
    case CASCADE_SUCCESS: return "the operation succeeded";
    case CASCADE_FILE_UNAVAILABLE:
        return "the store file does not exist, cannot be opened for reading or writing, or its folder cannot be created";
    case CASCADE_ELEMENT_MISSING: return "a document step was handed no element to work on";
    case CASCADE_PARSE_ERROR: return "the store file opened, but its text is not a well-formed document";
    case CASCADE_WRITE_ERROR: return "sealing or writing the store file failed";
    case CASCADE_OPEN_ERROR:
        return "the store file could not be opened: damaged, truncated, badly padded or sealed with another passphrase";
    case CASCADE_NO_ROOT: return "the store document holds no element at all";
    case CASCADE_USER_NOT_FOUND: return "the store holds nothing for this user";
    case CASCADE_NO_BORROW_LIST: return "the user's element lacks its borrow list";
    case CASCADE_BORROW_NOT_FOUND: return "the user has no borrow of this feature";
    case CASCADE_BORROW_NOT_REMOVED: return "the borrow entry could not be removed";
    case CASCADE_NO_CHECKOUT_LIST: return "the user's element lacks its checkout list";
    case CASCADE_CHECKOUT_NOT_FOUND: return "the user has no checkout of this feature";
    case CASCADE_CHECKOUT_NOT_REMOVED: return "the checkout entry could not be removed";
    case CASCADE_NOT_BORROWED: return "the user has no borrowed features to return";
    case CASCADE_LOCK_FAILED:
        return "the store's lock \"CascadeMutex\" could not be had: not opened, held for too long, or of this logon "
               "session only; nothing was written";
    }
    return "a number that is no status of this library";
}

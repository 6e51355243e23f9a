#include "store_inspect.h"

#include "cascade_document.h"
#include "envelope.h"
#include "markup_scan.h"
#include "passphrase.h"

#include <tarncascade/status_names.h>
#include <os/os.h>

#include <cryptopp/filters.h>

#include <exception>
#include <map>
#include <set>
#include <string>

namespace {

TStr attributeOf(const TiXmlElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return TStr(value ? value : "");
}

TStr valueOr(const std::map<TStr, TStr>& values, const char* name, const TStr& fallback)
{
    std::map<TStr, TStr>::const_iterator it = values.find(TStr(name));
    return it == values.end() ? fallback : it->second;
}

// Reads the users of a parsed document the way the store's listings read them.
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
        TStr user = attributeOf(userElement, "ID");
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

        TiXmlElement* borrows = CascadeDocument::borrowList(userElement);
        TiXmlElement* checkouts = CascadeDocument::checkoutList(userElement);
        if (!borrows)
            inspection.notes.push_back(TStr("user \"") + user + "\" has no borrow list: " +
                                       tarncascadeStatusName(CASCADE_NO_BORROW_LIST));
        if (!checkouts)
            inspection.notes.push_back(TStr("user \"") + user + "\" has no checkout list: " +
                                       tarncascadeStatusName(CASCADE_NO_CHECKOUT_LIST));

        for (TiXmlElement* entry = borrows ? borrows->FirstChildElement() : nullptr; entry;
             entry = entry->NextSiblingElement()) {
            std::map<TStr, TStr> values;
            document.readChildValues(entry, values);
            BorrowRecord record;
            record.feature = attributeOf(entry, "FEATURE");
            record.expiry = valueOr(values, "DATE", TStr());
            entries.borrows.push_back(record);
        }
        for (TiXmlElement* entry = checkouts ? checkouts->FirstChildElement() : nullptr; entry;
             entry = entry->NextSiblingElement()) {
            std::map<TStr, TStr> values;
            document.readChildValues(entry, values);
            CheckoutRecord record;
            record.feature = attributeOf(entry, "FEATURE");
            record.processIds = valueOr(values, "PID", TStr());
            record.refCount = valueOr(values, "REFCOUNT", TStr("0")).toInt(nullptr, 10);
            entries.checkouts.push_back(record);
        }
        inspection.users.push_back(entries);
    }
}

void inspect(StoreInspection& inspection)
{
    const std::string path = CascadeDocument::storeFilePath().str();
    inspection.path = path;

    if (!tarn::os::pathExists(path)) {
        inspection.state = STORE_FILE_ABSENT;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        return;
    }
    std::uint64_t size = 0;
    if (tarn::os::fileSize(path, size)) inspection.size = size;
    if (tarn::os::isFolder(path)) {
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        inspection.detail = "a folder stands where the store file belongs";
        return;
    }

    std::string sealed;
    switch (tarn::os::readWholeFile(path, CascadeDocument::MAX_FILE_SIZE, sealed)) {
    case tarn::os::OK:
        break;
    case tarn::os::NOT_FOUND:
        // Removed between the test and the read: absent now.
        inspection.state = STORE_FILE_ABSENT;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        inspection.size = 0;
        return;
    case tarn::os::TOO_LARGE:
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.status = CASCADE_OPEN_ERROR;
        inspection.detail = TStr("larger than the %1 bytes the store accepts")
                                .arg(static_cast<long long>(CascadeDocument::MAX_FILE_SIZE));
        return;
    case tarn::os::ACCESS_DENIED:
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        inspection.detail = "no permission to read it";
        return;
    case tarn::os::IS_LINK:
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        inspection.detail = "a link stands where the store file belongs";
        return;
    default:
        inspection.state = STORE_FILE_UNREADABLE;
        inspection.status = CASCADE_FILE_UNAVAILABLE;
        inspection.detail = "it cannot be read";
        return;
    }
    inspection.size = sealed.size();

    std::string text;
    try {
        CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            sealed, true,
            new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    } catch (const CryptoPP::Exception& error) {
        // Plaintext passed on before a failure at the end is not to be trusted.
        text.clear();
        inspection.state = error.GetErrorType() == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED
                               ? STORE_FILE_FAILS_INTEGRITY
                               : STORE_FILE_MALFORMED;
        inspection.status = CASCADE_OPEN_ERROR;
        inspection.detail = error.what();
        return;
    }

    inspection.text = text;
    // The document's own parse applies the store's bounds (nesting depth and
    // the like), so the inspection accepts exactly what the store accepts.
    CascadeDocument document;
    if (document.parse(text) != CASCADE_SUCCESS) {
        inspection.state = STORE_FILE_NOT_A_DOCUMENT;
        inspection.status = CASCADE_PARSE_ERROR;
        inspection.detail = text.empty() ? TStr("the opened text is empty")
                                         : TStr("the opened text is not well-formed XML within the store's bounds "
                                                "(nesting at most %1 levels)")
                                               .arg(tarn::markup::MAX_NESTING_DEPTH);
        return;
    }
    inspection.state = STORE_FILE_VALID;
    inspection.status = CASCADE_SUCCESS;
    readUsers(document, inspection);
}

} // namespace

tarnCASCADESTATUS tarncascadeInspectStore(StoreInspection& inspection)
{
    inspection = StoreInspection();
    try {
        inspect(inspection);
    } catch (const std::exception& error) {
        // Out of memory or a like failure of the runtime: report, keep nothing half-read.
        StoreInspection failed;
        failed.path = inspection.path;
        failed.state = STORE_FILE_UNREADABLE;
        failed.status = CASCADE_FILE_UNAVAILABLE;
        failed.detail = TStr("it could not be inspected: ") + error.what();
        inspection = failed;
    }
    return inspection.status;
}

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
    }
    return "a number that is no status of this library";
}

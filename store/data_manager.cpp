#include "data_manager.h"

#include "cascade_document.h"
#include "document_names.h"
#include "store_cache.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The one instantiation of the singleton, exported with the library. GCC
// takes the visibility from the declaration in the header and warns that the
// repeated attribute here is ignored; other compilers need it on both.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
template class TARNCASCADE_API CTarnUtilSingleton<CTarnCascadeDataManager>;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {


// Runs one store operation so that nothing escapes it: the document and its
// elements are owned by the operation's stack, so a failure part-way leaves
// nothing behind and, since the save is the last step, nothing written.
template <class Operation>
tarnCASCADESTATUS guarded(Operation operation)
{
    try {
        return operation();
    } catch (...) {
        return CASCADE_WRITE_ERROR;
    }
}

// Whether the text holds a NUL byte, which would end it where the document takes it.
bool holdsNul(const TStr& text)
{
    return text.str().find('\0') != std::string::npos;
}

bool storable(const TStr& user, const CheckoutRecord& record)
{
    return !holdsNul(user) && !holdsNul(record.feature) && !holdsNul(record.processIds);
}

bool storable(const TStr& user, const BorrowRecord& record)
{
    return !holdsNul(user) && !holdsNul(record.feature) && !holdsNul(record.expiry);
}

template <class Records>
bool storable(const TStr& user, const Records& records)
{
    if (holdsNul(user)) return false;
    for (typename Records::const_iterator record = records.begin(); record != records.end(); ++record)
        if (!storable(user, *record)) return false;
    return true;
}

} // namespace

// The store cycle open on this thread, if any; see StoreCycle.
static thread_local StoreCycle* openCycle = nullptr;

StoreCycle::StoreCycle() : mOpened(openCycle == nullptr)
{
    if (mOpened) openCycle = this;
}

StoreCycle::~StoreCycle()
{
    if (mOpened) openCycle = nullptr;
}

// The document of one store operation: the open cycle's, or one of its own.
class StoreOperation {
public:
    // `changes`: the operation may change the document; `user`: the
    // account whose records it reads or changes, and no other.
    StoreOperation(bool changes, const TStr& user)
        : mCycle(openCycle), mChanges(changes), mUser(user), mDocument(&mOwn)
    {
        if (!mCycle) return;
        if (!mCycle->mDocument) mCycle->mDocument.reset(new CascadeDocument());
        mDocument = mCycle->mDocument.get();
    }
    ~StoreOperation()
    {
        // A change that was not saved may have left the cycle's document
        // changed in part: the next operation loads the file again. One that
        // found nothing to change leaves the document as the file gives it.
        if (mCycle && mChanges && !mSaved && !mDocument->unchanged()) mCycle->mLoaded = false;
    }
    StoreOperation(const StoreOperation&) = delete;
    StoreOperation& operator=(const StoreOperation&) = delete;

    CascadeDocument& document() { return *mDocument; }

    // Loads the store for the operation's account
    // (CascadeDocument::loadAccount); in a cycle, only the first operation
    // reads the file, and the others get what a load would report now
    // (an operation on another account than the tree holds loads again).
    tarnCASCADESTATUS load()
    {
        if (!mCycle) return mDocument->loadAccount(mUser);
        if (mCycle->mLoaded && mDocument->holdsAccount(mUser)) return mCycle->mStatus;
        const tarnCASCADESTATUS status = mDocument->loadAccount(mUser);
        mCycle->mLoaded = true;
        // A file this load deleted is absent to a load after it.
        mCycle->mStatus =
            status == CASCADE_OPEN_ERROR && mDocument->fileAbsent() ? CASCADE_FILE_UNAVAILABLE : status;
        return status;
    }

    tarnCASCADESTATUS createNew() { return mDocument->createNew(); }

    // Saves the document (CascadeDocument::save); on success the cache gets
    // the user's listings of what was written, where a load would give the same.
    tarnCASCADESTATUS save(const TStr& user);

private:
    StoreCycle* mCycle;
    bool mChanges;
    TStr mUser;
    bool mSaved = false;
    CascadeDocument mOwn;
    CascadeDocument* mDocument;
};

namespace {

bool sameRecord(const CheckoutRecord& a, const CheckoutRecord& b)
{
    return a.refCount == b.refCount && a.processIds == b.processIds && a.feature == b.feature;
}

bool sameRecord(const BorrowRecord& a, const BorrowRecord& b)
{
    return a.expiry == b.expiry && a.feature == b.feature;
}

template <class Record>
bool sameRecords(const std::list<Record>& a, const std::list<Record>& b)
{
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (!sameRecord(*x, *y)) return false;
    return true;
}

// The child elements that createEntry makes for a record, in the order of
// their names (checkoutValues, borrowValues), with their values.
struct EntryValue {
    const char* name;
    TStr value;
};
std::vector<EntryValue> valuesOf(const CheckoutRecord& record);
std::vector<EntryValue> valuesOf(const BorrowRecord& record);

// Whether the element is one that CascadeDocument::createEntry(list,
// entryName, record.feature, values of the record) would make, as a load
// reads it: the name, FEATURE as its only attribute, and one child element
// per value in the order of the names, each with the value as its only text
// (or, for an empty value, with no child at all).
template <class Record>
bool madeFrom(const TiXmlElement* element, const char* entryName, const Record& record)
{
    if (std::strcmp(element->Value(), entryName) != 0) return false;
    const TiXmlAttribute* attribute = element->FirstAttribute();
    if (!attribute || std::strcmp(attribute->Name(), DocumentNames::FEATURE) != 0 || attribute->Next()) return false;
    if (TStr(attribute->Value()) != record.feature) return false;
    const TiXmlNode* child = element->FirstChild();
    for (const EntryValue& value : valuesOf(record)) {
        if (!child || !child->ToElement() || std::strcmp(child->Value(), value.name) != 0) return false;
        const TiXmlNode* text = child->FirstChild();
        if (text) {
            const TiXmlText* asText = text->ToText();
            if (!asText || asText->CDATA() || text->NextSibling() || asText->ValueStr() != value.value.str())
                return false;
        } else if (!value.value.isEmpty()) {
            return false;
        }
        child = child->NextSibling();
    }
    return child == nullptr;
}

// Whether replacing the list's child elements by one new entry per record
// (replaceEntries) would give the document it is: every child element is
// made from its record, in order, and none comes before another kind of node,
// which the replacement would leave in front of the new entries.
template <class Record>
bool rebuildsAsIs(const TiXmlElement* list, const char* entryName, const std::list<Record>& records)
{
    if (!list) return false;
    auto record = records.begin();
    bool elementSeen = false;
    for (const TiXmlNode* node = list->FirstChild(); node; node = node->NextSibling()) {
        const TiXmlElement* element = node->ToElement();
        if (!element) {
            if (elementSeen) return false;
            continue;
        }
        elementSeen = true;
        if (record == records.end() || !madeFrom(element, entryName, *record)) return false;
        ++record;
    }
    return record == records.end();
}

} // namespace

TStr countText(int count)
{
    return TStr("%1").arg(static_cast<long long>(count), 0, 10, ' ');
}

bool nothingStored(tarnCASCADESTATUS listingStatus)
{
    return listingStatus == CASCADE_FILE_UNAVAILABLE || listingStatus == CASCADE_OPEN_ERROR ||
           listingStatus == CASCADE_USER_NOT_FOUND || listingStatus == CASCADE_BORROW_NOT_FOUND ||
           listingStatus == CASCADE_CHECKOUT_NOT_FOUND;
}

namespace {

// Loads the store; a set operation starts a new one when there is no file.
// A file that is there but cannot be read (2), like one kept after a failure
// to open it (6), is never replaced.
tarnCASCADESTATUS openStore(StoreOperation& operation, bool createWhenMissing)
{
    tarnCASCADESTATUS status = operation.load();
    if (status == CASCADE_FILE_UNAVAILABLE && createWhenMissing && operation.document().fileAbsent())
        status = operation.createNew();
    return status;
}

// Loads the store and finds the user, the first steps of every read and
// removal; neither creates the file.
tarnCASCADESTATUS findStoredUser(StoreOperation& operation, const TStr& user, TiXmlElement*& userElement)
{
    tarnCASCADESTATUS status = openStore(operation, false);
    if (status != CASCADE_SUCCESS) return status;
    return operation.document().findUser(user, userElement);
}

// CascadeDocument::findBorrowEntry or findCheckoutEntry.
typedef tarnCASCADESTATUS (CascadeDocument::*FindEntry)(TiXmlElement*, const TStr&, TiXmlElement*&);

// Loads the store, finds the user and the user's entry of the feature: the
// first steps of the removals and of the single-entry reads.
tarnCASCADESTATUS findStoredEntry(StoreOperation& operation, const TStr& user, const TStr& feature,
                                  FindEntry findEntry, TiXmlElement*& entry)
{
    TiXmlElement* userElement = nullptr;
    const tarnCASCADESTATUS status = findStoredUser(operation, user, userElement);
    if (status != CASCADE_SUCCESS) return status;
    return (operation.document().*findEntry)(userElement, feature, entry);
}

tarnCASCADESTATUS findOrAddUser(CascadeDocument& document, const TStr& user, TiXmlElement*& userElement)
{
    tarnCASCADESTATUS status = document.findUser(user, userElement);
    if (status == CASCADE_USER_NOT_FOUND) status = document.addUser(user, userElement);
    return status;
}

// The first steps of the two set operations: refuse text the document cannot
// carry, load the store (starting a new one when there is no file), and find
// or add the user.
template <class Record>
tarnCASCADESTATUS findUserToSet(StoreOperation& operation, const TStr& user, const Record& record,
                                TiXmlElement*& userElement)
{
    if (!storable(user, record)) return CASCADE_WRITE_ERROR;
    const tarnCASCADESTATUS status = openStore(operation, true);
    if (status != CASCADE_SUCCESS) return status;
    return findOrAddUser(operation.document(), user, userElement);
}

// The text node of a child element that "has text": its first child is text.
TiXmlText* textOf(TiXmlElement* element)
{
    TiXmlNode* first = element->FirstChild();
    return first ? first->ToText() : nullptr;
}

// Gives every child element of `entry` named `name` that has text the text
// newValue(its text). True when any text changed (the document is then no
// longer as read).
template <class NewValue>
bool setEachText(CascadeDocument& document, TiXmlElement* entry, const char* name, NewValue newValue)
{
    bool changed = false;
    for (TiXmlElement* child = entry->FirstChildElement(name); child; child = child->NextSiblingElement(name)) {
        TiXmlText* text = textOf(child);
        if (!text) continue;
        const TStr value = newValue(TStr(text->Value()));
        if (value == TStr(text->Value())) continue;
        document.changing();
        text->SetValue(value.c_str());
        changed = true;
    }
    return changed;
}

const TStr* valueOf(const std::map<TStr, TStr>& values, const char* name)
{
    std::map<TStr, TStr>::const_iterator it = values.find(TStr(name));
    return it == values.end() ? nullptr : &it->second;
}

std::map<TStr, TStr> checkoutValues(const CheckoutRecord& record)
{
    std::map<TStr, TStr> values;
    values[TStr(DocumentNames::PROCESS_IDS)] = record.processIds;
    values[TStr(DocumentNames::REFERENCE_COUNT)] = countText(record.refCount);
    return values;
}

std::map<TStr, TStr> borrowValues(const BorrowRecord& record)
{
    std::map<TStr, TStr> values;
    values[TStr(DocumentNames::EXPIRY)] = record.expiry;
    return values;
}

std::vector<EntryValue> valuesOf(const CheckoutRecord& record)
{
    return {{DocumentNames::PROCESS_IDS, record.processIds},
            {DocumentNames::REFERENCE_COUNT, countText(record.refCount)}};
}

std::vector<EntryValue> valuesOf(const BorrowRecord& record) { return {{DocumentNames::EXPIRY, record.expiry}}; }

// Fills a checkout record from an entry's children; absent children leave their fields.
void readCheckout(CascadeDocument& document, TiXmlElement* entry, CheckoutRecord& record)
{
    std::map<TStr, TStr> values;
    document.readChildValues(entry, values);
    if (const TStr* pid = valueOf(values, DocumentNames::PROCESS_IDS)) record.processIds = *pid;
    if (const TStr* count = valueOf(values, DocumentNames::REFERENCE_COUNT))
        record.refCount = count->toInt(nullptr, 10);
}

void readBorrow(CascadeDocument& document, TiXmlElement* entry, BorrowRecord& record)
{
    std::map<TStr, TStr> values;
    document.readChildValues(entry, values);
    if (const TStr* date = valueOf(values, DocumentNames::EXPIRY)) record.expiry = *date;
}

void removeChildElements(TiXmlElement* list)
{
    TiXmlElement* child = list->FirstChildElement();
    while (child) {
        TiXmlElement* next = child->NextSiblingElement();
        list->RemoveChild(child);
        child = next;
    }
}

std::vector<std::string> splitIds(const std::string& text)
{
    std::vector<std::string> ids;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type separator = text.find(';', from);
        if (separator == std::string::npos) {
            ids.push_back(text.substr(from));
            return ids;
        }
        ids.push_back(text.substr(from, separator - from));
        from = separator + 1;
    }
}

} // namespace

TStr lowerIdList(const TStr& ids, const TStr& remove)
{
    const std::vector<std::string> current = splitIds(ids.str());
    // A set, so that long lists on both sides cost n log n, not their product.
    const std::vector<std::string> removedIds = splitIds(remove.str());
    const std::set<std::string> removed(removedIds.begin(), removedIds.end());
    std::string kept;
    bool first = true;
    for (const std::string& id : current) {
        if (removed.count(id)) continue;
        if (!first) kept += ';';
        kept += id;
        first = false;
    }
    return TStr(kept);
}

CTarnCascadeDataManager::CTarnCascadeDataManager() {}

void CTarnCascadeDataManager::setUser(const TStr& user)
{
    mUser = user;
}

TStr CTarnCascadeDataManager::getUser() const
{
    return mUser;
}

tarnCASCADESTATUS CTarnCascadeDataManager::setCheckoutInfo(const CheckoutRecord& record)
{
    return guarded([&]() {
        StoreOperation operation(true, mUser);
        CascadeDocument& document = operation.document();
        TiXmlElement* userElement = nullptr;
        tarnCASCADESTATUS status = findUserToSet(operation, mUser, record, userElement);
        if (status != CASCADE_SUCCESS) return status;

        TiXmlElement* entry = nullptr;
        bool changed = true;
        status = document.findCheckoutEntry(userElement, record.feature, entry);
        if (status == CASCADE_CHECKOUT_NOT_FOUND) {
            status = document.createEntry(CascadeDocument::checkoutList(userElement), DocumentNames::CHECKOUT_ENTRY,
                                          record.feature, checkoutValues(record));
        } else if (status == CASCADE_SUCCESS) {
            const TStr count = countText(record.refCount);
            changed = setEachText(document, entry, DocumentNames::REFERENCE_COUNT, [&](const TStr&) { return count; });
            // The store's own separator; the engine's lists use ":".
            changed |= setEachText(document, entry, DocumentNames::PROCESS_IDS,
                                   [&](const TStr& ids) { return ids + ";" + record.processIds; });
        }
        if (status != CASCADE_SUCCESS) return status;
        // A document that comes out as it went in is not written again.
        if (!changed && document.unchanged()) return CASCADE_SUCCESS;
        return operation.save(mUser);
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::removeCheckoutInfo(const CheckoutRecord& record)
{
    return guarded([&]() {
        StoreOperation operation(true, mUser);
        CascadeDocument& document = operation.document();
        TiXmlElement* entry = nullptr;
        tarnCASCADESTATUS status =
            findStoredEntry(operation, mUser, record.feature, &CascadeDocument::findCheckoutEntry, entry);
        if (status != CASCADE_SUCCESS) return status;

        bool changed = true;
        if (record.refCount == 0) {
            status = document.removeCheckoutEntry(entry);
            if (status != CASCADE_SUCCESS) return status;
        } else {
            const TStr count = countText(record.refCount);
            changed = setEachText(document, entry, DocumentNames::REFERENCE_COUNT, [&](const TStr&) { return count; });
            changed |= setEachText(document, entry, DocumentNames::PROCESS_IDS,
                                   [&](const TStr& ids) { return lowerIdList(ids, record.processIds); });
        }
        if (!changed && document.unchanged()) return CASCADE_SUCCESS;
        return operation.save(mUser);
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::setBorrowInfo(const BorrowRecord& record)
{
    return guarded([&]() {
        StoreOperation operation(true, mUser);
        CascadeDocument& document = operation.document();
        TiXmlElement* userElement = nullptr;
        tarnCASCADESTATUS status = findUserToSet(operation, mUser, record, userElement);
        if (status != CASCADE_SUCCESS) return status;

        TiXmlElement* entry = nullptr;
        bool changed = true;
        status = document.findBorrowEntry(userElement, record.feature, entry);
        if (status == CASCADE_BORROW_NOT_FOUND) {
            status = document.createEntry(CascadeDocument::borrowList(userElement), DocumentNames::BORROW_ENTRY,
                                          record.feature, borrowValues(record));
        } else if (status == CASCADE_SUCCESS) {
            changed = setEachText(document, entry, DocumentNames::EXPIRY, [&](const TStr&) { return record.expiry; });
            if (!entry->FirstChildElement()) {
                // The value as the element's only text, as createEntry builds it.
                document.changing();
                changed = true;
                TiXmlElement* date = new TiXmlElement(DocumentNames::EXPIRY);
                date->LinkEndChild(new TiXmlText(record.expiry.c_str()));
                entry->LinkEndChild(date);
            }
        }
        if (status != CASCADE_SUCCESS) return status;
        if (!changed && document.unchanged()) return CASCADE_SUCCESS;
        return operation.save(mUser);
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::removeBorrowInfo(const BorrowRecord& record)
{
    return guarded([&]() {
        StoreOperation operation(true, mUser);
        TiXmlElement* entry = nullptr;
        tarnCASCADESTATUS status =
            findStoredEntry(operation, mUser, record.feature, &CascadeDocument::findBorrowEntry, entry);
        if (status != CASCADE_SUCCESS) return status;
        status = operation.document().removeBorrowEntry(entry);
        if (status != CASCADE_SUCCESS) return status;
        return operation.save(mUser);
    });
}

namespace {

// The common cycle of the two single-entry reads. `findEntry` finds the
// user's entry for the record's feature, `readEntry` fills a record from it;
// the caller's record changes only when the whole read succeeds.
template <class Record, class ReadEntry>
tarnCASCADESTATUS readOneEntry(const TStr& user, Record& record, FindEntry findEntry, ReadEntry readEntry)
{
    StoreOperation operation(false, user);
    TiXmlElement* entry = nullptr;
    const tarnCASCADESTATUS status = findStoredEntry(operation, user, record.feature, findEntry, entry);
    if (status != CASCADE_SUCCESS) return status;
    Record read = record;
    readEntry(operation.document(), entry, read);
    record = read;
    return CASCADE_SUCCESS;
}

// The listing of one user's entries of a kind. `listOf` picks the user's
// list, `missingList` is its status when absent, `noEntry` its status when
// empty, `readEntry` fills a record from one entry. The records are appended
// to `records` only when the whole listing succeeds.
template <class Record, class ListOf, class ReadEntry>
tarnCASCADESTATUS listEntries(CascadeDocument& document, TiXmlElement* userElement, std::list<Record>& records,
                              ListOf listOf, tarnCASCADESTATUS missingList, tarnCASCADESTATUS noEntry,
                              ReadEntry readEntry)
{
    if (!userElement) return CASCADE_ELEMENT_MISSING;
    TiXmlElement* list = listOf(userElement);
    if (!list) return missingList;
    if (!list->FirstChildElement()) return noEntry;

    std::list<Record> read;
    for (TiXmlElement* entry = list->FirstChildElement(); entry; entry = entry->NextSiblingElement()) {
        Record record;
        record.feature = CascadeDocument::attributeOf(entry, DocumentNames::FEATURE);
        readEntry(document, entry, record);
        read.push_back(record);
    }
    records.splice(records.end(), read);
    return CASCADE_SUCCESS;
}

// What the listing of one kind of list needs: the cache's slot, the list's
// listing step, the list by position, the name of its entries and the status
// of a list without entries.
struct CheckoutKind {
    typedef CheckoutRecord Record;
    static const StoreListing<Record>* kept(const TStr& user) { return StoreCache::instance().checkouts(user); }
    static void keep(const TStr& user, StoreListing<Record> listing)
    {
        StoreCache::instance().keepCheckouts(user, std::move(listing));
    }
    static tarnCASCADESTATUS list(CascadeDocument& document, TiXmlElement* userElement, std::list<Record>& records);
    static TiXmlElement* listOf(TiXmlElement* userElement) { return CascadeDocument::checkoutList(userElement); }
    static const char* entryName() { return DocumentNames::CHECKOUT_ENTRY; }
    static const tarnCASCADESTATUS noEntry = CASCADE_CHECKOUT_NOT_FOUND;
};

struct BorrowKind {
    typedef BorrowRecord Record;
    static const StoreListing<Record>* kept(const TStr& user) { return StoreCache::instance().borrows(user); }
    static void keep(const TStr& user, StoreListing<Record> listing)
    {
        StoreCache::instance().keepBorrows(user, std::move(listing));
    }
    static tarnCASCADESTATUS list(CascadeDocument& document, TiXmlElement* userElement, std::list<Record>& records);
    static TiXmlElement* listOf(TiXmlElement* userElement) { return CascadeDocument::borrowList(userElement); }
    static const char* entryName() { return DocumentNames::BORROW_ENTRY; }
    static const tarnCASCADESTATUS noEntry = CASCADE_BORROW_NOT_FOUND;
};

// The user's listing made from a loaded document.
template <class Kind>
StoreListing<typename Kind::Record> makeListing(CascadeDocument& document, const TStr& user)
{
    StoreListing<typename Kind::Record> listing;
    TiXmlElement* userElement = nullptr;
    listing.status = document.findUser(user, userElement);
    if (listing.status == CASCADE_SUCCESS) listing.status = Kind::list(document, userElement, listing.records);
    if (listing.status == CASCADE_SUCCESS || listing.status == Kind::noEntry)
        listing.rebuildsAsIs = rebuildsAsIs(Kind::listOf(userElement), Kind::entryName(), listing.records);
    return listing;
}

// The user's listing of a loaded document: the cache's, when the document is
// the file the cache holds and the cache knows it; else made from the
// document (and kept in the cache when the document is as read).
// Returns the cache's listing, or `made` filled.
template <class Kind>
const StoreListing<typename Kind::Record>& listingOf(CascadeDocument& document, const TStr& user,
                                                    StoreListing<typename Kind::Record>& made)
{
    if (document.asRead()) {
        if (const StoreListing<typename Kind::Record>* kept = Kind::kept(user)) return *kept;
    }
    made = makeListing<Kind>(document, user);
    if (document.asRead()) Kind::keep(user, made);
    return made;
}

// Whether a text comes back from a load of its print as it is: the parser
// condenses blanks in element text (runs to one, none at the ends) and
// treats line ends and control characters apart, so text with any of those
// is left for a load to tell.
bool loadsAsIs(const TStr& text)
{
    const std::string& bytes = text.str();
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == ' ' && (at == 0 || at + 1 == bytes.size() || bytes[at + 1] == ' ')) return false;
    }
    return true;
}

bool loadsAsIs(const CheckoutRecord& record)
{
    return loadsAsIs(record.feature) && loadsAsIs(record.processIds);
}

bool loadsAsIs(const BorrowRecord& record) { return loadsAsIs(record.feature) && loadsAsIs(record.expiry); }

// Before a save: the user's listing of the document about to be written,
// when a load of the file would give the very same (see loadsAsIs); then,
// kept in the cache after the save, the next operation on the unchanged file
// needs no parse. False when a load is left to tell.
template <class Kind>
bool listingToKeep(CascadeDocument& document, const TStr& user, StoreListing<typename Kind::Record>& listing)
{
    if (!loadsAsIs(user)) return false;
    listing = makeListing<Kind>(document, user);
    for (const typename Kind::Record& record : listing.records)
        if (!loadsAsIs(record)) return false;
    return true;
}

// The common cycle of the two whole-table reads: load, find the user, list.
template <class Kind>
tarnCASCADESTATUS readAllEntries(const TStr& user, std::list<typename Kind::Record>& records)
{
    StoreOperation operation(false, user);
    tarnCASCADESTATUS status = openStore(operation, false);
    if (status != CASCADE_SUCCESS) return status;
    StoreListing<typename Kind::Record> made;
    const StoreListing<typename Kind::Record>& listing = listingOf<Kind>(operation.document(), user, made);
    if (listing.status == CASCADE_SUCCESS) records.insert(records.end(), listing.records.begin(), listing.records.end());
    return listing.status;
}

} // namespace

tarnCASCADESTATUS listCheckoutEntries(CascadeDocument& document, TiXmlElement* userElement,
                                      std::list<CheckoutRecord>& records)
{
    return listEntries(document, userElement, records, &CascadeDocument::checkoutList, CASCADE_NO_CHECKOUT_LIST,
                       CASCADE_CHECKOUT_NOT_FOUND, readCheckout);
}

tarnCASCADESTATUS listBorrowEntries(CascadeDocument& document, TiXmlElement* userElement,
                                    std::list<BorrowRecord>& records)
{
    return listEntries(document, userElement, records, &CascadeDocument::borrowList, CASCADE_NO_BORROW_LIST,
                       CASCADE_BORROW_NOT_FOUND, readBorrow);
}

namespace {

tarnCASCADESTATUS CheckoutKind::list(CascadeDocument& document, TiXmlElement* userElement,
                                     std::list<Record>& records)
{
    return listCheckoutEntries(document, userElement, records);
}

tarnCASCADESTATUS BorrowKind::list(CascadeDocument& document, TiXmlElement* userElement, std::list<Record>& records)
{
    return listBorrowEntries(document, userElement, records);
}

} // namespace

tarnCASCADESTATUS StoreOperation::save(const TStr& user)
{
    StoreListing<CheckoutRecord> checkouts;
    StoreListing<BorrowRecord> borrows;
    const bool keepCheckouts = listingToKeep<CheckoutKind>(*mDocument, user, checkouts);
    const bool keepBorrows = listingToKeep<BorrowKind>(*mDocument, user, borrows);
    const tarnCASCADESTATUS status = mDocument->save();
    if (status != CASCADE_SUCCESS) return status;
    mSaved = true;
    if (mCycle) mCycle->mStatus = CASCADE_SUCCESS;
    if (keepCheckouts) CheckoutKind::keep(user, std::move(checkouts));
    if (keepBorrows) BorrowKind::keep(user, std::move(borrows));
    return status;
}

tarnCASCADESTATUS CTarnCascadeDataManager::getCheckoutInfo(CheckoutRecord& record)
{
    return guarded([&]() {
        return readOneEntry(mUser, record, &CascadeDocument::findCheckoutEntry, readCheckout);
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::getBorrowInfo(BorrowRecord& record)
{
    return guarded([&]() {
        return readOneEntry(mUser, record, &CascadeDocument::findBorrowEntry, readBorrow);
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::getAllCheckoutInfo(std::list<CheckoutRecord>& records)
{
    return guarded([&]() { return readAllEntries<CheckoutKind>(mUser, records); });
}

tarnCASCADESTATUS CTarnCascadeDataManager::getAllBorrowInfo(std::list<BorrowRecord>& records)
{
    return guarded([&]() { return readAllEntries<BorrowKind>(mUser, records); });
}

namespace {

// The common cycle of the two whole-table writes. `Kind` picks the user's
// list by position, `missingList` is its status when absent, `append` adds
// one entry per record. A replacement that would leave the document as it is
// (the list already holds exactly these records, as the replacement would
// write them) writes nothing; on a file that the cache holds it is decided
// from the cache's listing, without opening the file.
template <class Kind, class Append>
tarnCASCADESTATUS replaceEntries(const TStr& user, const std::list<typename Kind::Record>& records,
                                 tarnCASCADESTATUS missingList, Append append)
{
    StoreOperation operation(true, user);
    CascadeDocument& document = operation.document();
    tarnCASCADESTATUS status = operation.load();
    if (status == CASCADE_FILE_UNAVAILABLE || status == CASCADE_OPEN_ERROR) {
        // Nothing stored that a listing could give, and nothing to store.
        if (records.empty()) return CASCADE_SUCCESS;
        // A file that is there is never written over, only a missing one replaced.
        if (status == CASCADE_OPEN_ERROR || !document.fileAbsent()) return status;
        status = operation.createNew();
    }
    if (status != CASCADE_SUCCESS) return status;

    if (document.unchanged()) {
        StoreListing<typename Kind::Record> made;
        const StoreListing<typename Kind::Record>& listing = listingOf<Kind>(document, user, made);
        if (listing.status == CASCADE_USER_NOT_FOUND && records.empty()) return CASCADE_SUCCESS;
        if ((listing.status == CASCADE_SUCCESS || listing.status == Kind::noEntry) && listing.rebuildsAsIs &&
            sameRecords(listing.records, records))
            return CASCADE_SUCCESS;
    }

    TiXmlElement* userElement = nullptr;
    status = document.findUser(user, userElement);
    if (status == CASCADE_USER_NOT_FOUND) {
        if (records.empty()) return CASCADE_SUCCESS;
        status = document.addUser(user, userElement);
    }
    if (status != CASCADE_SUCCESS) return status;

    TiXmlElement* list = Kind::listOf(userElement);
    if (!list) return missingList;
    if (!list->FirstChildElement() && records.empty()) return CASCADE_SUCCESS;

    document.changing();
    removeChildElements(list);
    for (const typename Kind::Record& record : records) {
        status = append(document, list, record);
        if (status != CASCADE_SUCCESS) return status;
    }
    return operation.save(user);
}

} // namespace

tarnCASCADESTATUS CTarnCascadeDataManager::replaceCheckoutInfo(const std::list<CheckoutRecord>& records)
{
    return guarded([&]() {
        if (!storable(mUser, records)) return CASCADE_WRITE_ERROR;
        return replaceEntries<CheckoutKind>(mUser, records, CASCADE_NO_CHECKOUT_LIST,
                              [](CascadeDocument& document, TiXmlElement* list, const CheckoutRecord& record) {
                                  return document.createEntry(list, DocumentNames::CHECKOUT_ENTRY, record.feature,
                                                              checkoutValues(record));
                              });
    });
}

tarnCASCADESTATUS CTarnCascadeDataManager::replaceBorrowInfo(const std::list<BorrowRecord>& records)
{
    return guarded([&]() {
        if (!storable(mUser, records)) return CASCADE_WRITE_ERROR;
        return replaceEntries<BorrowKind>(mUser, records, CASCADE_NO_BORROW_LIST,
                              [](CascadeDocument& document, TiXmlElement* list, const BorrowRecord& record) {
                                  return document.createEntry(list, DocumentNames::BORROW_ENTRY, record.feature,
                                                              borrowValues(record));
                              });
    });
}

// CTarnCascadeDataManager: the one object per process through which every
// read and change of the cascade store passes. Each store operation is a
// complete cycle on the store as the file holds it: load, find or change the
// current user's entries, and save when a change succeeded and left the
// document other than it was (an operation that would write the document as
// it went in writes nothing and gives 0, the status its save would give on a
// store that can be written). Between operations only the cache of
// store_cache.h is kept: the current user's records of the file's bytes as
// this process last read or wrote them, used again only while the file's
// bytes are those; so each operation sees what the last writer, in any
// process, left. A StoreCycle (below) lets the operations of one caller that
// excludes every other writer share one load.
//
// A store file that is there but cannot be read (no permission, not a
// regular file, an I/O error) reports 2, as no file does, but unlike a
// missing one it is never replaced: a set reports 2 and writes nothing.
//
// The manager takes no lock. Within a process the caller holds
// tarn::processLock() from setUser to the end of the operation; a caller that
// shares the store with other processes also holds the named mutex
// "CascadeMutex" around them ("CascadeMutex" first).
//
// No operation throws. An unexpected failure inside one (memory exhausted)
// reports CASCADE_WRITE_ERROR, with the store file left as it was.
#pragma once

#include <tarncascade/export.h>
#include <tarncascade/status.h>
#include <tarnutil/singleton.h>
#include <tarnutil/tstr.h>

#include <list>
#include <memory>

class CascadeDocument;
class TiXmlElement;

// One checkout entry of a user: CHECKOUTLICENSE with PID and REFCOUNT.
struct CheckoutRecord {
    int refCount = 0;
    TStr processIds;   // as stored: one id, or several joined by a separator
    TStr feature;      // the entry's key within the user
};

// One borrow entry of a user: BORROWLICENSE with DATE.
struct BorrowRecord {
    TStr expiry;       // as stored
    TStr feature;      // the entry's key within the user
};

class TARNCASCADE_API CTarnCascadeDataManager {
public:
    CTarnCascadeDataManager();

    // The current user: whose entries the next operation reads or changes.
    // The operations never change it.
    void setUser(const TStr& user);
    TStr getUser() const;

    // ---- changes: on success the whole store is written back, unless the
    // document comes out exactly as it went in ----
    //
    // A user name, feature, process-id text or expiry that holds a NUL byte
    // cannot be carried by the document (the text would end there, and the
    // entry go under a shorter name: another user's or another feature's):
    // the set and replace operations refuse it with CASCADE_WRITE_ERROR
    // before anything is read or written.

    // Adds a checkout entry for the record's feature (creating the store,
    // its folder and the user as needed), or gives the existing entry the
    // record's count (every REFCOUNT child with text) and extends its
    // process-id text by ";" and the record's (every PID child with text).
    // Statuses: 0; 2 (a file that cannot be read), 4, 6 from the load; 7,
    // 13; 2, 5 from the save.
    tarnCASCADESTATUS setCheckoutInfo(const CheckoutRecord& record);
    // With a count of 0 removes the user's entry of the feature; with any
    // other count gives it that count and takes the record's ids out of its
    // process-id text (lowerIdList). Never creates the store or the user.
    // Statuses: 0; 2, 4, 6; 7, 8, 13, 14, 15; 5 from the save.
    tarnCASCADESTATUS removeCheckoutInfo(const CheckoutRecord& record);
    // Adds a borrow entry for the record's feature (creating the store and
    // the user as needed), or gives every DATE child with text of the
    // existing entry the record's expiry (an entry without any child element
    // gets a DATE). An empty feature is never found, so each call with one
    // adds another entry. Statuses: 0; 2, 4, 6; 7, 10; 2, 5.
    tarnCASCADESTATUS setBorrowInfo(const BorrowRecord& record);
    // Removes the user's borrow entry of the feature. Statuses: 0; 2, 4, 6;
    // 7, 8, 10, 11, 12; 5.
    tarnCASCADESTATUS removeBorrowInfo(const BorrowRecord& record);

    // ---- reads: never write; on failure the record or list is unchanged ----

    // Reads the entry of record.feature: processIds from its PID, refCount
    // from its REFCOUNT (decimal; text that is not a number reads as 0); an
    // absent child leaves that field. Statuses: 0; 2, 4, 6; 7, 8, 13, 14.
    tarnCASCADESTATUS getCheckoutInfo(CheckoutRecord& record);
    // Reads the expiry of record.feature from its DATE. 0; 2, 4, 6; 7, 8, 10, 11.
    tarnCASCADESTATUS getBorrowInfo(BorrowRecord& record);
    // Append one record per entry of the user, in document order; never
    // clear the list. Checkouts: 0; 2, 4, 6; 7, 8, 13, 14 (no entry).
    // Borrows: 0; 2, 4, 6; 7, 8, 10, 11 (no entry).
    tarnCASCADESTATUS getAllCheckoutInfo(std::list<CheckoutRecord>& records);
    tarnCASCADESTATUS getAllBorrowInfo(std::list<BorrowRecord>& records);

    // ---- whole-table writes ----

    // Replace every checkout (borrow) entry of the current user by the given
    // records, in order, in one store cycle: every child element of the
    // user's list goes (other nodes, such as comments, stay), then one entry
    // per record is appended. On a document this library wrote the result is
    // what removing each stored record and setting each given one would give,
    // except that borrow entries with an empty feature, which a removal never
    // finds, are replaced too. Records with the same feature each get an
    // entry. The store and the user are created only when records is not
    // empty. With no records and nothing stored for the user that a listing
    // could give (nothingStored: no store file, one that cannot be read or
    // opened, no user, an empty list) there is nothing to write: 0, nothing
    // written; and likewise when the list holds exactly the entries that the
    // records would make, in their order. Otherwise statuses as for the set
    // operations: 0; 2, 4, 6; 7, 13 (10); 2, 5. On failure the file is left
    // as it was.
    tarnCASCADESTATUS replaceCheckoutInfo(const std::list<CheckoutRecord>& records);
    tarnCASCADESTATUS replaceBorrowInfo(const std::list<BorrowRecord>& records);

private:
    TStr mUser;
};

// One store cycle for the operations that the thread which makes it calls
// while it lives: the first of them loads the store, and the others read and
// change that same document instead of loading the file again. A change is
// saved as it is made, as outside a cycle; one that is not saved (it failed)
// leaves the next operation to load the file afresh. For a caller that holds
// "CascadeMutex" (and the process lock) for the cycle's whole life, so that
// no other writer can change the file in between: every operation then gets
// what a load of its own would give, and a file that the first load deleted
// (it failed the integrity check) is absent to the operations after it. The
// engine's table updates are such callers: the listing of their load and the
// replacement of their save are one read and one write of the file. Nothing
// outlives the cycle. A cycle made while another is open on the thread joins
// that one.
class StoreCycle {
public:
    StoreCycle();
    ~StoreCycle();

private:
    StoreCycle(const StoreCycle&) = delete;
    StoreCycle& operator=(const StoreCycle&) = delete;
    friend class StoreOperation;

    bool mOpened;                                // this object opened the cycle (not joined another)
    bool mLoaded = false;                        // mDocument holds the store as the operations left it
    tarnCASCADESTATUS mStatus = CASCADE_SUCCESS; // what a load would report now
    std::unique_ptr<CascadeDocument> mDocument;
};

// Whether a listing's status (getAllCheckoutInfo, getAllBorrowInfo) means
// that nothing is stored for the user rather than a failure: no store file or
// one that cannot be read (2), one that cannot be opened (6), no user (8), no
// entry (11 borrows, 14 checkouts).
bool nothingStored(tarnCASCADESTATUS listingStatus);

// The listing step of getAllCheckoutInfo (getAllBorrowInfo) on a loaded
// document: appends one record per child element of the user element's
// checkout (borrow) list, in document order, the same records the store
// operation gives. 0; 3 no user element; 13 (10) no list; 14 (11) no entry.
// On failure the list is unchanged.
tarnCASCADESTATUS listCheckoutEntries(CascadeDocument& document, TiXmlElement* userElement,
                                      std::list<CheckoutRecord>& records);
tarnCASCADESTATUS listBorrowEntries(CascadeDocument& document, TiXmlElement* userElement,
                                    std::list<BorrowRecord>& records);

// A reference count as decimal text, as the store writes it and the exported
// functions hand it out: no padding, "-" for negative counts.
TStr countText(int count);

// Takes out of `ids` (joined by ";") every id that occurs in `remove` (joined
// by ";"), every occurrence; the others keep their order, duplicates
// included. Empty pieces count as ids: "" is one empty id, ";" two. The kept
// ids are joined by ";"; none kept gives the empty text.
TStr lowerIdList(const TStr& ids, const TStr& remove);

// The singleton that holds the data manager, instantiated by this library.
extern template class TARNCASCADE_API CTarnUtilSingleton<CTarnCascadeDataManager>;

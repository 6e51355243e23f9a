// StoreCache: what this process last read from, or wrote to, the store file,
// so that an operation on a file whose bytes are still those takes its user's
// records again instead of opening (key stretching, MAC, decryption) and
// parsing the whole file.
//
// The key: the process (a child made by fork starts afresh: the process
// lock's fork handler empties it, process_lock.h), the store file's path (a
// store folder moved by TarnUtil::setTarnFileLocation starts afresh), and
// the file's whole sealed bytes as last read or written, compared byte for
// byte. Sameness is decided by those bytes alone, never by times, sizes or
// inode numbers: a file that another process rewrote, in the same clock tick
// and with the same length, differs in its bytes (its envelope has a fresh
// salt and IV at every seal). The bytes are kept at every size, up to the
// store's bound (CascadeDocument::MAX_FILE_SIZE): comparing them costs no
// more than reading them, where a digest of a large store would cost more
// than the rest of a read; they take the memory of the file once.
//
// The value: for one user (the one the data manager last listed; another
// user's listing replaces it) the listing of its borrow list and of its
// checkout list, each with the status that listing gave. Nothing else of the
// machine's store is kept: no text, no parsed document, no other user's
// records.
//
// Process-wide. The caller holds tarn::processLock(), as every store
// operation does.
#pragma once

#include "data_manager.h"

#include <tarncascade/status.h>
#include <tarnutil/tstr.h>

#include <cstddef>
#include <list>
#include <string>

// A listing of one of a user's lists as the data manager gives it:
// getAllCheckoutInfo's (getAllBorrowInfo's) status and records.
// `rebuildsAsIs`: replacing the list's entries by these records (the
// whole-table write) would leave the document exactly as it is, so that such
// a write has nothing to do.
template <class Record>
struct StoreListing {
    tarnCASCADESTATUS status = CASCADE_SUCCESS;
    std::list<Record> records;
    bool rebuildsAsIs = false;
};

class StoreCache {
public:
    // The process's one cache.
    static StoreCache& instance();

    // Whether the store file at `path` with these bytes is the one this
    // process last read or wrote (as a file that opened and parsed).
    bool holds(const std::string& path, const std::string& sealed) const;
    // The bytes kept for the file at `path` by the keep that returned
    // `generation`; null when other bytes or none are kept since.
    const std::string* bytesOf(const std::string& path, unsigned long generation) const
    {
        return current() && mPath == path && mGeneration == generation ? &mBytes : nullptr;
    }
    // Makes the file at `path` with these bytes the one kept. A change of
    // the key drops the listings; the same key keeps them. The second form
    // may take the bytes over, leaving `sealed` empty. Each returns the
    // generation of what is kept: another file or other bytes kept later
    // get another.
    unsigned long keep(const std::string& path, const std::string& sealed);
    unsigned long keepTaking(const std::string& path, std::string& sealed);
    // Drops everything: the next load opens and parses the file.
    void clear();
    // For the child of a fork, which runs nothing else yet: the cache is
    // taken as empty, without freeing (the next keep frees).
    void forgetInChild() { mKept = false; }

    // The user's listings of the file kept; null when not known.
    const StoreListing<CheckoutRecord>* checkouts(const TStr& user) const;
    const StoreListing<BorrowRecord>* borrows(const TStr& user) const;
    // Keeps a listing of the file kept, for `user`; listings of another user go.
    void keepCheckouts(const TStr& user, StoreListing<CheckoutRecord> listing);
    void keepBorrows(const TStr& user, StoreListing<BorrowRecord> listing);

private:
    StoreCache() = default;
    bool current() const { return mKept; }
    void takeUser(const TStr& user);

    bool mKept = false;   // false: nothing kept
    std::string mPath;
    std::string mBytes;        // the file's bytes
    unsigned long mGeneration = 0;
    TStr mUser;
    bool mCheckoutsKnown = false;
    bool mBorrowsKnown = false;
    StoreListing<CheckoutRecord> mCheckouts;
    StoreListing<BorrowRecord> mBorrows;
};

// Inspection of the store file for administration and support: which state
// the file is in, its opened text, and every user's entries, read without
// changing or deleting anything.
//
// The store's own load deletes a file that fails the integrity check; the
// inspection never does: it reads the file whole, opens it into memory and
// parses it there, under the same size and nesting bounds as the store.
#pragma once

#include "data_manager.h"

#include <tarncascade/export.h>
#include <tarncascade/status.h>
#include <tarnutil/tstr.h>

#include <cstdint>
#include <list>

// The states a store file can be in, as the store's load would find it.
enum StoreFileState {
    STORE_FILE_ABSENT = 0,        // no file: nothing is recorded yet
    STORE_FILE_VALID,             // opens and parses
    STORE_FILE_FAILS_INTEGRITY,   // too short, sealed with another passphrase, or changed (MAC mismatch); the store deletes it at its next load
    STORE_FILE_MALFORMED,         // not a whole number of cipher blocks after the header, or bad padding; the store keeps it and reports CASCADE_OPEN_ERROR
    STORE_FILE_NOT_A_DOCUMENT,    // opens, but the text does not parse (or is nested too deeply); the store keeps it and reports CASCADE_PARSE_ERROR
    STORE_FILE_UNREADABLE,        // something is there but cannot be read: no permission, not a regular file, or larger than the store accepts
    STORE_FILE_LINK               // a link stands at the store's name: never followed (nothing is told of what it
                                  // points at) and never deleted; the store reports CASCADE_FILE_UNAVAILABLE
};

// One user's entries as the store's listings give them, in document order.
struct StoreUserEntries {
    TStr user;
    std::list<CheckoutRecord> checkouts;
    std::list<BorrowRecord> borrows;
};

struct StoreInspection {
    StoreFileState state = STORE_FILE_ABSENT;
    // The status the store's load reports for this file: 0 (valid), 2
    // (absent, unreadable), 4 (not a document) or 6 (fails the integrity
    // check, malformed, too large).
    tarnCASCADESTATUS status = CASCADE_FILE_UNAVAILABLE;
    TStr path;                    // the store file's full path
    std::uint64_t size = 0;       // its size in bytes, when a file was opened (0 for a link or an unreadable file)
    TStr detail;                  // for a file that is not valid: why, in words
    TStr text;                    // the opened document text (valid and not-a-document states; empty otherwise)
    // Valid state: one entry per user the store can find (the first USER
    // element of each non-empty ID), in document order.
    std::list<StoreUserEntries> users;
    // Valid state: what in the document the store's operations will trip over
    // or never see (no root element, a user without its lists, a user element
    // without ID, a second element for the same user), in words.
    std::list<TStr> notes;
    // Whether a file was opened at the store's name, and then the time of
    // its last change (seconds since 1970), from the handle it was read by.
    bool opened = false;
    long long modifiedSeconds = 0;
};

// Fills `inspection` (every field is assigned) from the store file named by
// the store location. Reads the file once as a whole; never writes, creates
// or deletes anything and takes no lock: the store replaces its file
// atomically, so one whole read sees one whole version. Returns
// inspection.status.
TARNCASCADE_API tarnCASCADESTATUS tarncascadeInspectStore(StoreInspection& inspection);

// The entries of `user` in an inspection, or null when the user has none there.
TARNCASCADE_API const StoreUserEntries* tarncascadeFindInspectedUser(const StoreInspection& inspection,
                                                                   const TStr& user);

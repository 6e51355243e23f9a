// The outcome of every operation of the library. The numbers are part of the
// interface: callers compare against them, so they never change.
#pragma once

enum tarnCASCADESTATUS {
    CASCADE_SUCCESS = 0,
    CASCADE_FILE_UNAVAILABLE = 2,     // no store file, or it cannot be opened for reading or writing, or its folder cannot be created
    CASCADE_ELEMENT_MISSING = 3,      // a document step was handed no element (consistency guard)
    CASCADE_PARSE_ERROR = 4,          // the file opened, but its text is not a well-formed document
    CASCADE_WRITE_ERROR = 5,          // sealing or writing failed after the file had been opened for writing
    CASCADE_OPEN_ERROR = 6,           // the sealed file could not be opened: wrong passphrase, damage, bad padding, MAC mismatch
    CASCADE_NO_ROOT = 7,              // the document holds no element at all
    CASCADE_USER_NOT_FOUND = 8,       // no USER element for this user
    CASCADE_NO_BORROW_LIST = 10,      // the user's element lacks its borrow list (first child element)
    CASCADE_BORROW_NOT_FOUND = 11,    // no borrow entry for this feature, or none at all
    CASCADE_BORROW_NOT_REMOVED = 12,  // the borrow entry could not be detached from its list
    CASCADE_NO_CHECKOUT_LIST = 13,    // the user's element lacks its checkout list (second child element)
    CASCADE_CHECKOUT_NOT_FOUND = 14,  // no checkout entry for this feature, or none at all
    CASCADE_CHECKOUT_NOT_REMOVED = 15,// the checkout entry could not be detached from its list
    CASCADE_NOT_BORROWED = 20,        // a return was asked for a user who has no borrowed features
    CASCADE_LOCK_FAILED = 103         // an engine operation could not have "CascadeMutex" (not opened, this logon session's only, or not free within the wait's bound); nothing was written
};

// Two-valued result of the engine's queries: 1 yes, 0 no.
typedef int tarnBOOLEAN;

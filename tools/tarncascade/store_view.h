// How the admin tool presents an inspected store: the file state in words,
// the checkouts and borrows as tables or JSON.
#pragma once

#include "output.h"

#include <store_inspect.h>

#include <ostream>
#include <string>

namespace tool {

// The state in words ("fails the integrity check") and as a JSON key ("fails-integrity").
const char* stateWords(StoreFileState state);
const char* stateKey(StoreFileState state);
// What the library does with a file in that state, in one sentence.
const char* stateConsequence(StoreFileState state);
// "<path>: <state> (STATUS)" and the reason, for a file that is not valid.
void printState(std::ostream& out, const StoreInspection& inspection);
// The head of a listing in text. A store that cannot be read: its state and
// what the library does with it, false and `status` the failure exit status.
// An absent one: "Store PATH: absent, nothing recorded", false and `status`
// 0. A valid one: "Store PATH: " and true, for the caller to go on with its
// count and its listing.
bool printListingHead(std::ostream& out, const StoreInspection& inspection, int& status);
// A look at the store's lock "CascadeMutex", for an operator who wonders why
// the store's users wait: when one and the same process holds it for a
// second from the look's start, the line "The store's lock "CascadeMutex" is
// held by process P (account A), seen held since TIME" with its newline;
// else empty text at once, or after that second. It opens and locks
// nothing. Only where the system tells a lock's holder (Linux: /proc/locks);
// empty text elsewhere.
std::string lockHolderLine();
// Looks (lockHolderLine) when made, and writes the line when destroyed: at
// the end of a listing, whatever the listing showed.
class LockHolderNote {
public:
    explicit LockHolderNote(std::ostream& out) : mOut(out), mLine(lockHolderLine()) {}
    ~LockHolderNote() { mOut << mLine; }
    LockHolderNote(const LockHolderNote&) = delete;
    LockHolderNote& operator=(const LockHolderNote&) = delete;

private:
    std::ostream& mOut;
    std::string mLine;
};
// verify's exit status for the state.
int verifyExitStatus(StoreFileState state);

enum EntryKinds { CHECKOUTS = 1, BORROWS = 2, CHECKOUTS_AND_BORROWS = 3 };

// The checkouts and borrows of every user (or only `user` when not empty)
// as two aligned tables (or one, as `kinds` says), each line starting with indent.
void printEntryTables(std::ostream& out, const StoreInspection& inspection, const std::string& user,
                      const std::string& indent = std::string(), EntryKinds kinds = CHECKOUTS_AND_BORROWS);

// The same as one JSON object, with the file's state.
Json entriesJson(const StoreInspection& inspection, const std::string& user);

// Why this account cannot use the store folder, when it cannot, and the
// prepare-store line that lets several accounts use it, as lines starting
// with two blanks; empty text when every folder on the way lets it through
// and it may write in the store folder (and always on Windows). The
// inspection's detail names a folder the account cannot enter already; a
// store folder it cannot write in is named here.
std::string folderAccessAdvice(const StoreInspection& inspection);

// One checkout's process ids with whether each still runs: "4242 running, 4243 ended".
std::string processesText(const std::string& processIds);

// An expiry text as local date and time, or the text itself when it is not a number.
std::string expiryText(const std::string& expiry);

} // namespace tool

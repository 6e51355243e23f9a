// The engine's process-wide state: the three containers that every
// CTarnCascadeUtil object of the process shares, and, in the test builds
// (TARN_TEST_SEAMS), the two settings through which tests stand in for the
// account name and the process id.
#pragma once

#include <tarncascade/cascade_util.h>

#include <list>
#include <string>

namespace tarn {
namespace engine {

// Created by the first object of the process and deleted by the last; null
// while no object lives (or, after a failed allocation, until an operation
// makes them). Read and changed only under tarn::processLock().
extern std::list<sCascadingGroup>* cascadingGroups;
extern std::list<sCheckedOut>* checkoutsTable;
extern std::list<sBorrow>* borrowedTable;

// The process that registered the clean-up timer (whose id a child made by
// fork inherits without the timer). Under tarn::processLock().
extern unsigned long cleanupTimerProcess;

// 1 when the borrowed table's entry (or its end) lists the feature, else 0.
// IsBorrowed is this on the current user's entry; callers that test many
// features look the entry up once.
tarnBOOLEAN entryListsFeature(std::list<sBorrow>::iterator entry, const TStr& feature);

// Creates the three containers empty; containers that still exist (the last
// object's destructor has not deleted them yet) are emptied instead. Never
// throws: a container that cannot be allocated stays null, and the next
// operation makes it (makeMissingContainers).
void createSharedContainers() noexcept;
// Makes the containers that are missing, empty. True when all three exist.
bool makeMissingContainers() noexcept;
// Deletes the three containers and sets the pointers to null.
void deleteSharedContainers();

// What an engine operation gives when an exception ended it (memory
// exhausted, in the engine's own text and lists or in taking the locks):
// CASCADE_WRITE_ERROR, the status the store gives an unexpected failure
// inside it. The store is then as it was, or as one whole save left it. The
// two tables are emptied under the process lock, so that no half-changed
// entry (parallel lists of different lengths) stays: they are working copies
// that every operation loads afresh.
tarnCASCADESTATUS operationFailed() noexcept;

// The argument with which the clean-up timer is registered: it tells the
// timer's runs of cleanupTables from direct calls. Never dereferenced.
void* cleanupTimerArgument();

// The account name as the OS layer gives it (os::accountName's contract:
// capacity in UTF-16 units with the terminator; false, buffer untouched, when
// it does not fit), or the stand-in name when a test has set one.
bool accountName(char16_t* buffer, unsigned long* size);
// The process id, or the stand-in id when a test has set one.
unsigned long processId();

#if defined(TARN_TEST_SEAMS)
// Test settings. A null name, or the id 0, returns to the OS's answer.
void setAccountNameForTests(const std::u16string* name);
void setProcessIdForTests(unsigned long pid);
#endif

} // namespace engine
} // namespace tarn

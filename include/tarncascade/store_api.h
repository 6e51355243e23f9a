// The exported store functions: read and change one user's recorded
// checkouts and borrows in the shared store directly.
//
// Every function names the user, runs one complete load, change and save of
// the store file, and returns the store's status. Calls from several threads
// of one process are serialised by the library; a caller that shares the store
// with other processes holds the named mutex "CascadeMutex" around each call:
//
//     TarnMutex mutex;                          // <tarnutil/tarn_mutex.h>
//     if (mutex.open("CascadeMutex")) mutex.lock(-1);
//     tarncascadeSetBorrowInfo(feature, user, expiry);
//     mutex.release();
//
// Lock order: "CascadeMutex" first, then the library's own in-process lock,
// which every function takes inside. The engine (tarncascade/cascade_util.h)
// and its clean-up timer take the two in the same order, so a thread that
// holds "CascadeMutex" around store calls never waits for them while they
// wait for it. Lock and release the mutex in one thread, and do not call an
// engine operation while holding it (the engine takes it itself).
//
// Note the argument orders: the single-feature set and get functions take the
// feature first and the user second; the map forms and the removes take the
// user first.
//
// Statuses (tarncascade/status.h): 2 no store file (the sets create one), or
// one that is there but this process cannot read (no permission, a folder in
// its place, an I/O error: it holds other users' records, so nothing is
// written over it and the sets report 2 too), 4 the file does not hold a
// document, 6 the file cannot be opened (one that
// fails the integrity check has been deleted, so the next set starts a new
// store), 8 no such user, 11/14 no such borrow/checkout, 10/13 the user's
// element lacks a list, 5 the file could not be written (the old file is left
// as it was; also for a set whose names or values hold a NUL byte, or would
// make the file larger than any load accepts). Nothing is thrown; an
// unexpected failure inside (memory exhausted) also reports 5 and changes
// nothing.
#pragma once

#include "export.h"
#include "status.h"

#include <tarnutil/tstr.h>

#include <map>

// One recorded checkout, as the map form of tarncascadeGetCheckoutInfo gives it.
struct TARNCASCADE_API FeatureInfo {
    TStr processIds;   // the process-id text exactly as stored
    TStr refCount;     // the reference count as decimal text ("-" for negative counts)
};

// Adds the user's checkout entry for the feature (creating the store and the
// user as needed), or gives an existing entry the count and extends its
// process-id text by ";" and processIds. refCount is read as a decimal integer.
TARNCASCADE_API tarnCASCADESTATUS tarncascadeSetCheckoutInfo(const TStr& feature, const TStr& user,
                                                             const TStr& processIds, const TStr& refCount);

// Reads one checkout entry. processIds and refCount are always assigned: on
// any failure they become the empty text and "0".
TARNCASCADE_API tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& feature, const TStr& user,
                                                             TStr& processIds, TStr& refCount);

// Adds one map entry per checkout entry of the user, in document order, on
// success only; keys already in the map keep their values; the map is never cleared.
TARNCASCADE_API tarnCASCADESTATUS tarncascadeGetCheckoutInfo(const TStr& user, std::map<TStr, FeatureInfo>& features);

// Adds the user's borrow entry for the feature (creating the store and the
// user as needed), or replaces the expiry of an existing one.
TARNCASCADE_API tarnCASCADESTATUS tarncascadeSetBorrowInfo(const TStr& feature, const TStr& user, const TStr& expiry);

// Reads one borrow entry; expiry is always assigned (empty text on failure).
TARNCASCADE_API tarnCASCADESTATUS tarncascadeGetBorrowInfo(const TStr& feature, const TStr& user, TStr& expiry);

// Adds one map entry (feature to expiry text) per borrow entry of the user,
// on success only; keys already in the map keep their values.
TARNCASCADE_API tarnCASCADESTATUS tarncascadeGetBorrowInfo(const TStr& user, std::map<TStr, TStr>& borrows);

// Removes the user's borrow entry of the feature. Never creates the store.
TARNCASCADE_API tarnCASCADESTATUS tarnCascadeRemoveBorrowInfo(const TStr& user, const TStr& feature);

// With a refCount that reads as 0, removes the user's checkout entry of the
// feature; otherwise gives it that count and takes every id of processIds
// (one id, or several joined by ";") out of its process-id text. Never creates the store.
TARNCASCADE_API tarnCASCADESTATUS tarnCascadeRemoveCheckoutInfo(const TStr& user, const TStr& feature,
                                                                const TStr& processIds, const TStr& refCount);

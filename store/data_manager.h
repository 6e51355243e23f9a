// CTarnCascadeDataManager: the one object per process through which every
// read and change of the cascade store passes. Each store operation is a
// complete cycle on a fresh copy of the store: load, find or change the
// current user's entries, and save when a change succeeded.
#pragma once

#include <tarncascade/export.h>
#include <tarncascade/status.h>
#include <tarnutil/singleton.h>
#include <tarnutil/tstr.h>

#include <list>

struct CheckoutRecord {
    int refCount = 0;
    TStr processIds;
    TStr feature;
};

struct BorrowRecord {
    TStr expiry;
    TStr feature;
};

class TARNCASCADE_API CTarnCascadeDataManager {
public:
    CTarnCascadeDataManager();

    // The current user: whose entries the next operation reads or changes.
    // The caller holds the process lock (tarn::processLock) from setUser to
    // the end of the operation.
    void setUser(const TStr& user);
    TStr getUser() const;

    tarnCASCADESTATUS setCheckoutInfo(const CheckoutRecord& record);
    tarnCASCADESTATUS removeCheckoutInfo(const CheckoutRecord& record);
    tarnCASCADESTATUS setBorrowInfo(const BorrowRecord& record);
    tarnCASCADESTATUS removeBorrowInfo(const BorrowRecord& record);
    tarnCASCADESTATUS getCheckoutInfo(CheckoutRecord& record);
    tarnCASCADESTATUS getBorrowInfo(BorrowRecord& record);
    // Append to the list, never clear it; on failure the list is unchanged.
    tarnCASCADESTATUS getAllCheckoutInfo(std::list<CheckoutRecord>& records);
    tarnCASCADESTATUS getAllBorrowInfo(std::list<BorrowRecord>& records);

    // Replace every checkout (borrow) entry of the current user by the given
    // records, in order, in one store cycle. The user is added only when
    // records is not empty. Nothing is written when the user has no stored
    // entries of that kind and records is empty. On failure the file is left
    // as it was. Statuses as for the set operations (2, 4, 5, 6, 7, 10, 13).
    tarnCASCADESTATUS replaceCheckoutInfo(const std::list<CheckoutRecord>& records);
    tarnCASCADESTATUS replaceBorrowInfo(const std::list<BorrowRecord>& records);

private:
    TStr mUser;
};

// Takes out of `ids` (joined by ";") every id that occurs in `remove` (joined
// by ";"); empty pieces count as ids. The kept ids are joined by ";".
TStr lowerIdList(const TStr& ids, const TStr& remove);

// The singleton that holds the data manager, instantiated by this library.
extern template class TARNCASCADE_API CTarnUtilSingleton<CTarnCascadeDataManager>;

#include "store_cache.h"

#include "process_lock.h"

#include <utility>

StoreCache& StoreCache::instance()
{
    // Never destroyed: a store operation may run from exit-time clean-up.
    static StoreCache* cache = new StoreCache();
    return *cache;
}

bool StoreCache::holds(const std::string& path, const std::string& sealed) const
{
    return current() && mPath == path && mBytes == sealed;
}

unsigned long StoreCache::keep(const std::string& path, const std::string& sealed)
{
    if (holds(path, sealed)) return mGeneration;
    std::string copy = sealed;
    return keepTaking(path, copy);
}

unsigned long StoreCache::keepTaking(const std::string& path, std::string& sealed)
{
    if (holds(path, sealed)) return mGeneration;
    clear();
    mKept = true;
    mPath = path;
    mBytes.swap(sealed);
    std::string().swap(sealed);
    return ++mGeneration;
}

void StoreCache::clear()
{
    mKept = false;
    mPath.clear();
    std::string().swap(mBytes);
    mUser = TStr();
    mCheckoutsKnown = mBorrowsKnown = false;
    mCheckouts = StoreListing<CheckoutRecord>();
    mBorrows = StoreListing<BorrowRecord>();
}

void StoreCache::takeUser(const TStr& user)
{
    if (mUser == user) return;
    mUser = user;
    mCheckoutsKnown = mBorrowsKnown = false;
    mCheckouts = StoreListing<CheckoutRecord>();
    mBorrows = StoreListing<BorrowRecord>();
}

const StoreListing<CheckoutRecord>* StoreCache::checkouts(const TStr& user) const
{
    return current() && mCheckoutsKnown && mUser == user ? &mCheckouts : nullptr;
}

const StoreListing<BorrowRecord>* StoreCache::borrows(const TStr& user) const
{
    return current() && mBorrowsKnown && mUser == user ? &mBorrows : nullptr;
}

void StoreCache::keepCheckouts(const TStr& user, StoreListing<CheckoutRecord> listing)
{
    if (!current()) return;
    takeUser(user);
    mCheckouts = std::move(listing);
    mCheckoutsKnown = true;
}

void StoreCache::keepBorrows(const TStr& user, StoreListing<BorrowRecord> listing)
{
    if (!current()) return;
    takeUser(user);
    mBorrows = std::move(listing);
    mBorrowsKnown = true;
}

namespace {
// Made when the library is loaded, so that the fork handler never makes it;
// the process lock with it, whose fork handler empties the cache in a child.
const bool gMadeAtLoad = (tarn::processLock(), StoreCache::instance(), true);
} // namespace
